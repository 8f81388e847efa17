// The settings file's text: the merge of the program's keys into what the user wrote and the form
// it is written in. Pure code: the hook and the cleaned environment are made beside it
// (claude_settings.cpp), where the chip tool's path and this process's PATH are looked up.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/projects/claude_settings.h"

namespace projects {
namespace {

using Json = nlohmann::json;

constexpr const char* kServer = "tarvox";
constexpr const char* kTool = "mcp__tarvox__tarvox_command";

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

Json ProductGroup(const Json& hook) { return Json{{"hooks", Json::array({hook})}}; }

}  // namespace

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

void setClaudeEnvironment(Json& settings, const EnvironmentMap& env) {
  if (env.empty()) return;
  Json& target = settings["env"];
  if (!target.is_object()) target = Json::object();
  for (const auto& [name, value] : env) target[name] = value;
}

std::string RenderClaudeLocalSettings(const Json& hook, const EnvironmentMap& env) {
  Json settings = {{"enabledMcpjsonServers", Json::array({kServer})},
                   {"permissions", {{"allow", Json::array({kTool})}}},
                   {"hooks", {{"SessionStart", Json::array({ProductGroup(hook)})}}}};
  setClaudeEnvironment(settings, env);
  return Encode(settings);
}

core::Result<std::string> MergeClaudeLocalSettings(std::string_view existing, const Json& hook,
                                                   const EnvironmentMap& env) {
  // 1.
  if (core::IsBlank(existing)) return RenderClaudeLocalSettings(hook, env);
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
  sessionStart.push_back(ProductGroup(hook));
  hooks["SessionStart"] = std::move(sessionStart);
  // 6-7.
  setClaudeEnvironment(settings, env);
  return Encode(settings);
}

}  // namespace projects
