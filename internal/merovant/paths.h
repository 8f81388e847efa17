// Where the AI account subsystem and the agents keep their files. Every function computes its
// answer afresh from the environment.
#pragma once

#include <string>

namespace merovant {

/// USERPROFILE, else the home folder the system reports for the user.
std::string userHomeDir();
/// <LOCALAPPDATA>\Quillmere; <home>\Quillmere (directly below the home) when LOCALAPPDATA is empty.
std::string defaultQuillmereConfig();
/// <defaultQuillmereConfig>\config: every file of the subsystem lives here.
std::string configDir();
std::string aiAccountStatePath();
std::string agentAccessTokenPath();
std::string aiProvidersPath();
/// The last ended browser sign-in (read by nothing; kept for support).
std::string aiOAuthStatePath();
std::string clientConfigCachePath();

/// Codex's user configuration, <home>\.codex\config.toml.
std::string codexConfigPath();

/// Claude Code's own state file <home>\.claude.json (its sign-in's console key, the keys the user
/// approved, and much else).
std::string claudeCodeStatePath();
/// Claude Code's folder <home>\.claude and its user settings there.
std::string claudeCodeDir();
std::string claudeCodeSettingsPath();
std::string claudeCodeSwitchStatePath();
std::string claudeCodeSettingsBackupPath();
std::string claudeCodeOfficialSourcePath();
std::string claudeCodeOtherSourcePath();

}  // namespace merovant
