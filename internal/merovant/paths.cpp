/*
 * Builds the file locations the account service uses, as plain strings, without creating or
 * checking anything on disk. They hang from two roots: the program's own files from configDir(),
 * and the files of Codex and Claude Code from userHomeDir(). Nothing is cached, so a changed
 * LOCALAPPDATA takes effect at the next call.
 */
#include "internal/merovant/paths.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace merovant {

std::string userHomeDir() { return osutil::UserHomeDir(); }

std::string defaultQuillmereConfig() {
  const std::string local = core::Getenv("LOCALAPPDATA");
  // An empty LOCALAPPDATA falls back to the home folder, so the result is never "Quillmere" alone,
  // relative to the working directory. With D:\L the state file is
  // D:\L\Quillmere\config\ai-account.json.
  return winpath::Join(local.empty() ? userHomeDir() : local, "Quillmere");
}

std::string configDir() { return winpath::Join(defaultQuillmereConfig(), "config"); }
std::string aiAccountStatePath() { return winpath::Join(configDir(), "ai-account.json"); }
std::string agentAccessTokenPath() { return winpath::Join(configDir(), "agent-access.token"); }
std::string aiProvidersPath() { return winpath::Join(configDir(), "ai-providers.json"); }
std::string aiOAuthStatePath() { return winpath::Join(configDir(), "ai-oauth-state.json"); }
std::string clientConfigCachePath() { return winpath::Join(configDir(), "client-config.yaml"); }

std::string codexConfigPath() { return winpath::Join(userHomeDir(), ".codex", "config.toml"); }

// Lies beside the .claude folder, not in it, so listing claudeCodeDir() does not show it.
std::string claudeCodeStatePath() { return winpath::Join(userHomeDir(), ".claude.json"); }
std::string claudeCodeDir() { return winpath::Join(userHomeDir(), ".claude"); }
std::string claudeCodeSettingsPath() { return winpath::Join(claudeCodeDir(), "settings.json"); }
std::string claudeCodeSwitchStatePath() { return winpath::Join(configDir(), "claude-code-switch-state.json"); }
std::string claudeCodeSettingsBackupPath() { return winpath::Join(configDir(), "claude-code-settings.backup.json"); }
std::string claudeCodeOfficialSourcePath() { return winpath::Join(configDir(), "claude-code-official-source.json"); }
std::string claudeCodeOtherSourcePath() { return winpath::Join(configDir(), "claude-code-other-source.json"); }

}  // namespace merovant
