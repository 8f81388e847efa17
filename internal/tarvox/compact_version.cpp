// The chip tool's compact version number, read from a version text (the update server's, or an
// installed executable's). Pure code: no Windows headers.
#include <charconv>

#include "internal/platform/core/strutil.h"
#include "internal/tarvox/version.h"

namespace tarvox {

core::Result<int64_t> CompactVersionInt(std::string_view text) {
  // The prefixes go before the trim, so " v1.2" keeps its "v" and fails below.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (!text.empty() && text.front() == 'V') text.remove_prefix(1);
  const std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return core::Fail(core::NewError("version is empty"));

  std::vector<std::string> pieces;
  std::string cur;
  for (char c : trimmed) {
    if (c == ',' || c == '-' || c == '.' || c == '_' || c == ' ') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.empty()) return core::Fail(core::NewError("version is empty"));

  std::string digits;
  for (const std::string& p : pieces) {
    const std::string piece = core::TrimSpace(p);
    for (char c : piece)
      if (c < '0' || c > '9')
        return core::Fail(core::Errorf("version contains non-numeric part: {}", core::Quote(trimmed)));
    digits += piece;
  }
  if (digits.empty()) return core::Fail(core::NewError("version is empty"));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return core::Fail(core::Errorf("strconv.ParseInt: parsing {}: value out of range", core::Quote(digits)));
  return v;
}

}  // namespace tarvox
