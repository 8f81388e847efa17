// Claude Code's settings through the switches: the official or another service's settings go to
// the platform and come back by their snapshot, by the sign-out's byte backup, or to the official
// source without a snapshot, as the switches merge them. Input: the user's settings text, then
// (after a NUL byte) the settings the user has by the time they switch back, then the platform's
// key and model, then bytes that each add an env entry that is not a text (a number, a yes/no, an
// object, a list, a number no binary value holds) to one of the two settings. Beside no crash:
// settings written are JSON that reads back as the same settings; only the managed env keys and
// the helpers ever change, so no key of the user's is lost or altered; a trip there and back
// puts back every managed key and helper the user had; and the source read from any of these
// settings is the one their address names, whatever the other entries hold.
#include "internal/merovant/claude.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

using OJ = nlohmann::ordered_json;
using merovant::ClaudeSettings;

constexpr const char* kPlatform = "https://ai.example.test";

bool IsPlatform(const std::string& address) { return core::EqualFold(address, kPlatform); }

// What is the user's: every top-level key but the helpers, and every env entry that is not a
// managed one (an env without such entries, or none at all, counts as none; the switches write
// the env in the order of its names, which loses nothing).
ClaudeSettings UsersPart(ClaudeSettings s) {
  for (const auto& helper : merovant::managedClaudeCodeHelpers()) s.erase(helper);
  std::map<std::string, OJ> sorted;
  if (auto it = s.find("env"); it != s.end() && it->second.is_object())
    for (auto e = it->second.begin(); e != it->second.end(); ++e)
      if (!merovant::isManagedClaudeCodeEnvKey(e.key())) sorted[e.key()] = e.value();
  s.erase("env");
  OJ env = OJ::object();
  for (auto& [k, v] : sorted) env[k] = std::move(v);
  if (!env.empty()) s["env"] = std::move(env);
  return s;
}

// What the switches own: the managed env entries and the helpers.
std::map<std::string, OJ> ManagedPart(const ClaudeSettings& s) {
  std::map<std::string, OJ> out;
  if (auto it = s.find("env"); it != s.end() && it->second.is_object())
    for (auto e = it->second.begin(); e != it->second.end(); ++e)
      if (merovant::isManagedClaudeCodeEnvKey(e.key())) out["env." + e.key()] = e.value();
  for (const auto& helper : merovant::managedClaudeCodeHelpers())
    if (auto it = s.find(helper); it != s.end()) out[helper] = it->second;
  return out;
}

std::string Show(const ClaudeSettings& s) { return merovant::claudeSettingsText(s); }

// Written, the settings read back as themselves.
void CheckWritten(const ClaudeSettings& s) {
  const std::string text = merovant::claudeSettingsText(s);
  auto back = merovant::parseClaudeSettings(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(*back == s, text);
}

std::string Mode(const ClaudeSettings& s) {
  auto env = merovant::claudeSettingsEnv(s);
  return env ? merovant::claudeSourceOfEnv(*env, IsPlatform) : "official";
}

// Whether the switches read the env at all: none, null, or an object (of any entries).
bool EnvReadable(const ClaudeSettings& s) {
  const auto it = s.find("env");
  return it == s.end() || it->second.is_null() || it->second.is_object();
}

// The source as Claude Code takes it: from the address when that is a text, whatever the env's other
// entries hold; no address (or one that is not a text) is the official source.
std::string NamedSource(const ClaudeSettings& s) {
  const auto it = s.find("env");
  if (it == s.end() || !it->second.is_object()) return "official";
  const auto base = it->second.find("ANTHROPIC_BASE_URL");
  if (base == it->second.end() || !base->is_string()) return "official";
  const std::string address = merovant::cleanClaudeBaseAddress(base->get<std::string>());
  if (address.empty()) return "official";
  return IsPlatform(address) ? "merovant" : "other";
}

void CheckSource(const ClaudeSettings& s) { FUZZ_CHECK(Mode(s) == NamedSource(s), Show(s)); }

// Entries that are not texts, as a user writes them into the env.
const std::vector<std::string>& OddNames() {
  static const std::vector<std::string> names = {"MAX_THINKING_TOKENS", "MY_FLAG", "ANTHROPIC_BASE_URL",
                                                 "ANTHROPIC_MODEL", "CLAUDE_CODE_MAX_CONTEXT_TOKENS", "MY_LIST"};
  return names;
}
const std::vector<OJ>& OddValues() {
  static const std::vector<OJ> values = [] {
    std::vector<OJ> v;
    for (const char* text : {"8000", "true", "false", "{\"a\": [1]}", "[1, \"x\"]", "1.5e999", "-0", "{}", "[]"})
      v.push_back(*core::ParseJSON<OJ>(text, {.keepNumberText = true}));
    return v;
  }();
  return values;
}

// Adds one entry that is not a text, chosen by `b`, to an env that is an object (or none yet).
void AddOddEntry(ClaudeSettings& s, uint8_t b) {
  OJ& env = s["env"];
  if (env.is_null()) env = OJ::object();
  if (!env.is_object()) return;
  env[OddNames()[b % OddNames().size()]] = OddValues()[(b / OddNames().size()) % OddValues().size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 4);
  auto user = merovant::parseClaudeSettings(parts[0]);
  if (!user) return 0;
  auto edited = merovant::parseClaudeSettings(parts[1]);
  for (size_t i = 0; i < parts[3].size() && i < 32; ++i)
    if (i % 2 == 0) AddOddEntry(*user, static_cast<uint8_t>(parts[3][i]));
    else if (edited) AddOddEntry(*edited, static_cast<uint8_t>(parts[3][i]));
  CheckWritten(*user);
  // A switch reads the env first and stops on one that is not an object; whatever an object holds
  // is read.
  FUZZ_CHECK(merovant::claudeSettingsEnv(*user).has_value() == EnvReadable(*user), Show(*user));
  if (!EnvReadable(*user)) return 0;
  CheckSource(*user);
  const std::string from = Mode(*user);
  if (from == "merovant") return 0;  // already there: nothing is left, nothing comes back

  // The key and the model come from the platform's JSON answers: texts of valid UTF-8.
  const std::string key = core::ReplaceInvalidUTF8(parts[2]);
  const merovant::EnvMap platformEnv = {{"ANTHROPIC_BASE_URL", kPlatform},
                                        {"ANTHROPIC_AUTH_TOKEN", key},
                                        {"ANTHROPIC_MODEL", core::ReplaceInvalidUTF8(key.substr(0, key.size() / 2))},
                                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  const ClaudeSettings on = merovant::claudeSettingsOnPlatform(*user, platformEnv);
  CheckWritten(on);
  // Never the official source while the file names the platform.
  FUZZ_CHECK(Mode(on) == "merovant", Show(on));
  FUZZ_CHECK(UsersPart(on) == UsersPart(*user), Show(*user) + " -> " + Show(on));
  for (const auto& helper : merovant::managedClaudeCodeHelpers()) FUZZ_CHECK(!on.count(helper), Show(on));

  // Back at once: by the snapshot taken on leaving, and (from the official source) by the backup.
  const ClaudeSettings back = merovant::claudeSettingsFromSnapshot(on, *user);
  CheckWritten(back);
  CheckSource(back);
  FUZZ_CHECK(UsersPart(back) == UsersPart(*user) && ManagedPart(back) == ManagedPart(*user), Show(*user) + " -> " + Show(back));
  FUZZ_CHECK(Mode(back) == from, Show(back));
  if (from == "official") {
    const ClaudeSettings signedOut = merovant::claudeSettingsFromBackup(on, *user);
    CheckWritten(signedOut);
    FUZZ_CHECK(Mode(signedOut) == "official", Show(signedOut));
    FUZZ_CHECK(UsersPart(signedOut) == UsersPart(*user) && ManagedPart(signedOut) == ManagedPart(*user),
               Show(*user) + " -> " + Show(signedOut));
  }
  // To the official source without a snapshot: only the managed part goes.
  const ClaudeSettings cleared = merovant::claudeSettingsWithoutManaged(on);
  CheckWritten(cleared);
  FUZZ_CHECK(Mode(cleared) == "official", Show(cleared));
  FUZZ_CHECK(UsersPart(cleared) == UsersPart(*user) && ManagedPart(cleared).empty(), Show(cleared));

  // Back after the user changed the settings on the platform: their changes stay, and the managed
  // part is the snapshot's (each of the backup's helpers only where they set none of it).
  if (!edited) return 0;
  FUZZ_CHECK(merovant::claudeSettingsEnv(*edited).has_value() == EnvReadable(*edited), Show(*edited));
  if (!EnvReadable(*edited)) return 0;
  CheckSource(*edited);
  const ClaudeSettings later = merovant::claudeSettingsFromSnapshot(*edited, *user);
  CheckWritten(later);
  CheckSource(later);
  FUZZ_CHECK(Mode(later) == from, Show(later));
  FUZZ_CHECK(UsersPart(later) == UsersPart(*edited) && ManagedPart(later) == ManagedPart(*user), Show(later));
  const ClaudeSettings laterOut = merovant::claudeSettingsFromBackup(*edited, *user);
  CheckWritten(laterOut);
  CheckSource(laterOut);
  FUZZ_CHECK(UsersPart(laterOut) == UsersPart(*edited), Show(laterOut));
  std::map<std::string, OJ> want = ManagedPart(*user);
  for (const auto& helper : merovant::managedClaudeCodeHelpers()) {
    want.erase(helper);
    if (auto h = edited->find(helper); h != edited->end()) want[helper] = h->second;
    else if (auto u = user->find(helper); u != user->end()) want[helper] = u->second;
  }
  FUZZ_CHECK(ManagedPart(laterOut) == want, Show(laterOut));
  return 0;
}
