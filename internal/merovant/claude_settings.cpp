// Claude Code's settings as texts, and what each switch changes in them. Pure code: no Windows
// headers; the files, snapshots and switch state are in claude.cpp.
#include <algorithm>

#include "internal/merovant/claude.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"

namespace merovant {
namespace {

using OJ = nlohmann::ordered_json;

// The managed env keys as `from` (an env object, or anything else for none) has them, absent ones
// removed; every other env entry stays as it is, whatever its value. The env is written in byte
// order of its names.
void TakeManagedEnv(ClaudeSettings& s, const OJ& from) {
  std::map<std::string, OJ> env;
  if (const auto it = s.find("env"); it != s.end() && it->second.is_object())
    for (auto e = it->second.begin(); e != it->second.end(); ++e)
      if (!isManagedClaudeCodeEnvKey(e.key())) env[e.key()] = e.value();
  if (from.is_object())
    for (auto e = from.begin(); e != from.end(); ++e)
      if (isManagedClaudeCodeEnvKey(e.key())) env[e.key()] = e.value();
  OJ j = OJ::object();
  for (auto& [k, v] : env) j[k] = std::move(v);
  s["env"] = std::move(j);
}

// Claude Code's files are read as JavaScript reads them and written back as they stood.
constexpr core::JSONReadOptions kClaudeFileReading = {.keepNumberText = true, .keepLoneSurrogates = true,
                                                      .keepDeepText = true};

const OJ& EnvObject(const ClaudeSettings& s) {
  static const OJ none;
  const auto it = s.find("env");
  return it == s.end() ? none : it->second;
}

}  // namespace

const std::vector<std::string>& managedClaudeCodeEnvKeys() {
  static const std::vector<std::string> keys = {
      "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
      "CLAUDE_CODE_ATTRIBUTION_HEADER", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
      "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "ANTHROPIC_DEFAULT_OPUS_MODEL",
      "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
      "CLAUDE_CODE_SUBAGENT_MODEL", "CLAUDE_CODE_API_KEY_HELPER_TTL_MS", "DISABLE_PROMPT_CACHING",
      "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_SKIP_BEDROCK_AUTH", "ANTHROPIC_BEDROCK_BASE_URL", "AWS_REGION",
      "AWS_BEARER_TOKEN_BEDROCK", "ANTHROPIC_SMALL_FAST_MODEL_AWS_REGION", "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_SKIP_VERTEX_AUTH", "ANTHROPIC_VERTEX_BASE_URL", "ANTHROPIC_VERTEX_PROJECT_ID", "CLOUD_ML_REGION",
      // Claude Code also takes these from the process's variables and from the env of its state
      // file, beneath the settings' env: the extra headers of a gateway (its key, often), and the
      // switches to a cloud provider's service, which would take Claude Code past the platform.
      "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS"};
  return keys;
}

const std::vector<std::string>& managedClaudeCodeHelpers() {
  // apiKeyHelper's output is sent as the key; customHeadersHelper's as headers of every request.
  static const std::vector<std::string> helpers = {"apiKeyHelper", "customHeadersHelper"};
  return helpers;
}

bool isManagedClaudeCodeEnvKey(const std::string& key) {
  const auto& keys = managedClaudeCodeEnvKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string claudeSettingsText(const ClaudeSettings& settings) {
  OJ j = OJ::object();
  for (const auto& [k, v] : settings) j[k] = v;  // the map gives the top level in byte order
  return core::DumpJSON(j, 2) + "\n";
}

claudeCodeSwitchState decodeClaudeCodeSwitchState(std::string_view text) {
  claudeCodeSwitchState st;
  try {
    const auto parsed = core::ParseJSON(text);
    if (!parsed) return st;
    const nlohmann::json& j = *parsed;
    claudeCodeSwitchState read;
    if (!j.is_object()) return st;
    if (j.contains("backupCaptured")) read.backupCaptured = j.at("backupCaptured").get<bool>();
    if (j.contains("hadSettings")) read.hadSettings = j.at("hadSettings").get<bool>();
    if (j.contains("lastMerovantClaudeModel")) read.lastMerovantClaudeModel = j.at("lastMerovantClaudeModel").get<std::string>();
    // Absent from the files of earlier versions: the sign-out then decides as they did.
    if (j.contains("sourceBeforePlatform")) read.sourceBeforePlatform = j.at("sourceBeforePlatform").get<std::string>();
    if (j.contains("createdClaudeCodeState")) read.createdClaudeCodeState = j.at("createdClaudeCodeState").get<bool>();
    return read;
  } catch (const std::exception&) {
    return st;  // a file that does not parse reads as all false and empty
  }
}

std::string claudeCodeSwitchStateText(const claudeCodeSwitchState& state) {
  OJ j = OJ::object();
  j["backupCaptured"] = state.backupCaptured;
  j["hadSettings"] = state.hadSettings;
  if (!state.lastMerovantClaudeModel.empty()) j["lastMerovantClaudeModel"] = state.lastMerovantClaudeModel;
  if (!state.sourceBeforePlatform.empty()) j["sourceBeforePlatform"] = state.sourceBeforePlatform;
  if (state.createdClaudeCodeState) j["createdClaudeCodeState"] = true;
  return core::DumpJSON(j, 2) + "\n";
}

core::Result<ClaudeSettings> parseClaudeSettings(std::string_view text) {
  // Claude Code's own file, written back after a change: read as Claude Code reads it (an escape of
  // an unpaired surrogate is a text like any other, nesting as deep as it goes), and what the
  // program does not change written back as it stood (numbers, those escapes, deep members).
  auto parsed = core::ParseJSON<OJ>(core::ReplaceInvalidUTF8(text), kClaudeFileReading);
  if (!parsed) return core::Fail(parsed.error());
  const OJ& j = *parsed;
  ClaudeSettings s;
  if (j.is_null()) return s;
  if (!j.is_object()) return core::Fail(core::NewError("the settings are not a JSON object"));
  for (auto it = j.begin(); it != j.end(); ++it) s[it.key()] = it.value();
  return s;
}

core::Result<EnvMap> claudeSettingsEnv(const ClaudeSettings& s, bool* present) {
  EnvMap env;
  const auto it = s.find("env");
  if (present) *present = it != s.end();
  if (it == s.end() || it->second.is_null()) return env;
  if (!it->second.is_object()) return core::Fail(core::NewError("env is not an object"));
  // A number, a yes/no or a list the user put beside the texts ("MAX_THINKING_TOKENS": 8000) is
  // theirs and names no service: it is left out here, and the merges keep it as it stands. Failing
  // the whole env on it would read settings on the platform as the official source.
  for (auto e = it->second.begin(); e != it->second.end(); ++e) {
    if (e->is_null()) env[e.key()] = "";
    else if (e->is_string()) env[e.key()] = e->get<std::string>();
  }
  return env;
}

std::string cleanClaudeBaseAddress(const std::string& address) {
  std::string a = core::TrimSpace(address);
  while (!a.empty() && a.back() == '/') a.pop_back();
  return a;
}

std::string claudeSourceOfEnv(const EnvMap& env, const std::function<bool(const std::string&)>& isPlatformAddress) {
  const auto it = env.find("ANTHROPIC_BASE_URL");
  const std::string base = cleanClaudeBaseAddress(it == env.end() ? "" : it->second);
  if (base.empty()) return "official";
  return isPlatformAddress(base) ? "merovant" : "other";
}

ClaudeSettings claudeSettingsOnPlatform(ClaudeSettings s, const EnvMap& platformEnv) {
  OJ from = OJ::object();
  for (const auto& [k, v] : platformEnv) from[k] = v;
  TakeManagedEnv(s, from);
  for (const auto& helper : managedClaudeCodeHelpers()) s.erase(helper);
  return s;
}

ClaudeSettings claudeSettingsWithoutManaged(ClaudeSettings s) {
  TakeManagedEnv(s, OJ());
  for (const auto& helper : managedClaudeCodeHelpers()) s.erase(helper);
  return s;
}

ClaudeSettings claudeSettingsFromSnapshot(ClaudeSettings current, const ClaudeSettings& snapshot) {
  TakeManagedEnv(current, EnvObject(snapshot));
  for (const auto& name : managedClaudeCodeHelpers()) {
    if (const auto helper = snapshot.find(name); helper != snapshot.end()) current[name] = helper->second;
    else current.erase(name);
  }
  return current;
}

ClaudeSettings claudeSettingsFromBackup(ClaudeSettings current, const ClaudeSettings& backup) {
  TakeManagedEnv(current, EnvObject(backup));
  for (const auto& name : managedClaudeCodeHelpers())
    if (const auto helper = backup.find(name); helper != backup.end() && !current.count(name)) current[name] = helper->second;
  return current;
}

std::string claudeCodeKeyTail(std::string_view key) {
  return std::string(key.size() > 20 ? key.substr(key.size() - 20) : key);
}

core::Result<std::optional<std::string>> claudeCodeStateWithKeyApproval(std::string_view text, const std::string& approve,
                                                                        const std::vector<std::string>& withdraw) {
  OJ state = OJ::object();
  if (!core::IsBlank(text)) {
    auto parsed = core::ParseJSON<OJ>(core::ReplaceInvalidUTF8(text), kClaudeFileReading);
    if (!parsed) return core::Fail(parsed.error());
    if (!parsed->is_object()) return core::Fail(core::NewError("the state is not a JSON object"));
    state = std::move(*parsed);
  }
  const std::string tail = approve.empty() ? "" : claudeCodeKeyTail(approve);
  std::vector<std::string> gone;
  for (const auto& key : withdraw)
    if (!key.empty() && claudeCodeKeyTail(key) != tail) gone.push_back(claudeCodeKeyTail(key));
  // Claude Code counts a key approved only by its tail in the list "approved" of an object here,
  // and when the user approves one it replaces whatever else stands there (a member that is no
  // object, an "approved" that is no list); the approval does the same. Taking approvals back
  // changes nothing but the texts of such a list.
  const auto it = state.find("customApiKeyResponses");
  const bool usable = it != state.end() && it->is_object();
  if (!usable && tail.empty()) return std::optional<std::string>();
  OJ responses = usable ? *it : OJ::object();
  if (!tail.empty()) {
    if (const auto a = responses.find("approved"); a == responses.end() || !a->is_array()) responses["approved"] = OJ::array();
    if (!responses.contains("rejected")) responses["rejected"] = OJ::array();
  }
  // Taken after every insertion: the object's members move as it grows.
  const auto list = [&](const char* name) -> OJ* {
    const auto l = responses.find(name);
    return l != responses.end() && l->is_array() ? &*l : nullptr;
  };
  OJ* approved = list("approved");
  OJ* rejected = list("rejected");
  bool changed = false;
  const auto without = [&](OJ* l, const std::string& value) {
    if (l == nullptr) return;
    for (auto e = l->begin(); e != l->end();)
      if (e->is_string() && e->get<std::string>() == value) {
        e = l->erase(e);
        changed = true;
      } else {
        ++e;
      }
  };
  for (const auto& g : gone) without(approved, g);
  if (!tail.empty()) {
    without(rejected, tail);
    bool present = false;
    if (approved != nullptr)
      for (const auto& e : *approved) present = present || (e.is_string() && e.get<std::string>() == tail);
    if (approved != nullptr && !present) {
      approved->push_back(tail);
      changed = true;
    }
  }
  if (!changed) return std::optional<std::string>();
  bool onlyEmptyLists = true;
  for (auto m = responses.begin(); m != responses.end(); ++m)
    onlyEmptyLists = onlyEmptyLists && (m.key() == "approved" || m.key() == "rejected") && m->is_array() && m->empty();
  if (onlyEmptyLists) state.erase("customApiKeyResponses");
  else state["customApiKeyResponses"] = std::move(responses);
  // As Claude Code writes it: two blanks, and a final line feed only when the file had one.
  std::string out = core::DumpJSON(state, 2);
  if (!text.empty() && text.back() == '\n') out += '\n';
  return std::optional<std::string>(std::move(out));
}

}  // namespace merovant
