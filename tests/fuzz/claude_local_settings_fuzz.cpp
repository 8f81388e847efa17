// A project's Claude Code settings (.claude\settings.local.json) merged with the program's keys.
// Input: the file's bytes, then (after a NUL byte) a byte that picks one of the hook's three forms,
// then lines "NAME=VALUE" of the cleaned environment. Beside no crash: a merge fails only for
// content that is no JSON object (nor blank or null); what it writes is the written form (no "<",
// ">" or "&" byte, one final line feed) of a JSON object in which every key of the user's stands
// as it stood, at the top and inside permissions, hooks and env, except the one list entry, hook
// group and variables of the program's; the two lists hold the user's texts, trimmed, once each,
// in their order, then the program's entry; SessionStart holds the user's groups that are not the
// program's, in their order, then the program's group alone; and merging the result again gives
// the same bytes.
#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/projects/claude_settings.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Json = nlohmann::json;

Json Read(std::string_view text) {
  core::JSONReadOptions options;
  options.keepNumberText = true;
  auto parsed = core::ParseJSON<Json>(text, options);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

// The forms the program writes: the chip tool itself, cmd.exe with its path through
// %LOCALAPPDATA%, and the note for a project without a usable series.
Json Hook(std::string_view pick) {
  switch (pick.empty() ? 0 : static_cast<unsigned char>(pick[0]) % 3) {
    case 0:
      return {{"type", "command"},
              {"command", "C:\\Users\\u\\AppData\\Local\\Quillmere\\Tarvox\\R90x\\Drom.exe"},
              {"args", {"command", "claude_hook"}}};
    case 1:
      return {{"type", "command"},
              {"command", "cmd.exe"},
              {"args", {"/d", "/s", "/c", "\"%LOCALAPPDATA%\\Quillmere\\Tarvox\\R90x\\Drom.exe\" command claude_hook"}}};
    default:
      return {{"type", "command"},
              {"command", "cmd.exe /d /c echo # Quillmere MCU 工程& echo.& echo 本工程选择的代码生成开发环境：vscode_gcc& "
                          "echo **必须通过 `tarvox` MCP 修改 Drom(Tarvox) 配置**"}};
  }
}

// As the program cleans it: names and values trimmed, blank ones dropped; UTF-8, as the system's
// UTF-16 texts are made.
projects::EnvironmentMap Environment(std::string_view lines) {
  projects::EnvironmentMap env;
  for (const std::string& line : core::Split(core::ReplaceInvalidUTF8(lines), "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = core::TrimSpace(line.substr(0, eq)), value = core::TrimSpace(line.substr(eq + 1));
    if (!name.empty() && !value.empty()) env[name] = value;
  }
  return env;
}

// Every key of `user` (when an object) other than those named stands in `out` as it stood.
void CheckKept(const Json& user, const Json& out, std::initializer_list<std::string_view> replaced, const char* where) {
  if (!user.is_object()) return;
  for (const auto& [key, value] : user.items()) {
    if (std::find(replaced.begin(), replaced.end(), key) != replaced.end()) continue;
    FUZZ_CHECK(out.contains(key) && out[key] == value, std::string(where) + ": " + key);
  }
}

// Keys of `out` come from `user` or are among those named.
void CheckNoOthers(const Json& user, const Json& out, std::initializer_list<std::string_view> added, const char* where) {
  for (const auto& [key, value] : out.items()) {
    const bool ours = std::find(added.begin(), added.end(), key) != added.end();
    FUZZ_CHECK(ours || (user.is_object() && user.contains(key)), std::string(where) + ": " + key);
  }
}

// The user's text elements trimmed, blank ones and repeats left out, in their order; then the
// program's entry unless it was there.
void CheckList(const Json& user, const Json& out, const std::string& item, const char* where) {
  std::vector<std::string> want;
  if (user.is_array())
    for (const Json& e : user)
      if (e.is_string())
        if (std::string t = core::TrimSpace(e.get<std::string>());
            !t.empty() && std::find(want.begin(), want.end(), t) == want.end())
          want.push_back(t);
  if (std::find(want.begin(), want.end(), item) == want.end()) want.push_back(item);
  FUZZ_CHECK(out == Json(want), std::string(where) + ": " + out.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Parts(fuzz::Text(data, size), 3);
  const std::string& existing = parts[0];
  const Json hook = Hook(parts[1]);
  const Json group = {{"hooks", Json::array({hook})}};
  FUZZ_CHECK(projects::isQuillmereClaudeHookGroup(group), hook.dump());
  const projects::EnvironmentMap env = Environment(parts[2]);

  auto merged = projects::MergeClaudeLocalSettings(existing, hook, env);
  Json user = core::IsBlank(existing) ? Json() : Read(core::ReplaceInvalidUTF8(existing));
  if (user.is_null()) user = Json::object();
  FUZZ_CHECK(merged.has_value() == user.is_object(), existing.substr(0, 200));
  if (!merged) {
    FUZZ_CHECK(core::HasPrefix(merged.error().text, "Claude Code settings.local.json 格式无效："), merged.error().text);
    return 0;
  }
  const std::string& text = *merged;
  FUZZ_CHECK(!text.empty() && text.back() == '\n' && text.find_first_of("<>&") == std::string::npos, text.substr(0, 200));
  Json out = Read(text);
  FUZZ_CHECK(out.is_object(), text.substr(0, 200));

  const auto top = {std::string_view("enabledMcpjsonServers"), std::string_view("permissions"),
                    std::string_view("hooks"), std::string_view("env")};
  CheckKept(user, out, top, "top");
  CheckNoOthers(user, out, top, "top");
  CheckList(user.value("enabledMcpjsonServers", Json()), out["enabledMcpjsonServers"], "tarvox", "servers");

  const Json userPermissions = user.value("permissions", Json());
  FUZZ_CHECK(out["permissions"].is_object(), text.substr(0, 200));
  CheckKept(userPermissions, out["permissions"], {"allow"}, "permissions");
  CheckNoOthers(userPermissions, out["permissions"], {"allow"}, "permissions");
  CheckList(userPermissions.is_object() ? userPermissions.value("allow", Json()) : Json(), out["permissions"]["allow"],
            "mcp__tarvox__tarvox_command", "allow");

  const Json userHooks = user.value("hooks", Json());
  FUZZ_CHECK(out["hooks"].is_object(), text.substr(0, 200));
  CheckKept(userHooks, out["hooks"], {"SessionStart"}, "hooks");
  CheckNoOthers(userHooks, out["hooks"], {"SessionStart"}, "hooks");
  Json wantStart = Json::array();
  if (userHooks.is_object())
    if (const Json userStart = userHooks.value("SessionStart", Json()); userStart.is_array())
      for (const Json& g : userStart)
        if (!projects::isQuillmereClaudeHookGroup(g)) wantStart.push_back(g);
  wantStart.push_back(group);
  FUZZ_CHECK(out["hooks"]["SessionStart"] == wantStart, out["hooks"]["SessionStart"].dump().substr(0, 400));

  if (env.empty()) {
    FUZZ_CHECK(out.contains("env") == user.contains("env") && (!user.contains("env") || out["env"] == user["env"]),
               "env without variables");
  } else {
    const Json userEnv = user.value("env", Json());
    const Json& outEnv = out["env"];
    FUZZ_CHECK(outEnv.is_object(), outEnv.dump());
    for (const auto& [name, value] : env) FUZZ_CHECK(outEnv.contains(name) && outEnv[name] == value, name);
    if (userEnv.is_object())
      for (const auto& [name, value] : userEnv.items())
        if (!env.count(name)) FUZZ_CHECK(outEnv.contains(name) && outEnv[name] == value, name);
    for (const auto& [name, value] : outEnv.items())
      FUZZ_CHECK(env.count(name) || (userEnv.is_object() && userEnv.contains(name)), name);
  }

  auto again = projects::MergeClaudeLocalSettings(text, hook, env);
  FUZZ_CHECK(again && *again == text, again ? again->substr(0, 200) : again.error().text);
  return 0;
}
