#include "internal/quillmere/config.h"

#include "internal/devenv/paths.h"
#include "internal/tarvox/paths.h"

namespace quillmere {

settings::RuntimeConfig Service::Config() const {
  const std::string local = localAppData ? localAppData() : "";
  const std::string home = userHome ? userHome() : "";
  const std::string toolchain = devenv::DefaultInstallDir(local, home);
  const std::string tarvoxRoot = tarvox::InstallRoot();
  const settings::RuntimeConfig first = settings::DefaultRuntimeConfig(local, home, toolchain, tarvoxRoot, "");
  const std::string preferred = defaultProjectRoot ? defaultProjectRoot(first.InstallRoot) : "";
  return settings::DefaultRuntimeConfig(local, home, toolchain, tarvoxRoot, preferred);
}

}  // namespace quillmere
