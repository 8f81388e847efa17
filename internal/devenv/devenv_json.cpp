/*
 * Turns the environment records into JSON objects whose keys come out in the order they are
 * assigned here, because ordered_json keeps insertion order. The library finds these overloads
 * through the records' namespace, so nested records such as the steps of a setup state or the
 * install statuses of an agent status are converted by the other functions here.
 */
#include "internal/devenv/devenv_json.h"

#include <nlohmann/json.hpp>

#include "internal/devenv/service.h"

namespace devenv {

void to_json(nlohmann::ordered_json& j, const SetupStep& s) {
  j = nlohmann::ordered_json{{"id", s.ID}, {"title", s.Title}, {"status", s.Status}};
}

void to_json(nlohmann::ordered_json& j, const SetupState& s) {
  j = nlohmann::ordered_json::object();
  j["running"] = s.Running;
  j["stopRequested"] = s.StopRequested;
  j["installDir"] = s.InstallDir;
  j["currentStep"] = s.CurrentStep;
  if (!s.ProgressText.empty()) j["progressText"] = s.ProgressText;
  // A zero percentage is left out, so a reader sees no difference between 0 and no progress;
  // exitCode below is written even when it is 0.
  if (s.ProgressPct != 0) j["progressPct"] = s.ProgressPct;
  if (s.SpeedBytesPerSecond != 0) j["speedBytesPerSecond"] = s.SpeedBytesPerSecond;
  if (s.CanRetry) j["canRetry"] = true;
  if (s.Logs) j["logs"] = *s.Logs;
  else j["logs"] = nullptr;
  // Created before the loop so that a state without steps gives [] instead of a missing key.
  j["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : s.Steps) j["steps"].push_back(step);
  j["exitCode"] = s.ExitCode;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.StartedAt.empty()) j["startedAt"] = s.StartedAt;
  if (!s.FinishedAt.empty()) j["finishedAt"] = s.FinishedAt;
}

void to_json(nlohmann::ordered_json& j, const ToolStatus& t) {
  j = nlohmann::ordered_json{{"id", t.ID}, {"name", t.Name}, {"category", t.Category}, {"status", t.Status}};
  if (!t.Version.empty()) j["version"] = t.Version;
  if (!t.Path.empty()) j["path"] = t.Path;
  j["message"] = t.Message;
  j["required"] = t.Required;
}

void to_json(nlohmann::ordered_json& j, const InstallStatus& s) {
  j = nlohmann::ordered_json{{"installed", s.Installed}};
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Message.empty()) j["message"] = s.Message;
}

void to_json(nlohmann::ordered_json& j, const AgentStatus& s) {
  j = nlohmann::ordered_json{{"claudeCode", s.ClaudeCode}, {"codex", s.Codex}};
}

void to_json(nlohmann::ordered_json& j, const EnvironmentStatus& s) {
  j = nlohmann::ordered_json{{"vscode", s.VSCode}, {"agents", s.Agents}, {"toolsDir", s.ToolsDir}};
}

}  // namespace devenv
