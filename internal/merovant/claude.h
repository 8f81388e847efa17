// Claude Code service switching: Claude Code's user settings (<home>\.claude\settings.json) are
// switched among its official service, another compatible service and the AI platform, with a
// byte backup and two snapshots that let each switch be undone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace merovant {

/// The 30 env names the program owns in Claude Code's settings.
const std::vector<std::string>& managedClaudeCodeEnvKeys();

/// Claude Code's settings: top-level keys with their values as read (nested order kept).
using ClaudeSettings = std::map<std::string, nlohmann::ordered_json>;
using EnvMap = std::map<std::string, std::string>;

/// The settings as the program writes them: top-level keys sorted, two blanks, a final LF.
std::string claudeSettingsText(const ClaudeSettings& settings);

struct claudeCodeSwitchState {
  bool backupCaptured = false;
  bool hadSettings = false;
  std::string lastMerovantClaudeModel;
  /// The source the first switch to the platform left, "official" or "other" (the sign-out goes
  /// back to it); empty when no switch is kept, and in the files of earlier versions.
  std::string sourceBeforePlatform;
};
claudeCodeSwitchState readClaudeCodeSwitchState();
core::Status writeClaudeCodeSwitchState(const claudeCodeSwitchState& state);

/// The settings of settings.json; a missing file is empty settings. One that is not a JSON object
/// is copied aside as settings.invalid-<stamp>.json and removed, and reading goes on with empty
/// settings.
core::Result<ClaudeSettings> readClaudeCodeSettings();
core::Status writeClaudeCodeSettings(const ClaudeSettings& settings);

/// The model for the platform among the offered ids (sorted by bytes): the requested one, else the
/// last one used, else the only one, the first "deepseek" one, or the first.
std::string selectMerovantClaudeModel(std::vector<std::string> ids, const std::string& requested,
                                      const std::string& last);

struct aiModelOption {
  std::string id, name;
};
struct aiModelListResult {
  std::optional<std::vector<aiModelOption>> models;
  std::string message;
};
void to_json(nlohmann::ordered_json& j, const aiModelListResult& r);

}  // namespace merovant
