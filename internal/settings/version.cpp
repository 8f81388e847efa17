#include "internal/settings/version.h"

#include "internal/platform/core/strutil.h"

namespace settings {

std::string NormalizeVersion(std::string_view version) {
  const std::string v = core::TrimSpace(version);
  if (v.empty()) return "v0.0.0.0";
  if (v[0] == 'v' || v[0] == 'V') return "v" + core::TrimSpace(std::string_view(v).substr(1));
  return "v" + v;
}

}  // namespace settings
