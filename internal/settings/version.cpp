/*
 * Orders and compares version texts by the numbers in them. VersionNumbers extracts the digit
 * runs, CompareVersions ranks two such lists, and SameVersion adds a comparison of the normalised
 * texts, which ranking alone ignores.
 */
#include "internal/settings/version.h"

#include <algorithm>
#include <limits>

#include "internal/platform/core/strutil.h"

namespace settings {

std::string NormalizeVersion(std::string_view version) {
  const std::string v = core::TrimSpace(version);
  if (v.empty()) return "v0.0.0.0";
  if (v[0] == 'v' || v[0] == 'V') return "v" + core::TrimSpace(std::string_view(v).substr(1));
  return "v" + v;
}

std::vector<int64_t> VersionNumbers(std::string_view version) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    int64_t n = 0;
    bool overflow = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      const int digit = version[i] - '0';
      // Tested before multiplying, since signed overflow is undefined: after 922337203685477580 a
      // 7 still fits, an 8 does not. The loop still consumes the rest of the run.
      if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) n = n * 10 + digit;
    }
    out.push_back(overflow ? 0 : n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<int64_t> x = VersionNumbers(a), y = VersionNumbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l > r ? 1 : -1;
  }
  return 0;
}

bool SameVersion(std::string_view a, std::string_view b) {
  if (core::IsBlank(a) || core::IsBlank(b)) return false;
  // "1.2-beta" and "1.2-rc" both give 1, 2; only their texts differ.
  return CompareVersions(a, b) == 0 && NormalizeVersion(a) == NormalizeVersion(b);
}

}  // namespace settings
