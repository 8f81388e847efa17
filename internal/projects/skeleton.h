// The files a new project starts with, written into one folder: the manifest, the MCP client file,
// Claude Code's and Codex's project settings, the .gitignore and the VS Code workspace settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/manifest.h"
#include "internal/projects/wizard.h"

namespace projects {

/// The .gitignore of a new project: Claude Code's local settings stay out of version control.
inline constexpr const char* kProjectGitignore =
    "# Quillmere local Claude Code trust configuration\n.claude/settings.local.json\n";

/// What the skeleton is made from besides the endpoint: the normalised request, the chosen series
/// (its id and name are read) and the product record of the manifest.
struct SkeletonSpec {
  CreateRequest Request;
  TarvoxSeriesOption Series;
  ManifestQuillmere Quillmere;
};

/// Creates the folder with .vscode, .claude and .codex, then writes .codex\config.toml (the given
/// text), .claude\settings.local.json (new), .mcp.json, .gitignore and the manifest
/// <request name>.zkproj, then the VS Code workspace settings with the terminal environment as it
/// is. The first failure is returned; what was written before it stays.
core::Status WriteSkeleton(std::string_view folder, const std::string& mcpURL, const std::string& token,
                           const std::string& codexConfig, const EnvironmentMap& terminalEnv, const SkeletonSpec& spec,
                           const TimeAndRandom& src = {});

/// The managed files of a project, relative to its folder.
inline constexpr const char* kCodexConfigEntry = ".codex\\config.toml";
inline constexpr const char* kClaudeSettingsEntry = ".claude\\settings.local.json";
inline constexpr const char* kVSCodeSettingsEntry = ".vscode\\settings.json";
inline constexpr const char* kMCPFileEntry = ".mcp.json";
inline constexpr const char* kGitignoreEntry = ".gitignore";

/// Checks, before anything is written, that none of `entries` (paths relative to the project
/// folder, such as kCodexConfigEntry) nor any folder on the way to it is a link (symbolic link,
/// junction), whichever way it points. The program's own layout never makes a link, so one there is
/// a user's or a repository's: a cloned repository may carry .codex -> ..\..\.codex, which would
/// change the user's own files, and a link that stays inside the project may lead into a nested
/// project, whose endpoint and token would be replaced. Such an entry is refused with a message
/// that names it and where it leads. (The user-level settings of other programs are not project
/// entries: a link there is the user's own and is followed.)
core::Status CheckNoLinkInProject(std::string_view folder, const std::vector<std::string>& entries);

/// <folder>\.vscode\settings.json merged with the terminal environment and the toolchain keys. A
/// file that is not strict JSON (VS Code's comments or trailing commas) is left byte for byte and
/// gives an error that names it and says why.
core::Status WriteVSCodeWorkspaceSettings(std::string_view folder, const EnvironmentMap& terminalEnv);

}  // namespace projects
