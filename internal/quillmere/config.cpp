/*
 * Builds the runtime configuration in two passes and passes tool-status queries on to a
 * replaceable provider, where an unset callback counts as an empty answer.
 */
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
  // The preference is stored under an install root, which only the first pass yields, so a second
  // pass repeats the same inputs with the preferred project root added.
  const std::string preferred = defaultProjectRoot ? defaultProjectRoot(first.InstallRoot) : "";
  return settings::DefaultRuntimeConfig(local, home, toolchain, tarvoxRoot, preferred);
}

void Service::SetEnvironmentToolsProvider(std::function<std::vector<devenv::ToolStatus>()> provider) {
  environmentTools_ = provider ? std::move(provider) : [] { return std::vector<devenv::ToolStatus>(); };
}

std::vector<devenv::ToolStatus> Service::EnvironmentTools() const {
  return environmentTools_ ? environmentTools_() : std::vector<devenv::ToolStatus>();
}

}  // namespace quillmere
