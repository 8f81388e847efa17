// The workspace overview: the one record from which the pages draw their main screens (folders,
// health items, tools, projects, AI center, context documents, quick start, wizard), gathered
// afresh on every call, and the program's source of the runtime configuration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devenv/tools.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"
#include "internal/projects/wizard.h"
#include "internal/quillmere/state.h"
#include "internal/settings/runtime.h"

namespace vscode {
struct ProfileService;
}

namespace quillmere {

/// What the ignore writer does to the stored list: it gets the list as stored and gives the new one.
using IgnoredIDsChange = std::function<std::vector<std::string>(const std::vector<std::string>& stored)>;

struct Service {
  /// The VS Code profile service; set by SetVSCodeService once it exists.
  std::shared_ptr<vscode::ProfileService> vscode;
  std::function<std::string()> localAppData;
  std::function<std::string()> userHome;
  std::function<std::string()> workingDir;
  std::function<std::string()> appData;
  std::function<bool(std::string_view name)> commandExists;
  std::function<void(std::string_view line)> log;
  std::function<core::Clock::time_point()> now;
  /// The default project root stored in the preferences under an install root ("" when none).
  std::function<std::string(std::string_view installRoot)> defaultProjectRoot;
  /// The ignored health item ids stored under an install root.
  std::function<std::vector<std::string>(std::string_view installRoot)> ignoredHealthItemIDs;
  /// Changes the stored ignore list of an install root. The change runs inside the preferences'
  /// own read-change-write, so two overlapping changes cannot lose one of them. None by default.
  std::function<core::Status(std::string_view installRoot, const IgnoredIDsChange& change)> writeIgnoredHealthItemIDs;
  std::function<projects::WizardState()> projectWizardState;
  /// Writes a project's VS Code workspace settings. None by default.
  std::function<core::Status(std::string_view projectDir)> ensureProjectWorkspace;
  /// The environment of a VS Code started on a project. None by default.
  std::function<std::map<std::string, std::string>()> projectOpenEnvironment;

  /// Never fails; nothing is stored.
  settings::RuntimeConfig Config() const;
  /// Everything gathered now: the tool detection, the project list load (which rewrites the list
  /// file), the AI detection and the context document check. Never fails.
  quillmere::State State() const;
  /// Ignores or restores one health item in the stored list, then the overview; a failure is
  /// reported only in the returned context message.
  quillmere::State SetHealthItemIgnored(const std::string& id, bool ignored) const;

  /// Writes the five agent context documents with the health items, then the overview; a failed
  /// writing shows in the returned context (not generated, the error's text as its message).
  quillmere::State GenerateAgentContext() const;
  /// Writes the documents without health items, after a project changed. Failures are dropped:
  /// the overview's check shows what is missing.
  void RefreshAgentContextDocs() const;

  /// Opens the folder (the working folder when blank) in a new VS Code window with the managed
  /// profile, refreshes its workspace settings first and stamps it in the project list. The empty
  /// text on success, else a message for the user. Never waits for VS Code.
  std::string OpenProjectInVSCode(const std::string& folder) const;
  /// Shows the folder in the Explorer. The empty text on success, else a message for the user.
  std::string OpenProjectFolder(const std::string& folder) const;

  void SetVSCodeService(std::shared_ptr<vscode::ProfileService> profile);
  /// Stores the tool-status provider that the overview asks each time it builds its state (the
  /// environment service's DetectTools); an empty value means a provider of an empty list.
  void SetEnvironmentToolsProvider(std::function<std::vector<devenv::ToolStatus>()> provider);
  /// What the provider reports now.
  std::vector<devenv::ToolStatus> EnvironmentTools() const;

  /// The AI center for the home and application data folders of now and the toolchain folder of
  /// `config` (the configuration the caller has just computed).
  AICenterState detectAICenter(const settings::RuntimeConfig& config) const;
  /// The merged project list for the configuration (rewrites the list file as every load does).
  std::vector<projects::Summary> loadProjectSummaries(const settings::RuntimeConfig& config) const;

 private:
  std::function<std::vector<devenv::ToolStatus>()> environmentTools_;
};

/// The service with the values given; empty ones take their defaults: LOCALAPPDATA, the user's
/// home, the working folder, APPDATA, the PATH search, no tools, a log that discards, the system
/// clock, no stored root, no ignored ids, an empty wizard record. The ignore writer, the workspace
/// settings writer and the open environment stay empty when not given.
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
                   std::function<std::map<std::string, std::string>()> projectOpenEnvironment);

}  // namespace quillmere
