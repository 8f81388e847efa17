// The VS Code user installer, which the user works through in its own wizard: opened through a
// second copy of the program and the Windows Explorer, so that it is no child of the program, then
// watched through the process list and the install folder until it is complete or has failed.
#include <algorithm>

#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace devenv {
namespace {

core::Status StartAndRelease(const std::string& program, const std::vector<std::string>& args) {
  auto child = process::Start(process::Command{program, args});
  if (!child) return core::Fail(child.error());
  return {};  // the handle is released here; the child is never waited for
}

}  // namespace

bool IsVSCodeInstallerImage(std::string_view lowerImage) {
  return lowerImage == "vscodesetup.exe" || lowerImage == "vscodesetup.tmp" || core::HasPrefix(lowerImage, "codesetup");
}

VSCodeInstallerWatch NewVSCodeInstallerWatch(std::function<std::optional<std::vector<process::ProcessEntry>>()> list,
                                             std::function<bool(std::string_view lowerImage)> isInstaller) {
  // The installer is no child of ours: the only way to its exit code is a handle taken while it
  // ran. Every one found is held until the wait ends, the first found first.
  auto held = std::make_shared<std::vector<process::HeldProcess>>();
  return [list = std::move(list), isInstaller = std::move(isInstaller), held]() {
    VSCodeInstallerLook look;
    auto listed = list();
    if (!listed) {
      look.running = true;
      return look;
    }
    std::vector<process::ProcessEntry> found;
    for (const process::ProcessEntry& p : *listed)
      if (isInstaller(core::ToLowerASCII(p.image))) found.push_back(p);
    std::stable_sort(found.begin(), found.end(),
              [](const process::ProcessEntry& a, const process::ProcessEntry& b) { return a.createdAt < b.createdAt; });
    for (const process::ProcessEntry& p : found) {
      // While its handle is held an id names that process only, ended or not.
      if (std::any_of(held->begin(), held->end(), [&](const process::HeldProcess& h) { return h.Pid() == p.pid; }))
        continue;
      auto h = process::HoldProcess(p);
      if (h) held->push_back(std::move(*h));
      else look.running = true;  // listed but not to be opened (elevated, or gone meanwhile): runs as far as known
    }
    for (const process::HeldProcess& h : *held)
      if (!h.ExitCode()) look.running = true;
    if (!look.running && !held->empty()) look.exitCode = held->front().ExitCode();
    return look;
  };
}

std::string VSCodeInstallerEndedMessage(const std::string& installerName, std::optional<uint32_t> exitCode) {
  if (!exitCode || *exitCode == 0) {
    const std::string code = exitCode ? "（退出码 0）" : "";
    return "VS Code 安装器已退出" + code +
           "，但未检测到可用的 VS Code。请确认是否取消了安装，或安全软件是否拦截了安装流程，然后点击“重试”";
  }
  // The VS Code user installer is an Inno Setup: 2 and 5 are the wizard cancelled before and
  // during the installation.
  if (*exitCode == 2 || *exitCode == 5)
    return fmt::format("VS Code 安装已取消（安装器退出码 {}）。如需安装，请点击“重试”并在安装向导中完成安装", *exitCode);
  return fmt::format(
      "VS Code 安装器已退出（退出码 {}），未完成安装。请确认安全软件没有拦截安装器，然后点击“重试”；如仍失败，请手动运行下载目录中的 {} 查看安装器的提示",
      *exitCode, installerName);
}

core::Status launchVSCodeInstallerViaExplorer(const std::string& installer) {
  if (!osutil::FileExists(installer)) return core::Fail(core::Errorf("VS Code 安装器不存在：{}", installer));
  return StartAndRelease(osutil::WindowsExplorerExecutable(), {installer});
}

core::Status HandleVSCodeInstallerLauncher(const std::string& installer) {
  return launchVSCodeInstallerViaExplorer(installer);
}

core::Status LaunchVSCodeInstallerChild(const std::string& executable, const std::string& installer) {
  if (!osutil::FileExists(installer)) return core::Fail(core::Errorf("VS Code 安装器不存在：{}", installer));
  if (auto st = StartAndRelease(executable, {"--quillmere-launch-vscode-installer", installer}); !st)
    return core::Fail(core::Wrapf(st.error(), "启动 VS Code 安装器子进程失败：{}"));
  return {};
}

core::Result<std::string> Service::runVSCodeUserVisibleInstaller(const core::Ctx& ctx, const std::string& installer,
                                                                 const std::string& expected) {
  logEnvSetup("[VS Code] 即将打开官方安装器：" + installer);
  logEnvSetup("[VS Code] 请在安装向导中完成安装；Quillmere 会在后台等待安装完成后继续。");
  setEnvSetupActivity("正在准备打开 VS Code 官方安装器。");
  // The installer was checked when it was downloaded. The hand-off takes seconds and happens in
  // other processes, so the file stays unchangeable from here until the wait for it has ended.
  auto held = HoldDownloadedFile(installer);
  if (!held) return core::Fail(core::Wrapf(held.error(), "启动 VS Code 安装器失败：{}"));
  if (auto st = sleepFor(ctx, vscodeWait.launchPause); !st) return core::Fail(st.error());
  // Taken before the launch: the VS Code window that the installer opens when it finishes starts
  // after this moment, the user's own windows before it.
  vscodeInstallerLaunchedAt = systemTimeNow();
  if (auto st = launchVSCodeInstaller(installer); !st)
    return core::Fail(core::Wrapf(st.error(), "启动 VS Code 安装器失败：{}"));
  setEnvSetupActivity("正在等待 VS Code 安装器启动。");
  return waitForVSCodeInstall(ctx, winpath::Base(installer), expected);
}

core::Result<std::string> Service::waitForVSCodeInstall(const core::Ctx& ctx, const std::string& installerName,
                                                        const std::string& expected) {
  using Clock = std::chrono::steady_clock;
  const VSCodeInstallWait& w = vscodeWait;
  const Clock::time_point start = steadyNow(), deadline = start + w.overall;
  bool seen = false, gone = false, noted = false;
  Clock::time_point goneSince{}, lastNote{};
  const VSCodeInstallerWatch look = watchVSCodeInstaller();
  std::optional<uint32_t> exitCode;

  const auto ready = [&](const std::string& logText) -> std::optional<std::string> {
    std::string found;
    if (const std::string f = vscodeFolder(); !f.empty() && vscodeInstallLooksReady(f)) found = f;
    else if (!core::IsBlank(expected) && vscodeInstallLooksReady(expected)) found = winpath::Clean(expected);
    if (found.empty()) return std::nullopt;
    logEnvSetup(logText + found);
    setEnvSetupActivity(installerName + " 安装器已完成。");
    return found;
  };

  for (;;) {
    const Clock::time_point now = steadyNow();
    const VSCodeInstallerLook sighting = look();
    if (sighting.running) {
      // What the page shows meanwhile: the installer is there, the user works in its wizard.
      if (!seen || gone) setEnvSetupActivity("VS Code 安装器正在运行，请在安装向导中完成安装。");
      seen = true;
      gone = false;
    } else if (!seen) {
      if (now - start >= w.unseenReady)
        if (auto f = ready("[VS Code] 未捕获到安装器进程，但检测到 VS Code 已安装：")) return *f;
      if (now - start >= w.unseenGiveUp)
        return core::Fail(core::NewError(
            "未检测到 VS Code 安装器运行。请确认安全软件是否阻止了安装器启动，然后点击“重试”"));
    } else if (!gone) {
      gone = true;
      goneSince = now;
      exitCode = sighting.exitCode;
      if (exitCode) logEnvSetup(fmt::format("[VS Code] 安装器已退出，退出码 {}。", *exitCode));
      setEnvSetupActivity("VS Code 安装器已退出，正在检查安装结果。");
    } else {
      if (now - goneSince >= w.goneReady)
        if (auto f = ready("[VS Code] 安装器已退出，检测到安装完成：")) return *f;
      if (now - goneSince >= w.goneGiveUp)
        return core::Fail(core::NewError(VSCodeInstallerEndedMessage(installerName, exitCode)));
    }
    if (!noted || now - lastNote >= w.note) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      logEnvSetup(fmt::format("[VS Code] 等待安装完成中（{} 秒）。如果安装器被安全软件拦截，请选择允许后继续。", secs));
      noted = true;
      lastNote = now;
    }
    const Clock::time_point after = steadyNow();
    if (after >= deadline)
      return core::Fail(core::NewError("等待 VS Code 安装完成超时。请确认安装向导已完成，或放行安全软件后点击“重试”"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - after);
    if (auto st = sleepFor(ctx, std::min(w.tick, left)); !st) return core::Fail(st.error());
  }
}

bool Service::vscodeInstallLooksReady(const std::string& folder) const {
  if (core::IsBlank(folder)) return false;
  return osutil::FileExists(winpath::Join(folder, "Code.exe")) && osutil::FileExists(winpath::Join(folder, "bin", "code.cmd"));
}

bool Service::vscodeInstallerProcessRunning() { return watchVSCodeInstaller()().running; }

void Service::closeVSCodeStartedBySetup() {
  setEnvSetupActivity("正在关闭 VS Code 安装器自动启动的窗口。");
  int ended = 0;
  if (vscodeInstallerLaunchedAt != 0) {
    for (const process::ProcessEntry& p : listProcesses("Code.exe")) {
      // A process whose start time cannot be read may be one of the user's: left alone.
      if (p.createdAt == 0 || p.createdAt < vscodeInstallerLaunchedAt) continue;
      if (endProcess(p)) ++ended;
    }
  }
  if (ended == 0) logEnvSetup("[VS Code] 未发现安装器自动启动的 Code.exe，或关闭时已退出。");
  else logEnvSetup("[VS Code] 已关闭安装器自动启动的 Code.exe。");
}

}  // namespace devenv
