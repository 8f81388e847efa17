// Which of the support package's two folders suits the installed J-Link, from its version text.
// Pure code: no Windows headers.
#include <algorithm>

#include "internal/devenv/jlink_support.h"

namespace devenv {

bool JLinkVersionAtLeast77(std::string_view version) {
  std::vector<long long> runs;
  for (size_t i = 0; i < version.size() && runs.size() < 2;) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    long long v = 0;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) v = std::min(v * 10 + (version[i] - '0'), 1000000LL);
    runs.push_back(v);
  }
  if (runs.empty()) return false;
  const long long major = runs[0], minor = runs.size() > 1 ? runs[1] : 0;
  return major > 7 || (major == 7 && minor >= 7);
}

}  // namespace devenv
