/*
 * Assembles the overview's state from functions supplied by the caller. NewService stores them and
 * puts defaults where a missing one would stop the work, Config derives the folders in force, and
 * State runs the detections and loads so that the health checks and the quick start can use their
 * results. SetHealthItemIgnored saves a change and then builds a new State, so its caller gets the
 * complete data back whether or not the change was saved. Results are not kept in the service
 * between calls.
 */
#include "internal/quillmere/service.h"

#include "internal/devenv/paths.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/quillmere/detect.h"
#include "internal/quillmere/projects.h"
#include "internal/settings/service.h"
#include "internal/tarvox/paths.h"

namespace quillmere {

Service NewService(std::shared_ptr<vscode::ProfileService> vscode, std::function<std::string()> localAppData,
                   std::function<std::string()> userHome, std::function<std::string()> workingDir,
                   std::function<std::string()> appData, std::function<bool(std::string_view)> commandExists,
                   std::function<std::vector<devenv::ToolStatus>()> environmentTools,
                   std::function<void(std::string_view)> log, std::function<core::Clock::time_point()> now,
                   std::function<std::string(std::string_view)> defaultProjectRoot,
                   std::function<std::vector<std::string>(std::string_view)> ignoredHealthItemIDs,
                   std::function<core::Status(std::string_view, const IgnoredIDsChange&)> writeIgnoredHealthItemIDs,
                   std::function<projects::WizardState()> projectWizardState,
                   std::function<core::Status(std::string_view)> ensureProjectWorkspace,
                   std::function<std::map<std::string, std::string>()> projectOpenEnvironment) {
  Service s;
  s.vscode = std::move(vscode);
  // Calling an empty std::function throws, so from here on a null argument is mostly replaced by
  // the real system source or by a function with an empty result.
  s.localAppData = localAppData ? std::move(localAppData) : [] { return core::Getenv("LOCALAPPDATA"); };
  s.userHome = userHome ? std::move(userHome) : osutil::UserHomeDir;
  s.workingDir = workingDir ? std::move(workingDir) : osutil::WorkingDirOrDot;
  s.appData = appData ? std::move(appData) : [] { return core::Getenv("APPDATA"); };
  s.commandExists = commandExists ? std::move(commandExists) : osutil::CommandExists;
  // Goes through the setter so that a null provider is replaced in one place only.
  s.SetEnvironmentToolsProvider(std::move(environmentTools));
  s.log = log ? std::move(log) : [](std::string_view) {};
  s.now = now ? std::move(now) : [] { return core::Clock::now(); };
  s.defaultProjectRoot = defaultProjectRoot ? std::move(defaultProjectRoot) : [](std::string_view) { return std::string(); };
  s.ignoredHealthItemIDs = ignoredHealthItemIDs ? std::move(ignoredHealthItemIDs)
                                                : [](std::string_view) { return std::vector<std::string>(); };
  // Stays null when not given: SetHealthItemIgnored tests for it and reports a failure, where a
  // default that did nothing would look like a saved change.
  s.writeIgnoredHealthItemIDs = std::move(writeIgnoredHealthItemIDs);
  s.projectWizardState = projectWizardState ? std::move(projectWizardState) : [] { return projects::WizardState(); };
  // This and the next may stay null. OpenProjectInVSCode then skips the refresh, or starts VS Code
  // with this process's own environment.
  s.ensureProjectWorkspace = std::move(ensureProjectWorkspace);
  s.projectOpenEnvironment = std::move(projectOpenEnvironment);
  return s;
}

settings::RuntimeConfig Service::Config() const {
  const std::string local = localAppData ? localAppData() : "";
  const std::string home = userHome ? userHome() : "";
  const std::string toolchain = devenv::DefaultInstallDir(local, home);
  const std::string tarvoxRoot = tarvox::InstallRoot();
  // The preferred project root is looked up by install root, which is known only from a finished
  // configuration. The first one is therefore built with no preference just to obtain InstallRoot,
  // and the second is built from the same inputs plus the answer.
  const settings::RuntimeConfig first = settings::DefaultRuntimeConfig(local, home, toolchain, tarvoxRoot, "");
  const std::string preferred = defaultProjectRoot ? defaultProjectRoot(first.InstallRoot) : "";
  return settings::DefaultRuntimeConfig(local, home, toolchain, tarvoxRoot, preferred);
}

AICenterState Service::detectAICenter(const settings::RuntimeConfig& config) const {
  const std::string home = userHome ? userHome() : "";
  // Without a commandExists function both commands count as not found.
  const bool codex = commandExists && commandExists("codex");
  const bool claude = commandExists && commandExists("claude");
  return BuildAICenter(home, config.ToolchainRoot, appData ? appData() : "", codex, claude);
}

std::vector<projects::Summary> Service::loadProjectSummaries(const settings::RuntimeConfig& config) const {
  const auto exe = settings::OwnExecutablePath();
  // The program's own path can be unavailable; the load then gets an empty string instead of
  // failing.
  return LoadProjectSummaries(config, workingDir ? workingDir() : ".", userHome ? userHome() : "", exe ? *exe : "");
}

quillmere::State Service::State() const {
  quillmere::State s;
  // The order matters from here: the configuration feeds the AI detection and the project load,
  // and these feed the health checks together with the tools. Loading the projects also rewrites
  // the list file, so building a State is not a pure read.
  s.Config = Config();
  s.Tools = EnvironmentTools();
  s.AI = detectAICenter(s.Config);
  s.Projects = loadProjectSummaries(s.Config);
  s.Context = InspectContextDocs(s.Config);
  s.Health = ApplyIgnoredHealthChecks(BuildHealthChecks(s.Tools, s.AI, s.Config, s.Projects),
                                      ignoredHealthItemIDs ? ignoredHealthItemIDs(s.Config.InstallRoot)
                                                           : std::vector<std::string>());
  // Takes the health list after the ignored items were applied to it, so this must follow the step
  // above.
  s.QuickStart = BuildQuickStart(s.Health, s.Projects, s.Context);
  if (projectWizardState) s.Wizard = projectWizardState();
  return s;
}

quillmere::State Service::SetHealthItemIgnored(const std::string& id, bool ignored) const {
  const std::string trimmed = core::TrimSpace(id);
  // An error travels inside a complete state: everything is built as usual, and only the context's
  // message is replaced by the error text.
  const auto withMessage = [this](std::string message) {
    quillmere::State s = State();
    s.Context.Message = std::move(message);
    return s;
  };
  if (trimmed.empty()) return withMessage("忽略项标识不能为空。");
  if (!writeIgnoredHealthItemIDs) return withMessage("保存忽略项失败：偏好设置写入器未初始化。");
  // The change is passed as a function, so the new list is computed from the ids the writer hands
  // in and not from a copy read here beforehand. It captures locals by reference and is valid only
  // while this call runs.
  const core::Status written =
      writeIgnoredHealthItemIDs(Config().InstallRoot, [&](const std::vector<std::string>& stored) {
        return updateIgnoredHealthItemIDs(stored, trimmed, ignored);
      });
  if (!written) return withMessage("保存忽略项失败：" + written.error().Text());
  return State();
}

void Service::SetVSCodeService(std::shared_ptr<vscode::ProfileService> profile) { vscode = std::move(profile); }

void Service::SetEnvironmentToolsProvider(std::function<std::vector<devenv::ToolStatus>()> provider) {
  // Passing null resets the provider to one that reports no tools, so the earlier provider does
  // not stay in force.
  environmentTools_ = provider ? std::move(provider) : [] { return std::vector<devenv::ToolStatus>(); };
}

std::vector<devenv::ToolStatus> Service::EnvironmentTools() const {
  // The test covers a service on which no provider was ever set.
  return environmentTools_ ? environmentTools_() : std::vector<devenv::ToolStatus>();
}

}  // namespace quillmere
