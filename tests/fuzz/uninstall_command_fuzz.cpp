// An uninstall command from an installed-program entry (UninstallString, QuietUninstallString)
// split into the program the uninstall hands over to and its arguments. Input: the command, then
// (after a NUL byte) the paths of existing files, one a line. Beside no crash: only a blank
// command, or one that is nothing but quotes and blanks, is refused; every piece is a non-empty
// text without a double quote; the pieces join back to the command: a program that the first
// piece names when that exists, and otherwise one written unquoted with blanks is the text of
// the command up to an existing ".exe" (only quotes and blanks before it), its arguments the rest
// split by the same rule; read by the rule alone, the pieces together are the command without
// its quotes and without the blanks outside them; and the arguments, quoted for the child as
// every start of ours quotes them, reach it unchanged.
#include <set>

#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/strutil.h"
#include "internal/uninstall/commands.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The command without its double quotes and without the blanks and tabs outside them.
std::string Stripped(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    else if (quoted || (c != ' ' && c != '\t')) out += c;
  }
  return out;
}

std::string Concat(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

std::string Show(const uninstall::SplitCommand& s) {
  std::string out = core::Quote(s.program);
  for (const auto& a : s.args) out += " " + core::Quote(a);
  return out;
}

void CheckPieces(const std::vector<std::string>& pieces, const std::string& what) {
  for (const auto& p : pieces) FUZZ_CHECK(!p.empty() && p.find('"') == std::string::npos, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string& command = parts[0];
  // The files that exist: names a file system can hold (no quote, no trailing separator).
  std::set<std::string> files;
  for (const std::string& line : core::Split(parts[1], "\n")) {
    const std::string p = core::TrimSpace(line);
    if (!p.empty() && p.find('"') == std::string::npos && p.back() != '\\' && p.back() != '/') files.insert(p);
  }
  const auto exists = [&](std::string_view p) { return files.count(core::TrimSpace(p)) > 0; };

  const std::vector<std::string> tokens = uninstall::splitWindowsCommand(command);
  CheckPieces(tokens, command);
  FUZZ_CHECK(Concat(tokens) == Stripped(command), command);

  // The command is split without the blanks and line ends at its ends.
  const std::string trimmed = core::TrimSpace(command);
  const std::vector<std::string> pieces = uninstall::splitWindowsCommand(trimmed);
  auto split = uninstall::splitCommandBy(command, exists);
  if (!split) {
    FUZZ_CHECK(trimmed.empty() || pieces.empty(), command);
    return 0;
  }
  FUZZ_CHECK(!pieces.empty(), command);
  const std::string shown = core::Quote(command) + " -> " + Show(*split);
  CheckPieces(split->args, shown);
  if (exists(pieces.front()) || split->program == pieces.front()) {
    // The first piece is the program.
    FUZZ_CHECK(split->program == pieces.front(), shown);
    FUZZ_CHECK(std::vector<std::string>(pieces.begin() + 1, pieces.end()) == split->args, shown);
  } else {
    // An unquoted program path with blanks: the command's own text up to an existing ".exe".
    FUZZ_CHECK(exists(split->program), shown);
    FUZZ_CHECK(core::HasSuffix(core::ToLowerASCII(split->program), ".exe"), shown);
    const size_t at = trimmed.find(split->program);
    FUZZ_CHECK(at != std::string::npos, shown);
    FUZZ_CHECK(trimmed.substr(0, at).find_first_not_of("\" \t\r\n") == std::string::npos, shown);
    const std::string rest = core::TrimSpace(trimmed.substr(at + split->program.size()));
    FUZZ_CHECK(split->args == uninstall::splitWindowsCommand(rest), shown);
    FUZZ_CHECK(Concat(split->args) == Stripped(rest), shown);
  }

  // Handed over to an existing program, the arguments reach it as they were split.
  if (exists(split->program)) {
    std::vector<std::string> all{split->program};
    all.insert(all.end(), split->args.begin(), split->args.end());
    const std::string line = core::QuoteWindowsArgs(all);
    const auto [program, restOfLine] = fuzz::SplitProgram(line);
    FUZZ_CHECK(program == split->program, line);
    FUZZ_CHECK(fuzz::SplitArgs(restOfLine) == split->args, line);
  }
  return 0;
}
