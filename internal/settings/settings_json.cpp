/*
 * Turns the settings records into JSON objects. nlohmann finds these overloads by
 * argument-dependent lookup when a record is converted or assigned to a JSON value, so they must
 * stay in the records' namespace. The ordered type keeps insertion order, so the order of the
 * statements is the order of the dumped keys.
 */
#include "internal/settings/settings_json.h"

#include <nlohmann/json.hpp>

#include "internal/settings/runtime.h"
#include "internal/settings/service.h"

namespace settings {

void to_json(nlohmann::ordered_json& j, const RuntimeConfig& c) {
  j = nlohmann::ordered_json::object();
  j["installRoot"] = c.InstallRoot;
  j["toolchainRoot"] = c.ToolchainRoot;
  j["tarvoxRoot"] = c.TarvoxRoot;
  j["defaultProjectRoot"] = c.DefaultProjectRoot;
  j["vscodeProfile"] = c.VSCodeProfile;
  j["defaultAiProvider"] = c.DefaultAIProvider;
  j["contextDir"] = c.ContextDir;
}

void to_json(nlohmann::ordered_json& j, const QuillmereState& s) {
  // Starting from an empty object drops old keys of j, which the conditional lines below would not
  // overwrite.
  j = nlohmann::ordered_json::object();
  // Nests an object built by the RuntimeConfig overload.
  j["config"] = s.Config;
  j["uiTheme"] = s.UITheme;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (!s.Error.empty()) j["error"] = s.Error;
}

void to_json(nlohmann::ordered_json& j, const OnboardingState& s) {
  j = nlohmann::ordered_json::object();
  j["show"] = s.Show;
  j["hidden"] = s.Hidden;
  j["version"] = s.Version;
  if (!s.Error.empty()) j["error"] = s.Error;
}

void to_json(nlohmann::ordered_json& j, const AppUpdateState& s) {
  j = nlohmann::ordered_json::object();
  j["currentVersion"] = s.CurrentVersion;
  if (!s.LatestVersion.empty()) j["latestVersion"] = s.LatestVersion;
  if (!s.ReleaseNotes.empty()) j["releaseNotes"] = s.ReleaseNotes;
  j["available"] = s.Available;
  if (s.ReminderSuppressed) j["reminderSuppressed"] = true;
  if (s.Downloading) j["downloading"] = true;
  // Zero counts as unset: 0 of 500 bytes gives totalBytes 500 and no downloadedBytes.
  if (s.DownloadedBytes != 0) j["downloadedBytes"] = s.DownloadedBytes;
  if (s.TotalBytes != 0) j["totalBytes"] = s.TotalBytes;
  if (s.SpeedBytesPerSecond != 0) j["speedBytesPerSecond"] = s.SpeedBytesPerSecond;
  if (!s.SelectedSource.empty()) j["selectedSource"] = s.SelectedSource;
  if (s.Restarting) j["restarting"] = true;
  if (!s.Message.empty()) j["message"] = s.Message;
  // Can accompany message, as after a failed check.
  if (!s.Error.empty()) j["error"] = s.Error;
}

}  // namespace settings
