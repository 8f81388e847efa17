// The files a new project starts with, written into one folder: the manifest, the MCP client file,
// Claude Code's and Codex's project settings, the .gitignore and the VS Code workspace settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/ownedtree/ownedtree.h"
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

/// Creates the folder (with its parents; the caller's new temporary folder), holds it
/// (HoldProjectFolder) and, relative to it, makes .vscode, .claude and .codex, then writes
/// .codex\config.toml (the given text), .claude\settings.local.json (new), .mcp.json, .gitignore
/// and the manifest <request name>.zkproj, then the VS Code workspace settings with the terminal
/// environment as it is. The first failure is returned; what was written before it stays.
core::Status WriteSkeleton(std::string_view folder, const std::string& mcpURL, const std::string& token,
                           const std::string& codexConfig, const EnvironmentMap& terminalEnv, const SkeletonSpec& spec,
                           const TimeAndRandom& src = {});

/// The managed files of a project, relative to its folder.
inline constexpr const char* kCodexConfigEntry = ".codex\\config.toml";
inline constexpr const char* kClaudeSettingsEntry = ".claude\\settings.local.json";
inline constexpr const char* kVSCodeSettingsEntry = ".vscode\\settings.json";
inline constexpr const char* kMCPFileEntry = ".mcp.json";
inline constexpr const char* kGitignoreEntry = ".gitignore";

/// Holds a project folder for the reads and writes of one operation. A project folder is a tree the
/// program writes into without owning it: it is opened once (ownedtree::Tree), the folder itself
/// never through a link (a folder that is a link is refused, naming where it leads), and held until
/// the value goes, so it cannot be renamed or swapped for a link meanwhile (nor can a deletion's
/// probe rename it: a deletion waits until the operation is done). Every input is read and every
/// file written relative to the held folders, and the folder itself is never made: a folder that
/// has gone (deleted meanwhile) stays gone.
core::Result<ownedtree::Tree> HoldProjectFolder(std::string_view folder);

/// Checks, before anything is written, that none of `entries` (paths relative to the held project
/// folder, such as kCodexConfigEntry) nor any folder on the way to it is a link (symbolic link,
/// junction), whichever way it points, looked at from the held folders. The program's own layout
/// never makes a link, so one there is a user's or a repository's: a cloned repository may carry
/// .codex -> ..\..\.codex, which would change the user's own files, and a link that stays inside
/// the project may lead into a nested project, whose endpoint and token would be replaced. Such an
/// entry is refused with a message that names it and where it leads. (The user-level settings of
/// other programs are not project entries: a link there is the user's own and is followed.)
core::Status CheckNoLinkInProject(const ownedtree::Tree& project, const std::vector<std::string>& entries);

/// The error of a project file's read or write that failed because another program holds the file
/// open without letting it be replaced (an editor, a sync or virus scanner): its text names the
/// file and says so. Compare with Is().
const core::Error& ProjectFileHeld();

/// The bytes of the held project's file at `entry` (relative, as kCodexConfigEntry), read through
/// the held folders; nothing when it, or a folder on the way, is missing. A link on the way is
/// refused; a file another program holds gives ProjectFileHeld.
core::Result<std::optional<std::string>> ReadProjectFile(const ownedtree::Tree& project, std::string_view entry);

/// Writes the held project's file at `entry` whole: each folder on the way made (or opened) relative
/// to the held folder above it, never through a link, and the file replaced through its own handle
/// (Folder::WriteReplacing). A file another program holds past the write's short wait gives
/// ProjectFileHeld.
core::Status WriteProjectFile(const ownedtree::Tree& project, std::string_view entry, std::string_view text);

/// Writes the files (entry, text), in order, each as WriteProjectFile does, as one: when one of them
/// fails, the files written before it get back what they held (one that was not there goes again),
/// so files that name one thing between them (the endpoint of .mcp.json and of the Codex file)
/// never name two. The failure is returned, with any file that could not be put back.
core::Status WriteProjectFilesTogether(const ownedtree::Tree& project, const std::vector<std::pair<std::string, std::string>>& files);

/// The text of .vscode\settings.json merged with the terminal environment and the toolchain keys,
/// given the file's present bytes (nothing: no file). A file that is not strict JSON (VS Code's
/// comments or trailing commas) gives an error that names `shown` and says why; it is then left
/// byte for byte.
core::Result<std::string> VSCodeWorkspaceSettingsText(const std::optional<std::string>& existing, std::string_view shown,
                                                      const EnvironmentMap& terminalEnv);

/// The held project's .vscode\settings.json brought up to date (read, merged and written through
/// the held folders, as VSCodeWorkspaceSettingsText says).
core::Status WriteVSCodeWorkspaceSettings(const ownedtree::Tree& project, const EnvironmentMap& terminalEnv);

}  // namespace projects
