// The managed profile's settings merge, the workspace settings of a project, and the environment
// for processes started for a project. Settings files belong to VS Code and the user: they are
// read as generic JSON objects and written back whole with every other member unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/error.h"

namespace vscode {

/// Variable name -> value: PATH (the toolchain folders, then ";${env:PATH}") and the QUILLMERE_
/// variables of the toolchain.
using EnvironmentMap = std::map<std::string, std::string>;

/// The settings key of the managed terminal environment.
inline constexpr const char* kTerminalEnvKey = "terminal.integrated.env.windows";
inline constexpr std::string_view kQuillmereColorTheme = "Quillmere Amber";
inline constexpr std::string_view kQuillmereIconTheme = "quillmere-icons";
inline constexpr std::string_view kQuillmereWindowTitle = "${dirty}${activeEditorShort}${separator}${rootName} — Quillmere";

/// The terminal environment for the given toolchain and J-Link folders (the latter may be "").
EnvironmentMap TerminalEnvironment(std::string_view toolchainRoot, std::string_view jlinkRoot);

/// Missing or blank file: an empty object. Otherwise one strict JSON object, else
/// "read VS Code settings: %w". Other read errors are returned.
core::Result<nlohmann::json> readSettingsFile(std::string_view path);
/// readSettingsFile of the file's bytes.
core::Result<nlohmann::json> decodeSettingsFile(std::string_view bytes);
/// Four-blank indentation (containers nested past the outer eight levels on one line), sorted
/// keys, one final line feed; parent folders made; written whole through a temporary file.
core::Status writeSettingsFile(std::string_view path, const nlohmann::json& settings);

/// Sets, in place and whether or not present: the terminal environment into
/// terminal.integrated.env.windows (other variables there stay), the toolchain keys (plain and
/// ".windows"), and the six fixed values (chat off, themes, window title).
void mergeManagedProfileSettings(nlohmann::json& settings, const EnvironmentMap& env);

/// Merges into the file and writes it only when something changed; true when written.
core::Result<bool> configureProfileSettings(std::string_view path, const EnvironmentMap& env);

/// The managed settings the file lacks or holds with another value ("terminal.integrated.env.
/// windows.<VAR>" for a variable); the one name "settings.json" when the file cannot be read.
std::vector<std::string> missingProfileSettings(std::string_view path, const EnvironmentMap& env);

/// A project's .vscode\settings.json: terminal environment, toolchain keys and the three workspace
/// values; written on every call. Not strict JSON: the read error, nothing written.
core::Status ConfigureWorkspaceSettings(std::string_view path, const EnvironmentMap& env);
/// The text ConfigureWorkspaceSettings writes over a file holding `existing` (nothing: no file):
/// for a caller that reads and writes the file through held folders of its own.
core::Result<std::string> WorkspaceSettingsText(const std::optional<std::string>& existing, const EnvironmentMap& env);
/// The merge ConfigureWorkspaceSettings makes in a project's settings object.
void mergeWorkspaceSettings(nlohmann::json& settings, const EnvironmentMap& env);

/// The environment for a process started for a project: names and values trimmed, blank ones
/// dropped, "${env:PATH}" in the variable PATH (any case) replaced by this process's PATH.
/// Nothing for an empty map.
std::optional<EnvironmentMap> ProcessEnvironment(const EnvironmentMap& env);

}  // namespace vscode
