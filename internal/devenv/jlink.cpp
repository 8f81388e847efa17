// J-Link device support as a step of the environment job: the sync with its download, unpack,
// version folder and copy (elevated when J-Link's folder is protected), and the wait for a fresh
// J-Link installation.
#include "internal/devenv/jlink_support.h"
#include "internal/devenv/service.h"
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace devenv {

// Leaves early when nothing is missing, so it can be repeated cheaply. Otherwise it downloads,
// unpacks, picks the folder for the installed version, copies directly or elevated, and looks
// again at what is missing.
core::Status Service::syncJLinkDevices(const core::Ctx& ctx, const std::string& downloadDir, const std::string& jlinkDir) {
  if (core::IsBlank(jlinkDir)) return core::Fail(core::NewError("未找到 J-Link 安装目录"));
  setEnvSetupActivity("正在检查 J-Link Merovant 芯片支持。");
  if (!osutil::DirExists(jlinkDir)) return core::Fail(core::Errorf("J-Link 安装目录不存在：{}", jlinkDir));
  const std::string list = winpath::Join(jlinkDir, "JLinkDevices.xml");
  // The device list shows that the J-Link installation is complete. Checking it before the
  // download avoids fetching a package that has nowhere to go.
  if (!osutil::FileExists(list)) return core::Fail(core::Errorf("J-Link 安装未完成，缺少文件：{}", list));
  if (MissingJLinkMerovantSupport(jlinkDir).empty()) {
    setEnvSetupActivity("J-Link Merovant 芯片支持已存在，跳过同步。");
    logEnvSetup("[跳过] J-Link Merovant 芯片支持已完整安装。");
    return {};
  }
  const std::string package = winpath::Join(downloadDir, kJLinkSupportPackage);
  if (auto st = DownloadFile(ctx, softwareBaseURL + kJLinkSupportPackage, package); !st) return st;

  setEnvSetupActivity("正在解压 J-Link Merovant 芯片支持包。");
  const std::string unpack = winpath::Join(downloadDir, kJLinkSupportFolder);
  (void)ownedtree::RemoveAll(unpack);  // a leftover that cannot go shows up in the unzip
  if (auto st = archive::Unzip(package, unpack); !st) return st;

  // The package holds separate folders for J-Link 7.7 and later and for older versions, so the
  // installed version decides which one is copied.
  const std::string versionFolder = JLinkVersionAtLeast77(jlinkVersion()) ? kJLinkNewVersionFolder : kJLinkOldVersionFolder;
  logEnvSetup(std::string("[J-Link] 使用芯片支持包目录：") + versionFolder);
  std::string support = winpath::Join(unpack, kJLinkSupportFolder, versionFolder);
  // The archive may or may not have its own top folder; both layouts are tried before giving up.
  if (!osutil::DirExists(support)) support = winpath::Join(unpack, versionFolder);
  if (!osutil::DirExists(support)) return core::Fail(core::Errorf("支持包目录不存在：{}", support));

  // Probes the Devices folder, where the files go, so elevation is requested only when a direct
  // copy would be refused.
  if (CanWriteDir(winpath::Join(jlinkDir, "Devices"))) {
    setEnvSetupActivity("正在复制 J-Link 芯片支持文件。");
    if (auto st = InstallJLinkDevices(jlinkDir, support); !st) return st;
  } else {
    logEnvSetup("[J-Link] 安装目录需要管理员权限，正在请求系统授权。");
    setEnvSetupActivity("正在请求管理员权限以写入 J-Link 芯片支持文件。");
    if (auto st = installJLinkDevicesElevated(ctx, jlinkDir, support); !st) return st;
  }
  // Applies to both ways of copying. A successful status is not enough; the files must be found in
  // place.
  const std::vector<std::string> missing = MissingJLinkMerovantSupport(jlinkDir);
  if (!missing.empty()) return core::Fail(core::Errorf("J-Link Merovant 芯片支持仍不完整：{}", core::Join(missing, "、")));
  setEnvSetupActivity("J-Link Merovant 芯片支持同步完成。");
  logEnvSetup("[完成] J-Link Merovant 芯片支持安装完成。");
  return {};
}

// Starts this same program again with administrator rights and a switch that names the task,
// passing both folders as separate arguments so blanks in them do no harm.
core::Status Service::installJLinkDevicesElevated(const core::Ctx& ctx, const std::string& jlinkDir,
                                                  const std::string& supportDir) {
  auto exe = executable();
  if (!exe) return core::Fail(exe.error());
  if (auto st = runElevated(ctx, *exe, {"--quillmere-install-jlink-devices", jlinkDir, supportDir}); !st)
    return core::Fail(core::Wrapf(st.error(), "管理员授权安装失败或已取消：{}"));
  return {};
}

// Polls until one folder holds both JLink.exe and JLinkDevices.xml, the limit passes or the
// context ends. Requiring both keeps a half-finished installation from being accepted.
core::Result<std::string> WaitForJLinkInstall(const core::Ctx& ctx, const std::string& preferredDir,
                                              const std::string& toolchainDir, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds tick, const RegQueryRunner& run) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The lookup is repeated on every pass, because the installation may become findable only
    // while waiting. Its result is preferred to preferredDir, and blank candidates are skipped.
    for (const std::string& c : {FindJLinkInstallRoot(toolchainDir, run), preferredDir}) {
      const std::string dir = core::TrimSpace(c);
      if (!dir.empty() && osutil::FileExists(winpath::Join(dir, "JLink.exe")) &&
          osutil::FileExists(winpath::Join(dir, "JLinkDevices.xml")))
        return dir;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the search, so even a limit of zero gets one look.
    if (now >= deadline)
      return core::Fail(core::NewError("J-Link 安装完成后未找到 JLink.exe 和 JLinkDevices.xml，请检查安装器是否成功"));
    // The last pause is shortened to the time left: with a limit of 1000 ms and a tick of 300 ms
    // the pauses are about 300, 300, 300 and 100 ms.
    const auto wait = std::min<std::chrono::steady_clock::duration>(tick, deadline - now);
    if (auto st = core::SleepContext(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(wait)); !st)
      return core::Fail(st.error());
  }
}

}  // namespace devenv
