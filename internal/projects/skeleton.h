// The files a new project starts with, written into one folder: the manifest, the MCP client file,
// Claude Code's and Codex's project settings, the .gitignore and the VS Code workspace settings.
#pragma once

#include <string>
#include <string_view>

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

/// <folder>\.vscode\settings.json merged with the terminal environment and the toolchain keys. A
/// file that is not strict JSON (VS Code's comments or trailing commas) is left byte for byte and
/// gives an error that names it and says why.
core::Status WriteVSCodeWorkspaceSettings(std::string_view folder, const EnvironmentMap& terminalEnv);

}  // namespace projects
