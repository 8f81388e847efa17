#include "internal/tarvox/paths.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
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

}  // namespace tarvox
