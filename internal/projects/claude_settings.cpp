#include "internal/projects/claude_settings.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "internal/vscode/profile_settings.h"

namespace projects {
namespace {

using Json = nlohmann::json;

constexpr const char* kServer = "tarvox";
constexpr const char* kTool = "mcp__tarvox__tarvox_command";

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

// Sorted keys (the value type keeps them so), two blanks, final line feed, and "<", ">", "&"
// escaped. Those three bytes occur in the dump only inside strings, so a pass over the text is
// enough.
std::string Encode(const Json& settings) {
  const std::string text = core::DumpJSON(settings, 2);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out + "\n";
}

Json ProductGroup(std::string_view developmentEnvironment, std::string_view series) {
  return Json{{"hooks", Json::array({claudeSessionStartHook(developmentEnvironment, series)})}};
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

Json mergeStringList(const Json& old, std::string_view item) {
  Json out = Json::array();
  std::vector<std::string> kept;
  const auto add = [&](std::string text) {
    if (text.empty() || std::find(kept.begin(), kept.end(), text) != kept.end()) return;
    kept.push_back(text);
    out.push_back(std::move(text));
  };
  if (old.is_array())
    for (const Json& e : old)
      if (e.is_string()) add(core::TrimSpace(e.get<std::string>()));
  add(core::TrimSpace(item));
  return out;
}

bool isQuillmereClaudeHook(const Json& hook) {
  if (!hook.is_object()) return false;
  std::string text;
  if (auto c = hook.find("command"); c != hook.end() && c->is_string()) text += c->get<std::string>();
  if (auto a = hook.find("args"); a != hook.end() && a->is_array())
    for (const Json& e : *a)
      if (e.is_string()) text += e.get<std::string>();
  text = core::ToLower(text);
  for (const char* marker :
       {"quillmere", "tarvox", "drom.exe", "claude_hook", "claude_hooks", "mcp_desc", "quillmere-context.md"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

bool isQuillmereClaudeHookGroup(const Json& group) {
  if (!group.is_object()) return false;
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const Json& h : *hooks)
    if (isQuillmereClaudeHook(h)) return true;
  return false;
}

Json filterClaudeSessionStartHooks(const Json& sessionStart) {
  Json out = Json::array();
  if (!sessionStart.is_array()) return out;
  for (const Json& group : sessionStart)
    if (!isQuillmereClaudeHookGroup(group)) out.push_back(group);
  return out;
}

void mergeClaudeEnvironment(Json& settings, const EnvironmentMap& terminalEnv) {
  const auto env = vscode::ProcessEnvironment(terminalEnv);
  if (!env || env->empty()) return;
  Json& target = settings["env"];
  if (!target.is_object()) target = Json::object();
  for (const auto& [name, value] : *env) target[name] = value;
}

std::string RenderClaudeProjectLocalSettingsWithEnvironment(std::string_view developmentEnvironment,
                                                            std::string_view series, const EnvironmentMap& terminalEnv) {
  Json settings = {{"enabledMcpjsonServers", Json::array({kServer})},
                   {"permissions", {{"allow", Json::array({kTool})}}},
                   {"hooks", {{"SessionStart", Json::array({ProductGroup(developmentEnvironment, series)})}}}};
  mergeClaudeEnvironment(settings, terminalEnv);
  return Encode(settings);
}

core::Result<std::string> MergeClaudeProjectLocalSettingsWithEnvironment(std::string_view existing,
                                                                         std::string_view developmentEnvironment,
                                                                         std::string_view series,
                                                                         const EnvironmentMap& terminalEnv) {
  // 1.
  if (core::IsBlank(existing))
    return RenderClaudeProjectLocalSettingsWithEnvironment(developmentEnvironment, series, terminalEnv);
  // 2. A file that is no object is never overwritten. Bytes that are not UTF-8 (a value another
  // tool wrote in a local code page) are read as replacement characters, not as a broken file.
  // Numbers are kept as the file wrote them.
  core::JSONReadOptions options;
  options.keepNumberText = true;
  auto parsed = core::ParseJSON<Json>(core::ReplaceInvalidUTF8(existing), options);
  if (!parsed) return core::Fail(core::Wrapf(parsed.error(), "Claude Code settings.local.json 格式无效：{}"));
  Json settings = std::move(*parsed);
  if (settings.is_null()) settings = Json::object();
  if (!settings.is_object())
    return core::Fail(core::Wrapf(core::NewError("not a JSON object"), "Claude Code settings.local.json 格式无效：{}"));
  // 3.
  settings["enabledMcpjsonServers"] = mergeStringList(settings["enabledMcpjsonServers"], kServer);
  // 4.
  Json& permissions = settings["permissions"];
  if (!permissions.is_object()) permissions = Json::object();
  permissions["allow"] = mergeStringList(permissions["allow"], kTool);
  // 5.
  Json& hooks = settings["hooks"];
  if (!hooks.is_object()) hooks = Json::object();
  Json sessionStart = filterClaudeSessionStartHooks(hooks["SessionStart"]);
  sessionStart.push_back(ProductGroup(developmentEnvironment, series));
  hooks["SessionStart"] = std::move(sessionStart);
  // 6-7.
  mergeClaudeEnvironment(settings, terminalEnv);
  return Encode(settings);
}

}  // namespace projects
