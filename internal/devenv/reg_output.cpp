// The texts of installed-program discovery that come from outside: the output of `reg query` and
// stored PATH values. Pure code: no Windows headers.
#include <set>

#include "internal/devenv/discovery.h"
#include "internal/platform/core/strutil.h"

namespace devenv {
namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : list) {
    const std::string key = core::ToLower(core::TrimSpace(e));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> splitStoredPathValue(std::string_view value) {
  // Windows reads a ";" between double quotes as part of the entry ("C:\a;b";C:\c is two
  // entries), and the list is written back: a quoted entry keeps its quotes. A quote that no later
  // quote closes ends at the next ";": otherwise everything after it would be one entry, entries
  // appended behind it would never be found again, and every sync would append them once more.
  const size_t lastQuote = value.rfind('"');
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') quoted = !quoted;
    if (quoted && c == ';' && i > lastQuote) quoted = false;
    if (c == ';' && !quoted) {
      pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    piece += c;
  }
  pieces.push_back(std::move(piece));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : pieces) {
    std::string t = core::TrimSpace(p);
    const std::string key = core::ToLower(core::Trim(t, "\""));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> regQueryKeys(std::string_view output) {
  std::vector<std::string> keys;
  for (const std::string& line : core::Split(output, "\n")) {
    const std::string t = core::TrimSpace(line);
    if (core::HasPrefix(core::ToUpperASCII(t), "HKEY_")) keys.push_back(t);
  }
  return keys;
}

std::vector<std::string> regQueryValues(std::string_view output, std::string_view valueName) {
  std::vector<std::string> values;
  for (const std::string& line : core::Split(output, "\n")) {
    const std::string t = core::TrimSpace(line);
    // "<name>    <type>    <value>": the value is the rest of the line after the type column,
    // as it stands; rebuilding it from blank-separated fields would collapse double blanks.
    if (t.size() <= valueName.size() || !core::EqualFold(std::string_view(t).substr(0, valueName.size()), valueName) ||
        !IsBlankChar(t[valueName.size()]))
      continue;
    size_t i = valueName.size();
    while (i < t.size() && IsBlankChar(t[i])) ++i;
    const size_t typeStart = i;
    while (i < t.size() && !IsBlankChar(t[i])) ++i;
    if (!core::HasPrefix(core::ToUpperASCII(t.substr(typeStart, i - typeStart)), "REG_")) continue;
    while (i < t.size() && IsBlankChar(t[i])) ++i;
    if (i >= t.size()) continue;
    values.push_back(t.substr(i));
  }
  return values;
}

}  // namespace devenv
