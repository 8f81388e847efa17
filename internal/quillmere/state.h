// The workspace overview's records as the pages receive them, and the rules that turn the tool
// detection, the project list and the context documents into health items and quick-start steps.
// Nothing here reads anything but its arguments, except the context document check, which looks
// at the files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/devenv/tools.h"
#include "internal/projects/list.h"
#include "internal/projects/wizard.h"
#include "internal/settings/runtime.h"

namespace quillmere {

/// One health item: one detected tool with its group, repair label and ignore mark.
struct HealthCheckResult {
  std::string ID;        // id
  std::string Name;      // name
  std::string Group;     // group, left out when empty
  std::string Status;    // status: the tool's
  std::string Version;   // version, left out when empty
  std::string Path;      // path, left out when empty
  std::string Message;   // message
  std::string FixLabel;  // fixLabel, left out when empty
  bool Required = false;
  bool Ignored = false;

  bool operator==(const HealthCheckResult&) const = default;
};

/// One provider card of the AI center.
struct AIProvider {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string BaseURL;   // baseUrl, left out when empty
  std::string AuthType;  // authType
  bool Enabled = false;
  bool LoggedIn = false;
  std::string ExportTo;  // exportTo, left out when empty
  std::string Message;

  bool operator==(const AIProvider&) const = default;
};

struct AICenterState {
  std::string DefaultProvider;       // defaultProvider
  std::vector<AIProvider> Providers;  // providers: codex, claude-code, merovant-openai

  bool operator==(const AICenterState&) const = default;
};

/// Whether the agent context documents are all present.
struct ContextDocsState {
  std::string Path;                // path: the context folder
  std::vector<std::string> Files;  // files: the five names, in order
  bool Generated = false;
  std::string Message;

  bool operator==(const ContextDocsState&) const = default;
};

struct QuickStartStep {
  std::string ID;
  std::string Title;
  std::string Status;  // "done" or "todo"
  std::string Message;
  std::string Action;

  bool operator==(const QuickStartStep&) const = default;
};

/// The overview; every list is written as [] when empty.
struct State {
  settings::RuntimeConfig Config;          // config
  std::vector<HealthCheckResult> Health;   // health
  std::vector<devenv::ToolStatus> Tools;   // tools: as the provider returned them
  std::vector<projects::Summary> Projects; // projects
  AICenterState AI;                        // ai
  ContextDocsState Context;                // context
  std::vector<QuickStartStep> QuickStart;  // quickStart: always four steps
  projects::WizardState Wizard;            // wizard
};

inline constexpr std::string_view kFixLabel = "一键修复";
inline constexpr std::string_view kGroupVSCodeExtensions = "VS Code 插件";

/// The five agent context documents, in their fixed order.
const std::vector<std::string>& ContextDocFiles();

/// One item per tool, sorted stably by the fixed rank of its id (1000 for ids not in the table),
/// equal ranks by name in byte order. Only the tool list is used; the other arguments are what the
/// items may come to draw on.
std::vector<HealthCheckResult> BuildHealthChecks(const std::vector<devenv::ToolStatus>& tools, const AICenterState& ai,
                                                 const settings::RuntimeConfig& config,
                                                 const std::vector<projects::Summary>& projects);
/// Marks an item ignored exactly when it is not "OK" and its id equals a stored id (trimmed, blank
/// ones dropped; case counts). Every other item is unmarked.
std::vector<HealthCheckResult> ApplyIgnoredHealthChecks(std::vector<HealthCheckResult> items,
                                                        const std::vector<std::string>& ignoredIDs);
/// The four steps: health, install, project, context.
std::vector<QuickStartStep> BuildQuickStart(const std::vector<HealthCheckResult>& health,
                                            const std::vector<projects::Summary>& projects,
                                            const ContextDocsState& context);
/// The stored list after ignoring (or restoring) `id`: entries equal to it ignoring case become the
/// id itself when ignoring and go when restoring; other entries stay; an id ignored for the first
/// time is appended.
std::vector<std::string> updateIgnoredHealthItemIDs(const std::vector<std::string>& list, const std::string& id,
                                                    bool ignored);
/// Looks only at the configuration's context folder; a folder named like a document counts as
/// missing. Never fails.
ContextDocsState InspectContextDocs(const settings::RuntimeConfig& config);

void to_json(nlohmann::ordered_json& j, const HealthCheckResult& h);
void to_json(nlohmann::ordered_json& j, const AIProvider& p);
void to_json(nlohmann::ordered_json& j, const AICenterState& a);
void to_json(nlohmann::ordered_json& j, const ContextDocsState& c);
void to_json(nlohmann::ordered_json& j, const QuickStartStep& s);
/// config, health, tools, projects, ai, context, quickStart, wizard.
void to_json(nlohmann::ordered_json& j, const State& s);

}  // namespace quillmere
