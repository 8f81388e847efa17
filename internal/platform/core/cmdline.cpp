/*
 * Quotes arguments by counting runs of backslashes, which are literal unless a double quote
 * follows.
 */
#include "internal/platform/core/cmdline.h"

namespace core {

std::string QuoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Doubles the run and escapes the quote: one backslash before a quote becomes three.
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      backslashes = 0;
      out += c;
    }
  }
  // The closing quote follows, so trailing backslashes must be doubled too.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string QuoteWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

}  // namespace core
