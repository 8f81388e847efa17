// The operations the setup and repair steps call to act on the machine: installers run with
// administrator rights, hidden commands tracked by the job (so a stop ends them), the tools'
// version checks, and the VS Code extension steps through the profile service.
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace devenv {
namespace {

// Cuts at the first newline and trims afterwards, so the carriage return of a Windows line ending
// goes too: "GNU Make 4.4.1\r\nBuilt for..." gives "GNU Make 4.4.1". Callers trim the whole text
// first; otherwise a leading blank line would make the result empty.
std::string FirstLine(const std::string& text) {
  const size_t nl = text.find('\n');
  return core::TrimSpace(nl == std::string::npos ? text : text.substr(0, nl));
}

// Falls back to the ID when the name is blank, so a message to the user names the extension by
// something.
std::string TitleOf(const vscode::vscodeExtensionSpec& spec) {
  const std::string name = core::TrimSpace(spec.Name);
  return name.empty() ? spec.ID : name;
}

core::Status MissingCommand(const std::string& command) {
  return core::Fail(core::Errorf("未找到 VS Code 命令：{}", command));
}

}  // namespace

// An existing file at the expected place wins over PATH. Only when it is absent is the bare name
// looked up, and an empty result then means the tool was found in neither place.
std::string VerifyCommandPath(const std::string& file, const std::string& bareName) {
  if (osutil::FileExists(file)) return file;
  return osutil::LookPath(bareName);
}

// Holds the downloaded file first and launches it second. A failure of either step is returned
// unchanged, and the closing activity text is set only after a successful run.
core::Status Service::runInstaller(const core::Ctx& ctx, const std::string& installer, const std::string& arguments) {
  const std::string name = winpath::Base(installer);
  logEnvSetup("[安装] 运行安装器：" + name);
  setEnvSetupActivity("正在启动 " + name + " 安装器，请允许系统安全提示。");
  // The installer was checked when it was downloaded; it stays unchangeable until it has run.
  auto held = HoldDownloadedFile(installer);
  // A file that cannot be held, such as one the download step did not deliver, ends here before
  // any elevation prompt. The hold is a local of this function, so it lasts through the elevated
  // run and must not be moved into a narrower scope.
  if (!held) return core::Fail(held.error());
  if (auto st = runElevated(ctx, installer, SplitWindowsArgs(arguments)); !st) return st;
  setEnvSetupActivity(name + " 安装器已完成。");
  return {};
}

// Shared by the setup commands and the checks. The command is taken by value, so hiding its window
// does not alter the caller's copy. Output and status come back together because callers judge
// some failures by their text.
Service::CommandOutcome Service::runSetupCommand(process::Command cmd, const core::Ctx& ctx) {
  process::HideWindow(&cmd);
  // Filled by the start callback. It stays null when the process never started, and then there is
  // nothing to untrack.
  std::shared_ptr<trackedChild> tracked;
  auto out = process::RunCombined(
      cmd, ctx, [&](const process::Child& child) { tracked = trackChild(child.Handle(), child.Pid()); },
      kMaxSetupCommandOutputBytes);
  // Done before the result is looked at, so the failure return below cannot leave an ended child
  // registered with the job.
  if (tracked) untrackChild(tracked);
  // A run that could not be completed, including one stopped by its context, returns no text at
  // all. A non-zero exit code, by contrast, keeps the output next to the error.
  if (!out) return {"", core::Fail(out.error())};
  CommandOutcome result{DecodeCommandOutput(out->stdoutBytes), {}};
  if (out->exitCode != 0) {
    core::Error e = core::Errorf("exit status {}", out->exitCode);
    // The number travels in the payload as well, so code that needs it does not have to parse
    // "exit status 100".
    e.payload = process::ExitError{out->exitCode, ""};
    result.status = core::Fail(std::move(e));
  }
  return result;
}

// Runs the command under a context derived from the job's, so whichever ends first, the job or
// verifyLimit, ends the check.
Service::CommandOutcome Service::runVerifyCommand(process::Command cmd, const core::Ctx& ctx) {
  // A check that never returns must not hold the job until the user stops it.
  auto limit = core::WithTimeout(ctx, verifyLimit);
  CommandOutcome run = runSetupCommand(cmd, limit.ctx);
  limit.cancel();
  // Only the limit set here gets the friendlier text. If the outer context is done as well, the
  // user's stop or the caller's own deadline caused the end, and that error must pass through for
  // the job to recognise it.
  if (!run.status && !ctx->Done() && run.status.error().Is(core::ErrDeadlineExceeded())) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(verifyLimit).count();
    run.status = core::Fail(core::Errorf("{} 在 {} 秒内没有结束", winpath::Base(cmd.program), seconds));
  }
  return run;
}

// The first output line is logged even when the command fails, and the command's status is
// returned as it is. A tool that prints nothing leaves no log line.
core::Status Service::verifyCommand(const core::Ctx& ctx, const std::string& name, const std::string& executable,
                                    const std::string& argument) {
  CommandOutcome run = runVerifyCommand(process::Command{executable, {argument}}, ctx);
  const std::string out = core::TrimSpace(run.output);
  if (!out.empty()) logEnvSetup("[验证] " + name + "：" + FirstLine(out));
  return run.status;
}

core::Status Service::verifyJLinkCommand(const core::Ctx& ctx) {
  // Looked up on PATH only: a bare name handed to the system would also be searched for in the
  // program's own folder and the working folder.
  const std::string exe = osutil::LookPath("JLink.exe");
  if (exe.empty()) return core::Fail(core::NewError("exec: \"JLink.exe\": executable file not found in %PATH%"));
  CommandOutcome run = runVerifyCommand(process::Command{exe, {"-ExitOnError"}}, ctx);
  const std::string out = core::TrimSpace(run.output);
  if (!out.empty()) logEnvSetup("[verify] J-Link: " + FirstLine(out));
  // The banner proves that the program starts, so it outweighs a non-zero exit code. A check that
  // ran into its time limit cannot pass this way, because such a run comes back with empty output.
  if (core::ToLowerASCII(out).find("j-link commander") != std::string::npos) return {};
  return run.status;
}

// Goes from preconditions through the skip for a current local package and the command-line run to
// a check on disk. The command's error alone does not decide: its output is sorted into
// permission, restart, harmless and real failures, in that order.
core::Status Service::installVSCodeExtension(const core::Ctx& ctx, const std::string& command, const std::string& id) {
  if (!osutil::FileExists(command)) return MissingCommand(command);
  // Tested before anything is installed because the closing disk check depends on it; without it a
  // good install would be reported as failed.
  if (!vscodeOps.InstalledExtensionPath) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
  const std::string profile = profileName();
  const vscode::vscodeExtensionSpec spec = vscode::ExtensionSpecForID(id);
  const std::string title = TitleOf(spec);
  if (spec.LocalVSIX) {
    const std::string version =
        vscodeOps.InstalledExtensionVersion ? vscodeOps.InstalledExtensionVersion(spec.ID) : std::string();
    // With the version lookup absent the version is empty, and with this comparison absent the
    // skip is not taken; the install then runs as usual.
    if (vscodeOps.QuillmereExtensionIsInstalledAndCurrent && vscodeOps.QuillmereExtensionIsInstalledAndCurrent(version)) {
      logEnvSetup("[VS Code] Quillmere extension " + version + " is already current; skipping reinstall.");
      setEnvSetupProgress(100, "Quillmere VS Code extension is already installed");
      return {};
    }
    // A blank version means nothing is installed yet, so there is no update to announce.
    if (!core::IsBlank(version))
      logEnvSetup("[VS Code] updating Quillmere extension from " + version + " to " +
                  (vscodeOps.QuillmereExtensionVersion ? vscodeOps.QuillmereExtensionVersion() : std::string()) + ".");
  }
  logEnvSetup("[VS Code] 安装插件到 VS Code 通用扩展目录：" + id);
  setEnvSetupProgress(0, "准备下载 VS Code 插件：" + title + " (" + spec.ID + ")");
  if (!vscodeOps.ExtensionInstallTarget || !vscodeOps.RunInstallExtensionCommon)
    return core::Fail(core::NewError("VS Code Profile 服务不可用"));
  auto target = vscodeOps.ExtensionInstallTarget(ctx, spec);
  if (!target) return core::Fail(target.error());
  setEnvSetupActivity("正在安装 VS Code 插件：" + title + " (" + spec.ID + ")");
  vscode::CLIOutput run = vscodeOps.RunInstallExtensionCommon(ctx, command, spec, *target);
  if (run.error) {
    // Both permission cases return before the raw output is logged; the user gets an explanation
    // in place of the command's text.
    if (vscode::ProfilePermissionDeniedOutput(run.output))
      return core::Fail(vscode::VSCodeProfilePermissionDeniedError(profile));
    if (vscode::ExtensionExtractPermissionDeniedOutput(run.output)) {
      logEnvSetup("[VS Code] 插件解压被系统权限或安全软件拦截，可能是 360/杀毒软件静默拦截了 DLL 写入；有时不会弹出允许窗口。");
      // Counts as zero when no cleanup is wired, and then the log line about removed folders is
      // left out.
      const int cleaned = vscodeOps.CleanupTemporaryExtensionDirs ? vscodeOps.CleanupTemporaryExtensionDirs() : 0;
      if (cleaned > 0)
        logEnvSetup(fmt::format("[VS Code] 已清理 {} 个临时扩展目录。请在安全软件中放行后点击“重试”。", cleaned));
      setEnvSetupActivity("VS Code 插件解压被拦截。请放行后点击“重试”：" + title);
      return core::Fail(vscode::VSCodeExtensionExtractPermissionDeniedError(title));
    }
  }
  if (const std::string out = core::TrimSpace(run.output); !out.empty()) logEnvSetup(out);
  if (run.error) {
    if (vscode::ExtensionRestartRequiredOutput(run.output)) {
      logEnvSetup("[VS Code] " + title + " 正在被 VS Code 使用；重启 VS Code 后再执行一次安装/修复即可更新。");
      setEnvSetupProgress(0, title + " 等待重启 VS Code");
      return core::Fail(core::Errorf("{} 正在被 VS Code 使用。请关闭全部 VS Code 窗口，重新打开 VS Code 后再执行一次安装/修复", title));
    }
    // The command can report an error although the extension is there, for example "is already
    // installed" with exit status 1. Such a run goes on to the disk check; anything else returns
    // the original error.
    if (!vscode::InstallOutputSucceeded(run.output, spec.ID)) return core::Fail(*run.error);
    logEnvSetup("[VS Code] 插件已安装，忽略 VS Code CLI warning。");
  }
  // Runs after a clean exit too, since a success message without an extension folder must still
  // fail the step.
  if (auto st = verifyVSCodeExtensionInstalled(spec.ID, title); !st) return st;
  setEnvSetupProgress(100, "已安装 VS Code 插件：" + title + " (" + spec.ID + ")");
  return {};
}

core::Status Service::verifyVSCodeExtensionInstalled(const std::string& id, const std::string& title) {
  if (vscodeOps.InstalledExtensionPath && !core::IsBlank(vscodeOps.InstalledExtensionPath(id))) return {};
  return core::Fail(core::Errorf(
      "{} 安装后校验失败：未找到 VS Code 插件目录。请确认已关闭 VS Code，并检查安全软件是否拦截了插件解压后重试", title));
}

// Checks the disk before the profile: an extension that is not installed cannot be enabled, so
// reporting it as merely disabled would mislead. Missing ones are collected and named together. An
// empty list passes without needing the service.
core::Status Service::verifyVSCodeProfileExtensions(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  if (!vscodeOps.InstalledExtensionPath || !vscodeOps.ProfileHealth)
    return core::Fail(core::NewError("无法校验 VS Code Profile：Profile 服务不可用"));
  std::vector<std::string> missing;
  for (const std::string& id : ids)
    if (core::IsBlank(vscodeOps.InstalledExtensionPath(id))) missing.push_back(extensionStepTitle(id));
  if (!missing.empty())
    return core::Fail(core::Errorf("VS Code 插件安装后校验失败：未找到 {}。请关闭 VS Code 后重试", core::Join(missing, "、")));
  const std::string profile = profileName();
  const ProfileHealthAnswer health = vscodeOps.ProfileHealth(profile, ids);
  // Tested before the list of disabled extensions, which has no meaning without a profile.
  if (!health.exists) return core::Fail(core::Errorf("VS Code Profile 配置后校验失败：未找到 {} Profile", profile));
  if (!health.notEnabled.empty()) {
    std::vector<std::string> titles;
    for (const std::string& id : health.notEnabled) titles.push_back(extensionStepTitle(id));
    return core::Fail(core::Errorf("VS Code Profile 配置后校验失败：以下插件未启用：{}", core::Join(titles, "、")));
  }
  return {};
}

core::Status Service::enableVSCodeExtensionForProfile(const core::Ctx& ctx, const std::string& command,
                                                      const std::string& id) {
  if (!osutil::FileExists(command)) return MissingCommand(command);
  const vscode::vscodeExtensionSpec spec = vscode::ExtensionSpecForID(id);
  setEnvSetupActivity("正在启用 VS Code 插件：" + TitleOf(spec));
  if (!vscodeOps.RunEnableExtensionForProfile) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
  return vscodeOps.RunEnableExtensionForProfile(ctx, command, profileName(), spec);
}

core::Status Service::uninstallVSCodeExtension(const core::Ctx& ctx, const std::string& command, const std::string& id) {
  return uninstallVSCodeExtensionWithProfile(ctx, command, profileName(), id);
}

// Removal counts as done when the extension cannot be there any more, which keeps a repeated
// repair from failing.
core::Status Service::uninstallVSCodeExtensionWithProfile(const core::Ctx& ctx, const std::string& command,
                                                          const std::string& profile, const std::string& id) {
  if (!osutil::FileExists(command)) return MissingCommand(command);
  logEnvSetup("[VS Code] 移除 " + profile + " 中的插件：" + id);
  if (!vscodeOps.RunUninstallExtension) return core::Fail(core::NewError("VS Code Profile 服务不可用"));
  vscode::CLIOutput run = vscodeOps.RunUninstallExtension(ctx, command, profile, id);
  // Without the profile there is nothing to remove from it, so this error becomes success. The
  // text is needed for that, as the exit code does not tell the cases apart.
  if (run.error && vscode::ProfileNotFoundOutput(run.output)) {
    logEnvSetup("[VS Code] Profile 不存在，跳过插件移除：" + profile);
    return {};
  }
  if (const std::string out = core::TrimSpace(run.output); !out.empty()) logEnvSetup(out);
  // An error is dropped when the output still shows the removal succeeded for this ID.
  if (run.error && !vscode::UninstallOutputSucceeded(run.output, id)) return core::Fail(*run.error);
  return {};
}

}  // namespace devenv
