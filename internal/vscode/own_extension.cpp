// The product's own editor extension: the package the program carries, its version, the currency
// test, writing the package out, and its install and update in the managed profile.
#include "internal/vscode/own_extension.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/service.h"
#include "internal/window/assets.h"

namespace vscode {
namespace {

constexpr std::string_view kCarriedVSIXResource = "vscode/quillmere-vscode.vsix";
constexpr std::string_view kPackageManifestEntry = "extension/package.json";
// The extension manifest is a few kilobytes; anything near this is not ours.
constexpr uint64_t kManifestLimit = 1u << 20;

// The version numbers of a version text, read as the installed folder of that version is.
std::vector<int64_t> VersionNumbers(std::string_view version) {
  return ExtensionDirectoryVersion(std::string(kQuillmereExtensionID) + "-" + core::TrimSpace(version),
                                   kQuillmereExtensionID);
}

// What a failed step says to the user: VS Code's words, else the error.
std::string Detail(const CLIOutput& run) {
  std::string cleaned = cleanVSCodeInstallOutput(run.output);
  return cleaned.empty() ? run.ErrorText() : cleaned;
}

}  // namespace

std::string bundledVSIXExtensionVersion(std::string_view vsix) {
  if (vsix.empty()) return "";
  auto manifest = archive::ReadEntryFromBytes(vsix, std::string(kPackageManifestEntry), kManifestLimit);
  if (!manifest || !*manifest) return "";
  auto doc = jsonfile::Parse(**manifest);
  if (!doc || !doc->is_object()) return "";
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_string()) return "";
  return core::TrimSpace(version->get<std::string>());
}

CarriedExtension CarriedExtensionFromVSIX(std::string vsix) {
  CarriedExtension c;
  c.version = bundledVSIXExtensionVersion(vsix);
  c.vsix = std::move(vsix);
  return c;
}

const CarriedExtension& CarriedQuillmereExtension() {
  static const CarriedExtension carried =
      CarriedExtensionFromVSIX(window::EmbeddedFile(std::string(kCarriedVSIXResource)).value_or(""));
  return carried;
}

const std::string& QuillmereExtensionVersion() { return CarriedQuillmereExtension().version; }

bool QuillmereExtensionIsCurrentFor(std::string_view installed, std::string_view carried) {
  const std::vector<int64_t> have = VersionNumbers(installed);
  if (have.empty()) return false;
  return CompareVersions(have, VersionNumbers(carried)) >= 0;
}

bool QuillmereExtensionIsCurrent(std::string_view installed) {
  return QuillmereExtensionIsCurrentFor(installed, QuillmereExtensionVersion());
}

core::Status writeQuillmereVSIXBytes(const std::string& path, std::string_view vsix) {
  // The environment job's extension step writes the package outside the profile lock, beside the
  // profile step inside it: one writer at a time, so they never share the temporary file.
  static std::mutex writing;
  std::lock_guard lock(writing);
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  if (vsix.empty()) return core::Fail(core::NewError(std::string(kNoCarriedVSIXText)));
  const std::string tmp = path + ".tmp";
  (void)ownedtree::RemoveAll(tmp);  // a leftover of an interrupted write; the write below reports real trouble
  return core::WriteFileVia(path, vsix, tmp);
}

core::Status WriteQuillmereVSIX(const std::string& path) {
  return writeQuillmereVSIXBytes(path, CarriedQuillmereExtension().vsix);
}

// ---- The profile service's side ----

const CarriedExtension& ProfileService::carriedExtension() const {
  return carriedPackage ? *carriedPackage : CarriedQuillmereExtension();
}

std::string ProfileService::QuillmereExtensionDirectory(std::string_view version) const {
  return winpath::Join(ExtensionsDirectory(userHome()),
                       std::string(kQuillmereExtensionID) + "-" + core::TrimSpace(version));
}

bool ProfileService::QuillmereExtensionIsInstalledAndCurrent(std::string_view version) const {
  return QuillmereExtensionIsCurrentFor(version, carriedExtension().version) &&
         osutil::DirExists(QuillmereExtensionDirectory(version));
}

core::Result<std::string> ProfileService::PackageQuillmereExtension() {
  const std::string path = winpath::Join(installRoot(), "vscode", "quillmere-vscode.vsix");
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return core::Fail(st.error());
  if (auto st = writeQuillmereVSIXBytes(path, carriedExtension().vsix); !st) return core::Fail(st.error());
  return path;
}

core::Status ProfileService::ensureQuillmereVSCodeExtension(const core::Ctx& ctx, std::string_view cliPath,
                                                            std::string_view profile) {
  const std::string carried = carriedExtension().version;
  const vscodeExtensionSpec spec = ExtensionSpecForID(kQuillmereExtensionID);
  const std::string installed = InstalledExtensionVersion(spec.ID);
  const std::string installedFolder = InstalledExtensionPath(spec.ID);
  const auto enable = [&] { return RunEnableExtensionForProfile(ctx, cliPath, profile, spec); };
  const auto enableFailed = [](const CLIOutput& run) {
    return core::Fail(core::NewError("启用 Quillmere VS Code 插件失败: " + Detail(run)));
  };

  // 1. Current and enabled: nothing to do. Current but not in the profile: only the entry.
  if (QuillmereExtensionIsInstalledAndCurrent(installed)) {
    if (profileExtensionUsesInstalledPath(profile, spec.ID, installedFolder)) return {};
    logf("[VS Code] Quillmere extension {} is installed; enabling it for {} Profile", installed, profile);
    if (const CLIOutput enabled = enable(); !enabled.ok()) return enableFailed(enabled);
    return {};
  }

  // 2. Missing, older than the carried package, or not in the stable folder: install it. The older
  // folders stay until the new one is in place, so a failed install leaves the user the old one.
  if (!core::IsBlank(installed)) {
    logf("[VS Code] updating Quillmere extension from {} to {}", installed, carried);
  } else if (auto st = repairMissingExtensionRegistration(spec.ID); !st) {
    logf("[VS Code] unable to repair stale Quillmere extension registry: {}", st.error().text);
  }
  auto vsix = PackageQuillmereExtension();
  if (!vsix) return core::Fail(core::Wrapf(vsix.error(), "准备 Quillmere VS Code 插件失败: {}"));
  const CLIOutput install = RunInstallExtensionCommon(ctx, cliPath, spec, *vsix);
  if (!install.ok()) {
    if (ExtensionRestartRequiredOutput(install.output)) {
      logf("[VS Code] Quillmere extension update pending restart");
      return {};
    }
    // VS Code can end with an error although it says the package is in place ("is already
    // installed"); then the extension is enabled as after any install.
    if (!InstallOutputSucceeded(install.output, spec.ID))
      return core::Fail(core::NewError("安装 Quillmere VS Code 插件失败: " + Detail(install)));
  }

  // 3. Enabled in the profile. An install without its profile entry leaves the managed profile
  // without the extension: that is the failure it is, whatever the install printed.
  const CLIOutput enabled = enable();
  if (!enabled.ok()) {
    const std::string combined =
        core::TrimSpace(core::IsBlank(enabled.output) ? install.output : install.output + "\n" + enabled.output);
    if (ExtensionRestartRequiredOutput(combined)) {
      logf("[VS Code] Quillmere extension update pending restart");
      return {};
    }
    return enableFailed(enabled);
  }

  // 4. A note for the pages, and the other version folders go.
  if (!core::IsBlank(installed) && installed != carried)
    recordMaintenanceNote(ExtensionHealthItemID(spec.ID), fmt::format("已自动更新 {} -> {}", installed, carried));
  (void)CleanupQuillmereExtensionDirs(carried);  // each failure is logged there; the new version is in place
  return {};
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
