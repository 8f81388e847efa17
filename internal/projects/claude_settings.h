// Claude Code's project-local settings (.claude\settings.local.json): the four keys the program
// manages (the approved tarvox server, the project environment, the SessionStart hook that asks
// the chip tool for its instructions, the one allowed MCP tool), written new or merged into a file
// whose other keys stay.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace projects {

using EnvironmentMap = std::map<std::string, std::string>;

/// A new settings file for the development environment and series, with the terminal environment
/// cleaned for the agent as `env` when anything is left of it. Keys sorted at every level, two
/// blanks of indentation, "<", ">" and "&" written as \u003c, \u003e and \u0026, one final line feed.
std::string RenderClaudeProjectLocalSettingsWithEnvironment(std::string_view developmentEnvironment,
                                                            std::string_view series, const EnvironmentMap& terminalEnv);
/// The existing file brought up to date in the same form: the managed lists gain their entry, the
/// program's own SessionStart groups are replaced by one new group at the end, the environment is
/// set into `env`; every other key stays. Empty or white-space content gives the new file; the
/// literal null counts as an empty object. Content that is no JSON object fails with "Claude Code
/// settings.local.json 格式无效：<cause>" and gives nothing to write.
core::Result<std::string> MergeClaudeProjectLocalSettingsWithEnvironment(std::string_view existing,
                                                                         std::string_view developmentEnvironment,
                                                                         std::string_view series,
                                                                         const EnvironmentMap& terminalEnv);

/// The new file with the given SessionStart hook as the program's one group and the environment,
/// when not empty, as `env`, in the form above. Pure: the hook and the cleaned environment are
/// the caller's (RenderClaudeProjectLocalSettingsWithEnvironment makes them).
std::string RenderClaudeLocalSettings(const nlohmann::json& hook, const EnvironmentMap& env);
/// The merge above with the hook and the cleaned environment given; the same results and errors.
core::Result<std::string> MergeClaudeLocalSettings(std::string_view existing, const nlohmann::json& hook,
                                                   const EnvironmentMap& env);

/// <LOCALAPPDATA>\Quillmere\Tarvox\<series>\Drom.exe, both trimmed; "" when LOCALAPPDATA is blank
/// or the series fails the series-name rule (so outside text never becomes the path of a program
/// that is run). The file's existence is not checked.
std::string claudeProjectTarvoxExecutable(std::string_view series);
/// The trimmed id; "vscode_gcc" when blank.
std::string claudeProjectDevelopmentEnvironment(std::string_view developmentEnvironment);
/// The hook's command: the chip tool itself; cmd.exe with the tool's path written through
/// %LOCALAPPDATA% when that variable is blank; for no usable series, a cmd.exe line that prints a
/// short note naming the development environment.
std::string claudeSessionStartCommand(std::string_view developmentEnvironment, std::string_view series);
/// The hook's arguments per form: "command", "claude_hook"; "/d", "/s", "/c" and the quoted tool
/// line; none for the note.
std::vector<std::string> claudeSessionStartArgs(std::string_view series);
/// {"type": "command", "command": ..., "args": [...] only when there are any}.
nlohmann::json claudeSessionStartHook(std::string_view developmentEnvironment, std::string_view series);

/// The old value's text elements, trimmed, blanks and repeats dropped, then the trimmed item unless
/// blank or present; a value that is no list gives the item alone.
nlohmann::json mergeStringList(const nlohmann::json& old, std::string_view item);
/// The SessionStart list without the program's own groups (a value that is no list is empty;
/// elements that are no objects stay).
nlohmann::json filterClaudeSessionStartHooks(const nlohmann::json& sessionStart);
/// Sets each variable into settings["env"] (made an object when it is none); other variables
/// stay. Nothing when `env` is empty.
void setClaudeEnvironment(nlohmann::json& settings, const EnvironmentMap& env);
/// An object whose `hooks` list holds at least one of the program's hooks.
bool isQuillmereClaudeHookGroup(const nlohmann::json& group);
/// A hook object whose command followed by its text arguments (no separators, lower-cased) names
/// the program, the chip tool or one of its agent commands.
bool isQuillmereClaudeHook(const nlohmann::json& hook);

}  // namespace projects
