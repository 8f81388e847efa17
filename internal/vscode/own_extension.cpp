// The profile service's side of the product's own editor extension: it delegates to the operations
// that come with the carried extension package.
#include "internal/platform/core/strutil.h"
#include "internal/vscode/service.h"

namespace vscode {

core::Result<std::string> ProfileService::PackageQuillmereExtension() {
  if (!ownExtension.Package) return core::Fail(core::NewError(std::string(kNoCarriedVSIXText)));
  return ownExtension.Package(*this);
}

core::Status ProfileService::ensureQuillmereVSCodeExtension(const core::Ctx& ctx, std::string_view cliPath,
                                                            std::string_view profile) {
  if (!ownExtension.Ensure) return core::Fail(core::NewError(std::string(kNoCarriedVSIXText)));
  return ownExtension.Ensure(*this, ctx, std::string(cliPath), std::string(profile));
}

core::Status ProfileService::updateInstalledQuillmereVSCodeExtension(const core::Ctx& ctx, std::string_view cliPath,
                                                                     std::string_view profile) {
  if (core::IsBlank(InstalledExtensionVersion(kQuillmereExtensionID))) {
    logf("[VS Code] Quillmere extension has not been installed before; skipping startup auto-install");
    return {};
  }
  return ensureQuillmereVSCodeExtension(ctx, cliPath, profile);
}

}  // namespace vscode
