#include "internal/devenv/paths.h"

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace devenv {

std::string DefaultInstallDir(std::string_view localAppData, std::string_view userHome) {
  const std::string local = core::TrimSpace(localAppData);
  if (!local.empty()) return winpath::Join(local, "Quillmere", "Toolchain");
  return winpath::Join(userHome, "Quillmere", "Toolchain");
}

}  // namespace devenv
