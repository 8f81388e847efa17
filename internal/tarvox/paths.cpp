#include "internal/tarvox/paths.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace tarvox {

std::string InstallRoot() {
  std::string base = core::Getenv("LOCALAPPDATA");
  if (base.empty()) base = core::Getenv("APPDATA");
  if (base.empty()) base = osutil::TempDir();
  return winpath::Join(base, "Quillmere", "Tarvox");
}

std::string SeriesDir(std::string_view series) { return winpath::Join(InstallRoot(), series); }

std::string ExePath(std::string_view series) { return winpath::Join(InstallRoot(), series, kExecutableName); }

bool SafeSeriesName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarvox
