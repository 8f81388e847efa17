// How an uninstall command from an installed-program entry splits into a program and its
// arguments. Pure code: no Windows headers; whether a path names a file is asked of the caller.
#include "internal/platform/core/strutil.h"
#include "internal/uninstall/commands.h"

namespace uninstall {

std::vector<std::string> splitWindowsCommand(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before the next token.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

ExecutablePrefix findUnquotedExecutablePrefixBy(std::string_view command, const FileExistsFn& exists) {
  const std::string lower = core::ToLowerASCII(command);
  // Goes left to right, so the shortest prefix that names a file wins. Lowering ASCII keeps the
  // length, so offsets found in the lowered copy also fit the command.
  for (size_t hit = lower.find(".exe"); hit != std::string::npos; hit = lower.find(".exe", hit + 1)) {
    const size_t end = hit + 4;
    const std::string candidate = core::Trim(core::TrimSpace(command.substr(0, end)), "\"");
    if (exists(candidate)) return {true, candidate, core::TrimSpace(command.substr(end))};
  }
  return {};
}

core::Result<SplitCommand> splitCommandBy(std::string_view command, const FileExistsFn& exists) {
  const std::string trimmed = core::TrimSpace(command);
  if (trimmed.empty()) return core::Fail(core::NewError("empty command"));
  std::vector<std::string> tokens = splitWindowsCommand(trimmed);
  if (tokens.empty()) return core::Fail(core::NewError("invalid command"));
  if (!exists(tokens.front())) {
    if (ExecutablePrefix prefix = findUnquotedExecutablePrefixBy(trimmed, exists); prefix.found)
      return SplitCommand{prefix.program, splitWindowsCommand(prefix.rest)};
  }
  SplitCommand out;
  out.program = tokens.front();
  out.args.assign(tokens.begin() + 1, tokens.end());
  return out;
}

}  // namespace uninstall
