// The compound operations that make the managed profile usable: the start-up maintenance
// (EnsureProfile), the environment job's profile step (EnsureProfileForInstall) and the one-call
// setup of profile and extensions (EnsureMCUProfile).
#include <fmt/format.h>

#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

// What a failed command-line run says to the user: VS Code's words, else the error.
std::string Detail(const CLIOutput& run) {
  std::string cleaned = cleanVSCodeInstallOutput(run.output);
  return cleaned.empty() ? run.ErrorText() : cleaned;
}

}  // namespace

core::Status ProfileService::MaintainPreviouslyInstalledProfile(const core::Ctx& ctx) {
  const std::string cli = FindCLICommand();
  if (core::IsBlank(cli)) {
    logf("[VS Code] VS Code CLI not found; skipping startup profile maintenance");
    return {};
  }
  return EnsureProfile(ctx, cli, profileName());
}

core::Status ProfileService::EnsureProfile(const core::Ctx& ctx, std::string_view cliPath, std::string_view name) {
  std::lock_guard lock(mu);
  const bool installed = !core::IsBlank(InstalledExtensionVersion(kQuillmereExtensionID));
  const bool registered = vscodeProfileDir(name).registered;
  if (!installed && !registered) {
    // Nothing is created for a user who never set the environment up.
    logf("[VS Code] Quillmere extension and profile have not been installed before; skipping startup profile "
         "maintenance");
    return {};
  }
  if (installed) {
    if (auto st = ensureVSCodeProfileExists(ctx, cliPath, name, false); !st) return st;
    if (const int enabled = enableInstalledExtensionsForProfile(name); enabled > 0)
      recordMaintenanceNote(kProfileHealthItemID, fmt::format("已自动补启 {} 个已安装插件", enabled));
  }
  auto changed = configureProfileTerminalEnvironment(name);
  if (!changed) {
    // Start-up maintenance goes on without the settings; the health item shows them as missing.
    logf("[VS Code] profile terminal environment injection failed: {}", changed.error().text);
  } else if (*changed) {
    recordMaintenanceNote(kProfileHealthItemID, "Profile 配置已自动同步");
  }
  return {};
}

core::Status ProfileService::EnsureProfileForInstall(const core::Ctx& ctx, std::string_view cliPath,
                                                     std::string_view name) {
  std::lock_guard lock(mu);
  if (auto st = ensureVSCodeProfileExists(ctx, cliPath, name, true); !st) return st;
  // Setup and repair must not report success while the profile's settings were never written:
  // the failure is theirs, so that the job shows it and a repair can try again.
  if (auto changed = configureProfileTerminalEnvironment(name); !changed) {
    logf("[VS Code] profile terminal environment injection failed: {}", changed.error().text);
    return core::Fail(changed.error());
  }
  return {};
}

core::Status ProfileService::ensureVSCodeProfileExists(const core::Ctx& ctx, std::string_view cliPath,
                                                       std::string_view name, bool install) {
  if (core::IsBlank(name)) return core::Fail(core::NewError("VS Code Profile 名称为空"));
  if (auto dir = ensureVSCodeProfileDir(name); !dir) return core::Fail(dir.error());
  return install ? ensureQuillmereVSCodeExtension(ctx, cliPath, name)
                 : updateInstalledQuillmereVSCodeExtension(ctx, cliPath, name);
}

std::string ProfileService::EnsureMCUProfile() {
  const std::string cli = FindCLICommand();
  if (core::IsBlank(cli)) return "未找到 VS Code 命令行工具，请先安装 VS Code。";
  auto deadline = core::WithTimeout(core::Context::Background(), std::chrono::seconds(480));
  core::ScopeExit release{[&] { deadline.cancel(); }};
  const core::Ctx& ctx = deadline.ctx;
  const std::string profile = profileName();

  if (auto st = EnsureProfileForInstall(ctx, cli, profile); !st)
    return "创建 VS Code Quillmere Profile 失败：" + st.error().text;

  for (const auto& unwanted : UnwantedExtensions()) {
    const CLIOutput run = RunUninstallExtension(ctx, cli, profile, unwanted.ID);
    if (!run.ok() && !vscodeUninstallOutputSucceeded(run.output, unwanted.ID))
      return fmt::format("移除 {} 失败：{}", unwanted.Name, Detail(run));
  }

  for (const auto& spec : MCUExtensions()) {
    // An installed marketplace extension is never updated, so its package is not fetched either:
    // offline, or with the mirror down, it must not fail for that.
    std::string target = spec.ID;
    if (spec.LocalVSIX || core::IsBlank(InstalledExtensionPath(spec.ID))) {
      auto prepared = ExtensionInstallTarget(ctx, spec);
      if (!prepared) return fmt::format("准备 {} 失败：{}", spec.Name, prepared.error().text);
      target = *prepared;
    }
    const CLIOutput install = RunInstallExtensionCommon(ctx, cli, spec, target);
    if (!install.ok()) {
      if (vscodeProfilePermissionDeniedOutput(install.output)) return VSCodeProfilePermissionDeniedError(profile).text;
      if (vscodeExtensionExtractPermissionDeniedOutput(install.output)) {
        if (const auto removed = CleanupTemporaryExtensionDirs(); !removed.empty())
          logf("[VS Code] cleaned {} temporary extension directories after extract permission failure", removed.size());
        return VSCodeExtensionExtractPermissionDeniedError(spec.Name).text;
      }
      if (vscodeExtensionRestartRequiredOutput(install.output)) {
        logf("[VS Code] {} update is pending a VS Code restart", spec.Name);
        continue;
      }
      if (!vscodeInstallOutputSucceeded(install.output, spec.ID))
        return fmt::format("安装 {} 失败：{}", spec.Name, Detail(install));
    }
    const CLIOutput enable = RunEnableExtensionForProfile(ctx, cli, profile, spec);
    if (!enable.ok()) {
      if (vscodeProfilePermissionDeniedOutput(enable.output)) return VSCodeProfilePermissionDeniedError(profile).text;
      if (!vscodeInstallOutputSucceeded(enable.output, spec.ID))
        return fmt::format("启用 {} 失败：{}", spec.Name, Detail(enable));
    }
  }
  return "VS Code Quillmere Profile 已配置完成。";
}

}  // namespace vscode
