// Claude Code's settings through the switches: the official or another service's settings go to
// the platform and come back by their snapshot, by the sign-out's byte backup, or to the official
// source without a snapshot, as the switches merge them. Input: the user's settings text, then
// (after a NUL byte) the settings the user has by the time they switch back, then the platform's
// key and model. Beside no crash: settings written are JSON that reads back as the same settings;
// only the managed env keys and the key helper ever change, so no key of the user's is lost or
// altered; and a trip there and back puts back every managed key and helper the user had.
#include "internal/merovant/claude.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

using OJ = nlohmann::ordered_json;
using merovant::ClaudeSettings;

constexpr const char* kPlatform = "https://ai.example.test";

bool IsPlatform(const std::string& address) { return core::EqualFold(address, kPlatform); }

// What is the user's: every top-level key but the key helper, and every env entry that is not a
// managed one (an env without such entries, or none at all, counts as none; the switches write
// the env in the order of its names, which loses nothing).
ClaudeSettings UsersPart(ClaudeSettings s) {
  s.erase("apiKeyHelper");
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

// What the switches own: the managed env entries and the key helper.
std::map<std::string, OJ> ManagedPart(const ClaudeSettings& s) {
  std::map<std::string, OJ> out;
  if (auto it = s.find("env"); it != s.end() && it->second.is_object())
    for (auto e = it->second.begin(); e != it->second.end(); ++e)
      if (merovant::isManagedClaudeCodeEnvKey(e.key())) out["env." + e.key()] = e.value();
  if (auto it = s.find("apiKeyHelper"); it != s.end()) out["apiKeyHelper"] = it->second;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  auto user = merovant::parseClaudeSettings(parts[0]);
  if (!user) return 0;
  CheckWritten(*user);
  // A switch reads the env first and stops on one that is not an object of texts.
  if (!merovant::claudeSettingsEnv(*user)) return 0;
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
  FUZZ_CHECK(Mode(on) == "merovant", Show(on));
  FUZZ_CHECK(UsersPart(on) == UsersPart(*user), Show(*user) + " -> " + Show(on));
  FUZZ_CHECK(!on.count("apiKeyHelper"), Show(on));

  // Back at once: by the snapshot taken on leaving, and (from the official source) by the backup.
  const ClaudeSettings back = merovant::claudeSettingsFromSnapshot(on, *user);
  CheckWritten(back);
  FUZZ_CHECK(UsersPart(back) == UsersPart(*user) && ManagedPart(back) == ManagedPart(*user), Show(*user) + " -> " + Show(back));
  FUZZ_CHECK(Mode(back) == from, Show(back));
  if (from == "official") {
    const ClaudeSettings signedOut = merovant::claudeSettingsFromBackup(on, *user);
    CheckWritten(signedOut);
    FUZZ_CHECK(UsersPart(signedOut) == UsersPart(*user) && ManagedPart(signedOut) == ManagedPart(*user),
               Show(*user) + " -> " + Show(signedOut));
  }
  // To the official source without a snapshot: only the managed part goes.
  const ClaudeSettings cleared = merovant::claudeSettingsWithoutManaged(on);
  CheckWritten(cleared);
  FUZZ_CHECK(UsersPart(cleared) == UsersPart(*user) && ManagedPart(cleared).empty(), Show(cleared));

  // Back after the user changed the settings on the platform: their changes stay, and the managed
  // part is the snapshot's (the backup's helper only where they set none).
  auto edited = merovant::parseClaudeSettings(parts[1]);
  if (!edited || !merovant::claudeSettingsEnv(*edited)) return 0;
  const ClaudeSettings later = merovant::claudeSettingsFromSnapshot(*edited, *user);
  CheckWritten(later);
  FUZZ_CHECK(UsersPart(later) == UsersPart(*edited) && ManagedPart(later) == ManagedPart(*user), Show(later));
  const ClaudeSettings laterOut = merovant::claudeSettingsFromBackup(*edited, *user);
  CheckWritten(laterOut);
  FUZZ_CHECK(UsersPart(laterOut) == UsersPart(*edited), Show(laterOut));
  std::map<std::string, OJ> want = ManagedPart(*user);
  want.erase("apiKeyHelper");
  if (auto h = edited->find("apiKeyHelper"); h != edited->end()) want["apiKeyHelper"] = h->second;
  else if (auto u = user->find("apiKeyHelper"); u != user->end()) want["apiKeyHelper"] = u->second;
  FUZZ_CHECK(ManagedPart(laterOut) == want, Show(laterOut));
  return 0;
}
