// The command line a child is started with. Pure code: no Windows headers.
#include <algorithm>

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

std::string SystemProgramName(std::string_view program) {
  std::string path = winpath::Clean(core::TrimSpace(program));
  for (;;) {
    const std::string name = winpath::Base(path);
    if (name == "\\" || name == "." || name == "..") return path;
    const size_t start = path.size() - name.size();
    // A stream suffix ("::$DATA", ":name:$DATA") names a part of the file, not another file.
    size_t end = std::min(path.find(':', start), path.size());
    while (end > start && (path[end - 1] == '.' || path[end - 1] == ' ')) --end;
    if (end == path.size()) return path;
    if (end > start) {
      path.resize(end);
      continue;
    }
    // An element of nothing but dots and blanks goes altogether: its folder is what is named.
    const std::string parent = winpath::Clean(path.substr(0, start));
    if (parent.size() >= path.size()) return path;
    path = parent;
  }
}

bool IsBatchFile(std::string_view program) {
  const std::string ext = core::ToLowerASCII(winpath::Ext(SystemProgramName(program)));
  return ext == ".cmd" || ext == ".bat";
}

core::Result<std::string> CommandLineFor(const Command& cmd, std::string_view cmdExe) {
  // A program named by one of its streams is never started: what runs, and whether cmd.exe runs
  // it, would no longer follow from the name.
  if (winpath::Base(winpath::Clean(core::TrimSpace(cmd.program))).find(':') != std::string::npos)
    return core::Fail(core::Errorf("program {} names a stream of a file; only a file itself is started",
                                   core::Quote(cmd.program)));
  if (!IsBatchFile(cmd.program)) {
    std::string line = core::QuoteWindowsArg(cmd.program);
    for (const auto& a : cmd.args) {
      line += ' ';
      line += core::QuoteWindowsArg(a);
    }
    return line;
  }
  // cmd.exe is given the script the system would have run for that name.
  const std::string script = SystemProgramName(cmd.program);
  if (auto st = CheckBatchArg(script, "program"); !st) return core::Fail(st.error());
  // /d skips AutoRun commands, /s takes the text between the outer quotes as it is.
  std::string line = core::QuoteWindowsArg(cmdExe) + " /d /s /c \"\"" + script + "\"";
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
