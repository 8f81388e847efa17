/*
 * Decides what VS Code is given to install for an extension: the path of a locally built package,
 * the path of one downloaded from the mirror, or the bare marketplace id. For a mirrored package,
 * the file name comes from the server's versions.json, an older cache folder is moved into place,
 * and the download goes below that cache. Only a package the mirror does not have, or a Claude
 * Code package without its Windows program, leads to the marketplace; other failures are returned.
 */
#include "internal/vscode/mirror.h"

#include <windows.h>

#include <algorithm>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

// Joined to softwareBaseURL() and a file name by plain concatenation, hence the slash at its end.
constexpr std::string_view kMirrorFolder = "vscode-extensions/";
constexpr std::string_view kClaudeBinaryEntry = "extension/resources/native-binary/claude.exe";
// The version list is read whole into memory: a server that answers with more than this (the
// cap of the source manifest) is refused instead of read to its end.
constexpr size_t kVersionListLimit = 16u << 20;

}  // namespace

bool claudeCodeVSIXSupportsWindowsX64(std::string_view vsixPath) {
  auto names = archive::EntryNames(std::string(vsixPath));
  if (!names) return false;
  for (std::string name : *names) {
    // Entry names may be stored with either separator, so each copy is brought to the forward
    // slashes of kClaudeBinaryEntry before comparing.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (core::EqualFold(name, kClaudeBinaryEntry)) return true;
  }
  return false;
}

bool ClaudeCodeExtensionSupportsWindowsX64(std::string_view extensionFolder) {
  return osutil::FileExists(winpath::Join(extensionFolder, "resources", "native-binary", "claude.exe"));
}

// ---- Methods of the profile service ----

core::Result<std::string> ProfileService::ExtensionInstallTarget(const core::Ctx& ctx,
                                                                 const vscodeExtensionSpec& spec) {
  if (spec.LocalVSIX) return PackageQuillmereExtension();
  auto path = downloadVSCodeExtensionVSIX(ctx, spec.ID);
  if (!path) {
    // A failed download or an unreadable list ends here as an error; only the missing-package text
    // allows the fallback.
    if (!IsExtensionMirrorMissing(path.error())) return core::Fail(path.error());
    logf("[VS Code] mirror has no {} package yet; using Marketplace extension id fallback", spec.ID);
    return spec.ID;
  }
  // This can be asked only after the download, since the answer lies in the package's own entries.
  // The downloaded file stays in the cache.
  if (core::EqualFold(core::TrimSpace(spec.ID), kClaudeCodeExtensionID) && !claudeCodeVSIXSupportsWindowsX64(*path)) {
    logf("[VS Code] mirrored Claude Code VSIX has no Windows x64 binary; using the platform-aware marketplace package");
    return spec.ID;
  }
  return path;
}

core::Result<std::string> ProfileService::downloadVSCodeExtensionVSIX(const core::Ctx& ctx, std::string_view rawID) {
  const std::string id = core::ToLowerASCII(core::TrimSpace(rawID));
  // Checked before use because the id can become part of the URL and of the cached file's name.
  if (!ValidExtensionID(id)) return core::Fail(core::Errorf("无效的 VS Code 插件标识：{}", id));
  auto file = vscodeExtensionMirrorFile(ctx, id);
  if (!file) return core::Fail(file.error());
  // An empty name means that the server has no list, so the package is looked for under its id, as
  // in ms-vscode.cpptools.vsix.
  if (file->empty()) *file = id + ".vsix";
  const std::string url = softwareBaseURL() + std::string(kMirrorFolder) + *file;
  // Has to come before the download: once the new cache folder exists, the old one is no longer
  // moved.
  migrateLegacyVSIXCache();
  // The mirror's name may contain folders, so its slashes are turned into Windows separators below
  // the cache folder.
  const std::string target = winpath::Join(vscodeExtensionCacheDir(), winpath::FromSlash(*file));
  if (!deps.DownloadFile) return core::Fail(core::NewError("VS Code extension downloader is not configured"));
  // The downloader uses the file only when it matches a digest the update server publishes for
  // it, or when it came from the update server itself: VS Code runs what it installs.
  if (auto st = deps.DownloadFile(ctx, url, target); !st)
    return core::Fail(core::Wrapf(st.error(), "下载 {} 离线插件包失败（请确认已上传 {}）：{}", id, url));
  return target;
}

core::Result<std::string> ProfileService::vscodeExtensionMirrorFile(const core::Ctx& ctx, std::string_view id) {
  const std::string url = softwareBaseURL() + std::string(kMirrorFolder) + "versions.json";
  auto resp = http().Get(ctx, url);
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode() == 404) return std::string();  // this server keeps no list
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299)
    return core::Fail(core::Errorf("读取 VS Code 插件镜像清单失败：{}", resp->Status()));
  const auto tooLarge = [] {
    return core::Fail(core::Errorf("读取 VS Code 插件镜像清单失败：清单超过 {} MB", kVersionListLimit >> 20));
  };
  // Refuses early when the server announces its size; the check after reading covers a length that
  // was not announced or was wrong.
  if (resp->ContentLength() > static_cast<int64_t>(kVersionListLimit)) return tooLarge();
  // One byte above the limit is asked for, to tell a list of exactly 16 MB, which is accepted,
  // from a longer one.
  auto body = resp->ReadAll(kVersionListLimit + 1);
  resp->Close();
  if (!body) return core::Fail(core::Wrapf(body.error(), "读取 VS Code 插件镜像清单失败：{}"));
  if (body->size() > kVersionListLimit) return tooLarge();
  return vscodeMirrorFileFromList(*body, id);
}

std::string ProfileService::vscodeExtensionCacheDir() const {
  return winpath::Join(installRoot(), "temp", "downloads", "vscode-extensions");
}

void ProfileService::migrateLegacyVSIXCache() const {
  const std::string root = core::TrimSpace(installRoot());
  if (root.empty()) return;
  const std::string legacyParent = winpath::Join(root, "downloads");
  const std::string legacy = winpath::Join(legacyParent, "vscode-extensions");
  const std::string current = vscodeExtensionCacheDir();
  // Moves only a whole folder to a free place; two caches are never merged, and a file under the
  // new name also stops the move.
  if (!osutil::DirExists(legacy) || osutil::DirExists(current) || osutil::FileExists(current)) return;
  // Every failure leaves the old cache where it is: the packages are simply fetched again.
  if (!core::MakeDirs(winpath::Dir(current))) return;
  if (!core::Rename(legacy, current)) return;
  // The old parent goes only when nothing else is in it. The result is ignored because the move is
  // already done.
  if (auto parent = ownedtree::Tree::Open(legacyParent, true)) (void)parent->RootFolder().RemoveSelfIfEmpty();
}

}  // namespace vscode
