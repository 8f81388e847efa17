// Claude Code service switching: Claude Code's user settings (<home>\.claude\settings.json) are
// switched among its official service, another compatible service and the AI platform, with a
// byte backup and two snapshots that let each switch be undone.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace merovant {

/// The env names the program owns in Claude Code's settings.
const std::vector<std::string>& managedClaudeCodeEnvKeys();
/// Whether an env name is one of them.
bool isManagedClaudeCodeEnvKey(const std::string& key);
/// The settings' own members whose command gives Claude Code a credential or headers for its
/// service (apiKeyHelper, customHeadersHelper): off while on the platform, and put back after.
const std::vector<std::string>& managedClaudeCodeHelpers();

/// Claude Code's settings: top-level keys with their values as read (nested order kept).
using ClaudeSettings = std::map<std::string, nlohmann::ordered_json>;
using EnvMap = std::map<std::string, std::string>;

/// The settings as the program writes them: top-level keys sorted, two blanks, a final LF.
std::string claudeSettingsText(const ClaudeSettings& settings);

// ---- The settings as texts, and what each switch changes in them -----------------------------
// Pure code (claude_settings.cpp): the files, the snapshots and the switch state are handled in
// claude.cpp. Every change below touches only the managed env keys and the key and header helpers;
// every other key, and every other env entry whatever its value, stays as it is.

/// Settings read from a file's text as Claude Code reads them: a JSON object (numbers, unpaired
/// surrogate escapes and members nested past the reading limit keep their text, odd bytes are
/// replaced), or "null" for empty settings; anything else is an error.
core::Result<ClaudeSettings> parseClaudeSettings(std::string_view text);
/// The settings' env entries that are texts (a null entry reads as ""); entries of any other kind
/// are left out, so the source is read from the address whatever the other entries hold. An env
/// that is not an object is an error. `present` tells whether the settings have an env at all.
core::Result<EnvMap> claudeSettingsEnv(const ClaudeSettings& s, bool* present = nullptr);
/// The source an env points at: "official" without a base address, "merovant" when
/// `isPlatformAddress` takes its base address (trimmed, final "/" cut), else "other".
std::string claudeSourceOfEnv(const EnvMap& env, const std::function<bool(const std::string&)>& isPlatformAddress);
/// The base address as the detection reads it: trimmed, final "/" cut.
std::string cleanClaudeBaseAddress(const std::string& address);

/// On the platform: the managed env keys are `platformEnv`'s, and no helper.
ClaudeSettings claudeSettingsOnPlatform(ClaudeSettings s, const EnvMap& platformEnv);
/// On the official source without a snapshot: no managed env key, no helper.
ClaudeSettings claudeSettingsWithoutManaged(ClaudeSettings s);
/// Back from a snapshot: the managed env keys and the helpers as the snapshot has them.
ClaudeSettings claudeSettingsFromSnapshot(ClaudeSettings current, const ClaudeSettings& snapshot);
/// Back from the byte backup at sign-out: the managed env keys as the backup has them, and each of
/// its helpers the settings have none of their own of by now.
ClaudeSettings claudeSettingsFromBackup(ClaudeSettings current, const ClaudeSettings& backup);

// ---- Claude Code's approval of the key in its state file (<home>\.claude.json) ------------------
// Claude Code sends, beside the token of ANTHROPIC_AUTH_TOKEN, an API key of its own finding as
// x-api-key: the process's ANTHROPIC_API_KEY, or the console key its sign-in keeps in
// .claude.json. On the platform the settings therefore set ANTHROPIC_API_KEY to the managed key as
// well, which stands in for both. Started interactively, Claude Code asks once whether to use a key
// of the environment, "No" recommended, and a "No" makes it send the console key again; so the
// managed key is also marked approved there, as Claude Code marks a key the user accepts.

/// What Claude Code keeps of a key in its lists of approved and refused keys: its last 20
/// characters, or the whole key when it is shorter.
std::string claudeCodeKeyTail(std::string_view key);
/// The state file's text with `approve` (when not empty) approved, that is its tail in
/// customApiKeyResponses.approved and not in .rejected, and the tails of `withdraw` taken out of
/// .approved; a customApiKeyResponses left with two empty lists and nothing else goes. To approve,
/// a customApiKeyResponses that is no object, or an .approved that is no list, is replaced, as
/// Claude Code replaces it. Every other member stays as it was, in its order. Nothing when nothing
/// changes; an error when the text is not a JSON object. Pure.
core::Result<std::optional<std::string>> claudeCodeStateWithKeyApproval(std::string_view text, const std::string& approve,
                                                                        const std::vector<std::string>& withdraw);

struct claudeCodeSwitchState {
  bool backupCaptured = false;
  bool hadSettings = false;
  std::string lastMerovantClaudeModel;
  /// The source the first switch to the platform left, "official" or "other" (the sign-out goes
  /// back to it); empty when no switch is kept, and in the files of earlier versions.
  std::string sourceBeforePlatform;
  /// Claude Code's state file did not exist until the key's approval made it: once the approval is
  /// taken back from a file that holds nothing else, the file goes again.
  bool createdClaudeCodeState = false;
};
/// The state from its file's text (pure, claude_settings.cpp): each field the JSON object has,
/// the others false and empty; all false and empty when the text is no JSON object or a field it
/// has is of another kind.
claudeCodeSwitchState decodeClaudeCodeSwitchState(std::string_view text);
/// The file's text: both flags, the texts that are not empty, the mark of a state file made when it
/// is set, two blanks, a final LF (pure).
std::string claudeCodeSwitchStateText(const claudeCodeSwitchState& state);
/// The state file's; a missing or unreadable file reads as all false and empty.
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
