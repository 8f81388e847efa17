// JSON forms of the development environment's records, as the pages receive them. Include only
// where JSON is produced.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace devenv {

struct SetupStep;
struct SetupState;
struct ToolStatus;
struct InstallStatus;
struct AgentStatus;
struct EnvironmentStatus;

/// id, title, status.
void to_json(nlohmann::ordered_json& j, const SetupStep& s);
/// Keys in field order; progressText, progressPct, speedBytesPerSecond, canRetry, error, startedAt
/// and finishedAt left out when empty; logs null before the first job.
void to_json(nlohmann::ordered_json& j, const SetupState& s);
/// id, name, category, status, version and path (both left out when empty), message, required.
void to_json(nlohmann::ordered_json& j, const ToolStatus& t);
/// installed, path and message (both left out when empty).
void to_json(nlohmann::ordered_json& j, const InstallStatus& s);
/// claudeCode, codex.
void to_json(nlohmann::ordered_json& j, const AgentStatus& s);
/// vscode, agents, toolsDir.
void to_json(nlohmann::ordered_json& j, const EnvironmentStatus& s);

}  // namespace devenv
