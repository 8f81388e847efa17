#include "internal/projects/claude_settings.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "internal/vscode/profile_settings.h"

namespace projects {
namespace {

using Json = nlohmann::json;

// A development environment id goes into a cmd.exe line only when it is made of the characters
// of an id: letters, digits, ".", "_" and "-".
bool PlainID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// The series as it may stand in a path or command, "" when it may not.
std::string UsableSeries(std::string_view series) {
  std::string s = core::TrimSpace(series);
  return tarvox::IsSafeSeriesName(s) ? s : "";
}

}  // namespace

std::string claudeProjectTarvoxExecutable(std::string_view series) {
  const std::string local = core::TrimSpace(core::Getenv("LOCALAPPDATA"));
  const std::string s = UsableSeries(series);
  if (local.empty() || s.empty()) return "";
  return winpath::Join(local, "Quillmere", "Tarvox", s, "Drom.exe");
}

std::string claudeProjectDevelopmentEnvironment(std::string_view developmentEnvironment) {
  std::string id = core::TrimSpace(developmentEnvironment);
  return id.empty() ? "vscode_gcc" : id;
}

std::string claudeSessionStartCommand(std::string_view developmentEnvironment, std::string_view series) {
  if (!UsableSeries(series).empty()) {
    const std::string exe = claudeProjectTarvoxExecutable(series);
    return exe.empty() ? "cmd.exe" : exe;
  }
  std::string id = claudeProjectDevelopmentEnvironment(developmentEnvironment);
  // Text from a manifest never becomes part of a command: an id that is not a plain id is shown as
  // the default one.
  if (!PlainID(id)) id = "vscode_gcc";
  return "cmd.exe /d /c " + core::Join({"echo # Quillmere MCU 工程", "echo.",
                                        "echo 本工程选择的代码生成开发环境：" + id,
                                        "echo **必须通过 `tarvox` MCP 修改 Drom(Tarvox) 配置**"},
                                       "& ");
}

std::vector<std::string> claudeSessionStartArgs(std::string_view series) {
  const std::string s = UsableSeries(series);
  if (s.empty()) return {};
  if (!claudeProjectTarvoxExecutable(s).empty()) return {"command", "claude_hook"};
  // The series has passed the series-name rule: no quote, "%" or "&" can end the quoted part.
  return {"/d", "/s", "/c", "\"%LOCALAPPDATA%\\Quillmere\\Tarvox\\" + s + "\\Drom.exe\" command claude_hook"};
}

Json claudeSessionStartHook(std::string_view developmentEnvironment, std::string_view series) {
  Json hook = {{"type", "command"}, {"command", claudeSessionStartCommand(developmentEnvironment, series)}};
  if (auto args = claudeSessionStartArgs(series); !args.empty()) hook["args"] = args;
  return hook;
}

std::string RenderClaudeProjectLocalSettingsWithEnvironment(std::string_view developmentEnvironment,
                                                            std::string_view series, const EnvironmentMap& terminalEnv) {
  return RenderClaudeLocalSettings(claudeSessionStartHook(developmentEnvironment, series),
                                   vscode::ProcessEnvironment(terminalEnv).value_or(EnvironmentMap{}));
}

core::Result<std::string> MergeClaudeProjectLocalSettingsWithEnvironment(std::string_view existing,
                                                                         std::string_view developmentEnvironment,
                                                                         std::string_view series,
                                                                         const EnvironmentMap& terminalEnv) {
  return MergeClaudeLocalSettings(existing, claudeSessionStartHook(developmentEnvironment, series),
                                  vscode::ProcessEnvironment(terminalEnv).value_or(EnvironmentMap{}));
}

}  // namespace projects
