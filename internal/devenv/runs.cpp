// The bodies of the two long jobs: the full setup in ten fixed steps, skipping what is there, and
// the repair of chosen health items with steps numbered as they run.
#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace devenv {
namespace {

// The command-line launcher under bin, which the extension and profile calls take as their
// command.
std::string CodeCommand(const std::string& vscodeDir) { return winpath::Join(vscodeDir, "bin", "code.cmd"); }

// The canonical ids from `first` up to and including "file-association": what a retry repeats
// when a setup step fails.
std::vector<std::string> SetupRetryFrom(const std::string& first) {
  const auto& order = CanonicalRepairOrder();
  std::vector<std::string> out;
  // Ids before `first` are dropped because their steps have finished. A `first` that the order
  // does not hold leaves this false, and the result is empty.
  bool on = false;
  for (const std::string& id : order) {
    if (id == first) on = true;
    if (on) out.push_back(id);
    if (on && id == "file-association") break;
  }
  return out;
}

// Both folders are made before either is logged, so the two log lines appear only when both exist.
core::Status Folders(Service& s, const std::string& dir, const std::string& dl) {
  if (auto st = core::MakeDirs(dir); !st) return st;
  if (auto st = core::MakeDirs(dl); !st) return st;
  s.logEnvSetup("[目录] 安装目录：" + dir);
  s.logEnvSetup("[目录] 下载缓存：" + dl);
  return {};
}

// Keeps the order of the ids: the title at index i belongs to sub-step i + 1 in the install loops.
std::vector<std::string> Titles(const std::vector<std::string>& extensionIDs) {
  std::vector<std::string> titles;
  for (const std::string& id : extensionIDs) titles.push_back(Service::extensionStepTitle(id));
  return titles;
}

// Ends both runs. Failed verifications are merely logged, so without this check a run cancelled
// during them would report success.
core::Status CtxErr(const core::Ctx& ctx) {
  if (auto err = ctx->Err()) return core::Fail(*err);
  return {};
}

// The tool installs that both runs share: the archive, where it unpacks, and its check file.
core::Status InstallGCC(Service& s, const core::Ctx& ctx, const std::string& dir, const std::string& dl,
                        const std::string& file) {
  return s.downloadAndExtractEnvTool(ctx, "Arm GCC", s.softwareBaseURL + "gcc-arm-none-eabi.zip",
                                     winpath::Join(dl, "gcc-arm-none-eabi.zip"), dir, "gcc-arm-none-eabi", file);
}

core::Status InstallOpenOCD(Service& s, const core::Ctx& ctx, const std::string& dir, const std::string& dl,
                            const std::string& file) {
  return s.downloadAndExtractEnvTool(ctx, "OpenOCD", s.softwareBaseURL + "openocd.zip", winpath::Join(dl, "openocd.zip"),
                                     dir, "openocd", file);
}

// J-Link's installer, run elevated, and the wait for the folder it installs.
core::Result<std::string> InstallJLink(Service& s, const core::Ctx& ctx, const std::string& dl) {
  const std::string installer = winpath::Join(dl, "JLink_Windows.exe");
  if (auto st = s.DownloadFile(ctx, s.softwareBaseURL + "JLink_Windows.exe", installer); !st) return core::Fail(st.error());
  if (auto st = s.runInstaller(ctx, installer, "/S"); !st) return core::Fail(st.error());
  // The installer returning without an error is not taken as proof of an install: the folder found
  // here is the result, and the chip support sync needs it.
  return WaitForJLinkInstall(ctx, "", s.DefaultToolchainDir(), std::chrono::seconds(30), std::chrono::milliseconds(500),
                             s.regQuery);
}

// VS Code's user installer through the hand-off; the window it opens at its end is closed.
core::Result<std::string> InstallVSCode(Service& s, const core::Ctx& ctx, const std::string& dl) {
  const std::string installer = winpath::Join(dl, "VSCodeSetup.exe");
  if (auto st = s.DownloadFile(ctx, s.softwareBaseURL + "VSCodeSetup.exe", installer); !st) return core::Fail(st.error());
  // The default folder is what the installer is offered. Callers build the code.cmd path from the
  // folder returned here, not from that default.
  auto installed =
      s.runVSCodeUserVisibleInstaller(ctx, installer, DefaultVSCodeInstallDir(s.localAppData(), s.userHome()));
  if (!installed) return installed;
  // Reached only after a successful install; a failed one returns above and closes no window.
  s.closeVSCodeStartedBySetup();
  return installed;
}

core::Status SyncJLink(Service& s, const core::Ctx& ctx, const std::string& dl, const std::string& jlinkDir) {
  // The prefix tells the user that the sync failed rather than the J-Link install, since setup
  // reports both under the same step.
  if (auto st = s.syncJLinkDevices(ctx, dl, jlinkDir); !st)
    return core::Fail(core::Wrapf(st.error(), "J-Link 芯片包同步失败：{}"));
  return {};
}

}  // namespace

// Narrows the ids to those without an installed version. Without the lookup hook nothing can be
// ruled out, so the whole list comes back. With a version known for A and a blank one for B, {A,
// B} becomes {B}.
std::vector<std::string> Service::profileOnlyExtensionInstallIDs(const std::vector<std::string>& ids) {
  if (!vscodeOps.InstalledExtensionVersion) return ids;
  std::vector<std::string> out;
  for (const std::string& id : ids)
    if (core::IsBlank(vscodeOps.InstalledExtensionVersion(id))) out.push_back(id);
  return out;
}

// Each step is marked running, does its work and is marked done. A failure returns at once, so the
// failing step is not marked done here and later steps do not start. The retry list set last then
// says what a retry repeats.
core::Status Service::runEnvSetupSteps(const core::Ctx& ctx, const std::string& dir) {
  const std::string dl = DownloadDir(localAppData());
  // Comes before the folders and every install, so a failure here ends the run with no step
  // started.
  if (auto st = ensureEnvInstallSnapshot(ctx, dir); !st) return st;

  setEnvSetupStep(1, "running", "创建安装目录");
  if (auto st = Folders(*this, dir, dl); !st) return st;
  // One look, taken before anything is installed. Steps 2 to 6 decide by this result whether to
  // skip, and a tool found outside `dir` counts as well.
  const NativeEnv found = DetectNativeEnv(dir, localAppData(), userHome());
  setEnvSetupStep(1, "done");

  // The GCC and OpenOCD paths serve twice: as the check file of the install and as the first
  // candidate of the verification in step 10.
  const std::string gccFile = winpath::Join(dir, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe");
  const std::string makeFile = winpath::Join(dir, "make", "make.exe");
  const std::string openocdFile = winpath::Join(dir, "openocd", "bin", "openocd.exe");

  // Set before the step starts, so that a failure anywhere inside it leaves a list beginning with
  // this tool. The later steps follow the same order.
  setSetupRetryIDs(SetupRetryFrom("arm-gcc"));
  setEnvSetupStep(2, "running", "检测 Arm GCC");
  // A detected tool is logged and left untouched; the install, and with it the early return,
  // belongs to the other branch.
  if (!found.GCC.empty()) logEnvSetup("[跳过] 已检测到 Arm GCC：" + found.GCC);
  else if (auto st = InstallGCC(*this, ctx, dir, dl, gccFile); !st) return st;
  setEnvSetupStep(2, "done");

  setSetupRetryIDs(SetupRetryFrom("make"));
  setEnvSetupStep(3, "running", "检测 Make");
  // Make comes as a single executable, so it is downloaded straight into its folder, with no
  // archive to unpack.
  if (!found.Make.empty()) logEnvSetup("[跳过] 已检测到 Make：" + found.Make);
  else if (auto st = downloadMake(ctx, softwareBaseURL + "make.exe", winpath::Join(dir, "make")); !st) return st;
  setEnvSetupStep(3, "done");

  setSetupRetryIDs(SetupRetryFrom("openocd"));
  setEnvSetupStep(4, "running", "检测 OpenOCD");
  if (!found.OpenOCD.empty()) logEnvSetup("[跳过] 已检测到 OpenOCD：" + found.OpenOCD);
  else if (auto st = InstallOpenOCD(*this, ctx, dir, dl, openocdFile); !st) return st;
  setEnvSetupStep(4, "done");

  setSetupRetryIDs(SetupRetryFrom("jlink"));
  setEnvSetupStep(5, "running", "检测 J-Link");
  std::string jlinkDir = found.JLink;
  if (!jlinkDir.empty()) {
    logEnvSetup("[跳过] 已检测到 J-Link：" + jlinkDir);
  } else {
    auto installed = InstallJLink(*this, ctx, dl);
    if (!installed) return core::Fail(installed.error());
    jlinkDir = *installed;
  }
  // Also runs when J-Link was already there: skipping the install does not skip the chip support.
  // The step is done only after both.
  if (auto st = SyncJLink(*this, ctx, dl, jlinkDir); !st) return st;
  setEnvSetupStep(5, "done");

  setSetupRetryIDs(SetupRetryFrom("vscode"));
  setEnvSetupStep(6, "running", "检测 VS Code");
  std::string vscodeDir = found.VSCode;
  if (!vscodeDir.empty()) {
    logEnvSetup("[跳过] 已检测到 VS Code：" + vscodeDir);
  } else {
    auto installed = InstallVSCode(*this, ctx, dl);
    if (!installed) return core::Fail(installed.error());
    vscodeDir = *installed;
  }
  setEnvSetupStep(6, "done");
  // Needs the folder settled in step 6, whether detected or returned by the installer; steps 7 and
  // 8 both run this command.
  const std::string command = CodeCommand(vscodeDir);

  const std::vector<std::string> managed = vscode::ManagedExtensionIDs();
  // Needs at least one managed extension, as front() of an empty vector is undefined. The list is
  // set once for the whole group and stays through steps 8 to 10, so a failure in the last
  // extension or in the profile retries from the first extension.
  setSetupRetryIDs(SetupRetryFrom(vscode::ExtensionHealthItemID(managed.front())));
  // The sub-steps must exist before the loop below sets their states.
  expandEnvSetupStep(7, Titles(managed));
  // Unwanted extensions go before the managed ones are installed, and a failed removal ends the
  // run like a failed install.
  for (const auto& unwanted : vscode::UnwantedExtensions())
    if (auto st = uninstallVSCodeExtension(ctx, command, unwanted.ID); !st) return st;
  for (size_t i = 0; i < managed.size(); ++i) {
    // Sub-steps count from 1 while the index counts from 0: the first extension is sub-step 1 of
    // step 7.
    const int sub = envSetupSubStepID(7, static_cast<int>(i) + 1);
    setEnvSetupStep(sub, "running", "安装 " + extensionStepTitle(managed[i]));
    if (auto st = installVSCodeExtension(ctx, command, managed[i]); !st) return st;
    setEnvSetupStep(sub, "done");
  }

  setEnvSetupStep(8, "running", "配置 VS Code Profile");
  const std::string profile = profileName();
  logEnvSetup("[VS Code] Profile：" + profile);
  setEnvSetupActivity("正在配置 VS Code Profile。");
  // The hook may be unset; the step then fails with a message instead of calling an empty
  // function.
  if (!vscodeOps.EnsureProfileForInstall) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
  if (auto st = vscodeOps.EnsureProfileForInstall(ctx, command, profile); !st) return st;
  // The order matters: the profile has to exist before extensions are enabled in it, and the check
  // after the loop expects every managed one to be enabled.
  for (const std::string& id : managed)
    if (auto st = enableVSCodeExtensionForProfile(ctx, command, id); !st) return st;
  if (auto st = verifyVSCodeProfileExtensions(managed); !st) return st;
  setEnvSetupStep(8, "done");

  setEnvSetupStep(9, "running", "注册工程文件关联");
  if (auto st = registerFileAssociation(ctx); !st) return st;
  setEnvSetupStep(9, "done");

  setEnvSetupStep(10, "running", "验证工具链");
  const struct {
    const char* name;
    std::string file;
    const char* bare;
  } tools[] = {{"Arm GCC", gccFile, "arm-none-eabi-gcc"}, {"Make", makeFile, "make"}, {"OpenOCD", openocdFile, "openocd"}};
  // Nothing in this loop ends the run: a missing executable and a failing command both become a
  // warning, and the next tool is still tried.
  for (const auto& t : tools) {
    setEnvSetupActivity(std::string("正在验证 ") + t.name + " 命令。");
    // A tool skipped earlier may live outside `dir`, so the bare command name is handed over
    // beside the expected file. An empty result means neither led to an executable.
    const std::string exe = VerifyCommandPath(t.file, t.bare);
    core::Status st = exe.empty() ? core::Fail(core::Errorf("exec: \"{}\": executable file not found in %PATH%", t.bare))
                                  : verifyCommand(ctx, t.name, exe, "--version");
    if (!st) logEnvSetup(std::string("[警告] ") + t.name + " 验证未通过：" + st.error().text);
  }
  setEnvSetupActivity("正在验证 J-Link 命令。");
  if (auto st = verifyJLinkCommand(ctx); !st) logEnvSetup("[warning] J-Link verify skipped: " + st.error().text);
  setEnvSetupStep(10, "done");
  return CtxErr(ctx);
}

// Runs the chosen items in the order of the blocks below, not in the order of `ids`: {openocd,
// make} installs Make as step 1 and OpenOCD as step 2. Unlike the full setup it does not skip a
// tool that is already present, since being chosen is reason enough to install it again.
core::Status Service::runEnvRepairSteps(const core::Ctx& ctx, const std::string& dir,
                                        const std::vector<std::string>& ids) {
  // Nothing chosen counts as success, and returns before the snapshot and the folders are touched.
  if (ids.empty()) {
    logEnvSetup("[修复] 当前没有需要修复的项目。");
    return {};
  }
  const std::string dl = DownloadDir(localAppData());
  if (auto st = ensureEnvInstallSnapshot(ctx, dir); !st) return st;
  if (auto st = Folders(*this, dir, dl); !st) return st;

  int n = 0;
  // Opens the next step and sets the retry list to start at `id`. It changes `n` by reference, so
  // the later call that marks step `n` done means this same step until the next one begins.
  const auto begin = [&](const std::string& id, const std::string& title) {
    ++n;
    setSetupRetryIDs(repairIDsFrom(ids, id));
    setEnvSetupStep(n, "running", title);
  };
  const auto has = [&](const char* id) { return RepairIDSelected(ids, id); };
  // Filled only after an install succeeded. J-Link and VS Code are not entered, so the closing
  // verification covers GCC, Make and OpenOCD.
  std::vector<std::pair<std::string, std::string>> verify;  // (name, file) of the tools installed

  if (has("arm-gcc")) {
    begin("arm-gcc", "安装 Arm GCC");
    const std::string file = winpath::Join(dir, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe");
    if (auto st = InstallGCC(*this, ctx, dir, dl, file); !st) return st;
    verify.emplace_back("Arm GCC", file);
    setEnvSetupStep(n, "done");
  }
  if (has("make")) {
    begin("make", "安装 Make");
    if (auto st = downloadMake(ctx, softwareBaseURL + "make.exe", winpath::Join(dir, "make")); !st) return st;
    verify.emplace_back("Make", winpath::Join(dir, "make", "make.exe"));
    setEnvSetupStep(n, "done");
  }
  if (has("openocd")) {
    begin("openocd", "安装 OpenOCD");
    const std::string file = winpath::Join(dir, "openocd", "bin", "openocd.exe");
    if (auto st = InstallOpenOCD(*this, ctx, dir, dl, file); !st) return st;
    verify.emplace_back("OpenOCD", file);
    setEnvSetupStep(n, "done");
  }

  std::string jlinkDir;
  // The sync can be chosen without the install and then needs the existing folder. When both are
  // chosen, the folder returned by the install replaces this one.
  if (has("jlink") || has("jlink-merovant")) jlinkDir = FindJLinkInstallRoot(DefaultToolchainDir(), regQuery);
  if (has("jlink")) {
    begin("jlink", "安装 J-Link");
    auto installed = InstallJLink(*this, ctx, dl);
    if (!installed) return core::Fail(installed.error());
    jlinkDir = *installed;
    setEnvSetupStep(n, "done");
  }
  if (has("jlink-merovant")) {
    begin("jlink-merovant", "同步 J-Link Merovant 芯片支持");
    if (jlinkDir.empty()) jlinkDir = FindJLinkInstallRoot(DefaultToolchainDir(), regQuery);
    if (auto st = SyncJLink(*this, ctx, dl, jlinkDir); !st) return st;
    setEnvSetupStep(n, "done");
  }

  std::string vscodeDir;  // found when a VS Code step first needs it
  // A folder set by the install below is used without a search. Otherwise the first call searches
  // and keeps the result, so repairs that need no VS Code never look for it.
  const auto command = [&] {
    if (vscodeDir.empty()) vscodeDir = vscodeFolder();
    return CodeCommand(vscodeDir);
  };
  if (has("vscode")) {
    begin("vscode", "安装 VS Code");
    auto installed = InstallVSCode(*this, ctx, dl);
    if (!installed) return core::Fail(installed.error());
    vscodeDir = *installed;
    setEnvSetupStep(n, "done");
  }

  const bool profileOnly = profileOnlySelection(ids);
  std::vector<std::string> extensions = RepairExtensionIDs(ids);
  // Taken before the list is narrowed, to tell "no extension chosen" from "all chosen ones already
  // installed". Both leave the list empty, but the second still shows a finished step.
  const bool planned = !extensions.empty();
  if (profileOnly) extensions = profileOnlyExtensionInstallIDs(extensions);
  if (!extensions.empty()) {
    ++n;
    // Built from the whole selection, not from the current extension, so the retry list is the
    // same whichever sub-step fails.
    setSetupRetryIDs(repairVSCodeExtensionIDs(ids));
    expandEnvSetupStep(n, Titles(extensions));
    const std::string cmd = command();
    if (!vscodeOps.EnsureProfileForInstall) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
    // Extensions are enabled in the profile right after their install, so it must exist by now,
    // even when the profile item itself was not chosen.
    if (auto st = vscodeOps.EnsureProfileForInstall(ctx, cmd, profileName()); !st) return st;
    for (size_t i = 0; i < extensions.size(); ++i) {
      const int sub = envSetupSubStepID(n, static_cast<int>(i) + 1);
      setEnvSetupStep(sub, "running", "安装 " + extensionStepTitle(extensions[i]));
      if (auto st = installVSCodeExtension(ctx, cmd, extensions[i]); !st) return st;
      // Setup installs all extensions first and enables them later; here each one is finished
      // before the next starts, so a failure leaves the earlier ones installed and enabled.
      if (auto st = enableVSCodeExtensionForProfile(ctx, cmd, extensions[i]); !st) return st;
      setEnvSetupStep(sub, "done");
    }
  } else if (planned && profileOnly) {
    // No work is left, but the step is counted and shown as done: two chosen extensions that both
    // have a version end up here.
    ++n;
    setEnvSetupStep(n, "done", "VS Code 插件已就绪");
  }

  if (has("vscode-profile")) {
    begin("vscode-profile", "配置 VS Code Profile");
    const std::string cmd = command();
    if (!vscodeOps.EnsureProfileForInstall) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
    if (auto st = vscodeOps.EnsureProfileForInstall(ctx, cmd, profileName()); !st) return st;
    for (const std::string& id : vscode::ManagedExtensionIDs()) {
      // An extension without an installed path cannot be enabled and is passed over; without the
      // lookup hook all of them are.
      if (!vscodeOps.InstalledExtensionPath || core::IsBlank(vscodeOps.InstalledExtensionPath(id))) continue;
      if (auto st = enableVSCodeExtensionForProfile(ctx, cmd, id); !st) return st;
    }
    // For a profile-only selection `extensions` now holds just the ones that were missing, so the
    // full managed list is checked instead. Otherwise the check covers the extensions this run
    // handled, which may be none.
    if (auto st = verifyVSCodeProfileExtensions(profileOnly ? vscode::ManagedExtensionIDs() : extensions); !st)
      return st;
    setEnvSetupStep(n, "done");
  }
  if (has("tarvox")) {
    begin("tarvox", "准备 Tarvox");
    // Nothing is downloaded here: the message tells the user when it will happen, and the step is
    // done at once.
    logEnvSetup("[提示] Tarvox 系列会在新建工程选择系列时自动下载。");
    setEnvSetupStep(n, "done");
  }
  if (has("file-association")) {
    begin("file-association", "注册工程文件关联");
    if (auto st = registerFileAssociation(ctx); !st) return st;
    setEnvSetupStep(n, "done");
  }
  if (!verify.empty()) {
    ++n;
    // The repairs are finished and a failed verification is only a warning, so nothing is left for
    // a retry to repeat.
    setSetupRetryIDs({});
    setEnvSetupStep(n, "running", "验证已修复工具");
    // Uses the exact files under `dir`, without a PATH lookup, so another copy elsewhere cannot
    // answer for the one just installed.
    for (const auto& [name, file] : verify)
      if (auto st = verifyCommand(ctx, name, file, "--version"); !st)
        logEnvSetup("[警告] " + name + " 验证未通过：" + st.error().text);
    setEnvSetupStep(n, "done");
  }
  return CtxErr(ctx);
}

}  // namespace devenv
