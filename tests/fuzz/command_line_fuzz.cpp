// Command lines of the children we start. Input: the program, then its arguments, cut at NUL
// bytes. What we quote, the rules of CommandLineToArgvW (and the C run time) give back unchanged;
// through cmd.exe (a .cmd or .bat program, judged by the name the system runs, trailing dots and
// blanks and a stream suffix taken off) an argument cmd would still read as a command is refused,
// and every other reaches the program the script starts unchanged, with no cmd metacharacter left
// outside double quotes. A program named by a stream of a file is refused.
#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string Show(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& a : v) out += core::Quote(a) + " ";
  return out;
}

void CheckDirect(const std::string& program, const std::vector<std::string>& args) {
  auto line = process::CommandLineFor(process::Command{program, args}, "C:\\Windows\\System32\\cmd.exe");
  FUZZ_CHECK(line.has_value(), line.error().text);
  FUZZ_CHECK(*line == core::QuoteWindowsArgs([&] {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }()), *line);
  const auto [name, rest] = fuzz::SplitProgram(*line);
  FUZZ_CHECK(name == program, *line);
  FUZZ_CHECK(fuzz::SplitArgs(rest) == args, Show(args) + "-> " + core::Quote(*line) + " -> " + Show(fuzz::SplitArgs(rest)));
}

void CheckBatch(const std::string& program, const std::vector<std::string>& args) {
  const std::string cmdExe = "C:\\Windows\\System32\\cmd.exe";
  auto line = process::CommandLineFor(process::Command{program, args}, cmdExe);
  // cmd.exe is handed the script the system would run for that name.
  const std::string script = process::SystemProgramName(program);
  bool unsafe = script.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string::npos;
  for (const auto& a : args) unsafe = unsafe || a.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string::npos;
  FUZZ_CHECK(line.has_value() == !unsafe, line ? *line : line.error().text);
  if (!line) return;

  const std::string head = cmdExe + " /d /s /c ";
  FUZZ_CHECK(line->compare(0, head.size(), head) == 0, *line);
  // /s: cmd drops the first and the last double quote of what follows /c and runs the rest.
  std::string_view body = std::string_view(*line).substr(head.size());
  FUZZ_CHECK(body.size() >= 2 && body.front() == '"' && body.back() == '"', *line);
  body = body.substr(1, body.size() - 2);
  bool quoted = false;
  for (char c : body) {
    if (c == '"') quoted = !quoted;
    FUZZ_CHECK(quoted || std::string_view("&|<>^()").find(c) == std::string_view::npos, *line);
  }
  FUZZ_CHECK(!quoted, *line);
  // The script is the first quoted word; what follows is its %*, which the program it starts
  // parses by the usual rules.
  const std::string scriptWord = "\"" + script + "\"";
  FUZZ_CHECK(body.substr(0, scriptWord.size()) == scriptWord, *line);
  FUZZ_CHECK(process::IsBatchFile(script), script);
  const std::vector<std::string> got = fuzz::SplitArgs(body.substr(scriptWord.size()));
  FUZZ_CHECK(got == args, *line + " -> " + Show(got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 9);
  const std::string program = parts[0];
  std::vector<std::string> args(parts.begin() + 1, parts.end());
  while (!args.empty() && args.back().empty()) args.pop_back();

  CheckDirect("C:\\Tools\\arm-none-eabi-gcc.exe", args);
  CheckBatch("C:\\Program Files\\Microsoft VS Code\\bin\\code.cmd", args);
  // A program named by a stream of a file is refused, batch or not.
  if (winpath::Base(winpath::Clean(core::TrimSpace(program))).find(':') != std::string::npos) {
    FUZZ_CHECK(!process::CommandLineFor(process::Command{program, args}, "C:\\Windows\\System32\\cmd.exe"),
               program);
    return 0;
  }
  // A program as the system names files: no double quote, not ending in a separator.
  if (process::IsBatchFile(program)) {
    CheckBatch(program, args);
  } else if (program.find('"') == std::string::npos && (program.empty() || program.back() != '\\')) {
    CheckDirect(program, args);
  }
  return 0;
}
