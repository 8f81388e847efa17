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
  if (s.ProgressPct != 0) j["progressPct"] = s.ProgressPct;
  if (s.SpeedBytesPerSecond != 0) j["speedBytesPerSecond"] = s.SpeedBytesPerSecond;
  if (s.CanRetry) j["canRetry"] = true;
  if (s.Logs) j["logs"] = *s.Logs;
  else j["logs"] = nullptr;
  j["steps"] = nlohmann::ordered_json::array();
  for (const auto& step : s.Steps) j["steps"].push_back(step);
  j["exitCode"] = s.ExitCode;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.StartedAt.empty()) j["startedAt"] = s.StartedAt;
  if (!s.FinishedAt.empty()) j["finishedAt"] = s.FinishedAt;
}

}  // namespace devenv
