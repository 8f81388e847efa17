// The reading of a ".sha256" file. Pure code: no Windows headers.
#include "internal/platform/download/sidecar.h"

#include <regex>

namespace download {
namespace {

// 64 hexadecimal digits with a word boundary on both sides (so a 65-digit run does not match).
const std::regex& DigestPattern() {
  static const std::regex re(R"(\b[0-9a-f]{64}\b)", std::regex::ECMAScript | std::regex::icase);
  return re;
}

// Compiled when the program starts, not on the first check.
[[maybe_unused]] const std::regex& g_digestPattern = DigestPattern();

}  // namespace

std::optional<std::string> SidecarDigest(std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, DigestPattern())) return std::nullopt;
  return m.str();
}

}  // namespace download
