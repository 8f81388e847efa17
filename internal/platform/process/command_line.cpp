// The command line a child is started with. Pure code: no Windows headers.
#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"

namespace process {
namespace {

// cmd.exe reads its command line once more: inside double quotes & | < > ^ ( ) are plain text, but
// "%" still expands variables, a double quote ends the quoting, and a line break ends the command.
core::Status CheckBatchArg(std::string_view arg, std::string_view what) {
  for (char c : arg) {
    if (c == '"' || c == '%' || c == '\r' || c == '\n' || c == '\0') {
      core::Error e = core::Errorf("{} {} cannot be passed safely to a batch file (it holds {})", what, core::Quote(arg),
                                   core::Quote(std::string(1, c)));
      e.sentinel = ErrUnsafeBatchArgument().sentinel;
      return core::Fail(std::move(e));
    }
  }
  return {};
}

}  // namespace

const core::Error& ErrUnsafeBatchArgument() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("argument cannot be passed safely to a batch file", &tag);
  return e;
}

bool IsBatchFile(std::string_view program) {
  const std::string ext = core::ToLowerASCII(winpath::Ext(core::TrimSpace(program)));
  return ext == ".cmd" || ext == ".bat";
}

core::Result<std::string> CommandLineFor(const Command& cmd, std::string_view cmdExe) {
  if (!IsBatchFile(cmd.program)) {
    std::string line = core::QuoteWindowsArg(cmd.program);
    for (const auto& a : cmd.args) {
      line += ' ';
      line += core::QuoteWindowsArg(a);
    }
    return line;
  }
  if (auto st = CheckBatchArg(cmd.program, "program"); !st) return core::Fail(st.error());
  // /d skips AutoRun commands, /s takes the text between the outer quotes as it is.
  std::string line = core::QuoteWindowsArg(cmdExe) + " /d /s /c \"\"" + cmd.program + "\"";
  for (const auto& a : cmd.args) {
    if (auto st = CheckBatchArg(a, "argument"); !st) return core::Fail(st.error());
    // cmd.exe hands the quoted text on as it is, and the program the script starts parses it by the
    // usual rules, where backslashes before a quote escape it: a trailing run is doubled, so that
    // "D:\" reaches that program as D:\ and not as D:" joined to the next argument.
    size_t trailing = 0;
    while (trailing < a.size() && a[a.size() - 1 - trailing] == '\\') ++trailing;
    line += " \"" + a + std::string(trailing, '\\') + "\"";
  }
  line += "\"";
  return line;
}

}  // namespace process
