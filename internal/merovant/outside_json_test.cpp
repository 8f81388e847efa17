// JSON the AI account service reads from outside: texts nested to the reading limit and one level
// past it (no crash, the reader's usual outcome, no file rewritten or moved aside), and numbers in
// Claude Code's settings that the parser cannot hold.
#include <gtest/gtest.h>

#include "internal/merovant/claude.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/osutil/osutil.h"
#include "tests/support/testutil.h"

namespace {

using merovant::AccountState;

// A document `depth` levels deep: an object whose member "deep" holds nested arrays.
std::string Deep(const std::string& before, int depth) {
  const size_t arrays = static_cast<size_t>(depth - 1);
  return "{" + before + "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

std::vector<std::string> ClaudeDirEntries() {
  std::vector<std::string> out;
  if (auto entries = core::ReadDir(merovant::claudeCodeDir()))
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

struct Signed : merovanttest::Sandbox {
  Signed() {
    StoreToken();
    platform.Account().SetGroups({{{"id", 7}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}}});
    platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
    platform.Keys().SetModels({"deepseek-chat"});
    EXPECT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), merovant::FetchedState()));
  }
};

// Claude Code reads settings nested deeper than our trees go: the switches, the warm-up and the
// sign-out work on them all the same, keeping the part past the limit as it stood, and the file
// is never moved aside.
TEST(DeepInput, ClaudeCodeSettingsAtAndPastTheLimitAreUsedAndTheDeepPartKept) {
  for (const int depth : {core::kMaxNestingDepth, core::kMaxNestingDepth + 1, core::kMaxNestingDepth + 600}) {
    SCOPED_TRACE(depth);
    Signed s;
    const std::string text = Deep(R"("env":{"MY_VAR":"1"},)", depth);
    // The deep member as the program reads Claude Code's files: past the limit, its text.
    const auto deepOf = [](const std::string& settings) {
      auto parsed = merovant::parseClaudeSettings(settings);
      EXPECT_TRUE(parsed.has_value());
      return parsed ? parsed->at("deep") : nlohmann::ordered_json();
    };
    const nlohmann::ordered_json deep = deepOf(text);
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), text);

    // What the pages ask at start.
    const AccountState state = s.svc->GetAIAccountState();
    EXPECT_EQ(state.ClaudeMode, "official");
    EXPECT_EQ(testutil::ReadTextFile(merovant::claudeCodeSettingsPath()), text);

    const AccountState switched = s.svc->SwitchClaudeCodeProviderWithModel("merovant", "");
    ASSERT_EQ(switched.Status, "ready") << switched.Error;
    EXPECT_EQ(switched.ClaudeMode, "merovant");
    std::string written = testutil::ReadTextFile(merovant::claudeCodeSettingsPath());
    EXPECT_EQ(deepOf(written), deep) << "the deep member as it stood";
    EXPECT_NE(written.find("\"MY_VAR\": \"1\""), std::string::npos);
    ASSERT_TRUE(s.svc->reconcileClaudeModelContextLimit({{"deepseek-chat", 1000}}));
    written = testutil::ReadTextFile(merovant::claudeCodeSettingsPath());
    EXPECT_NE(written.find("\"CLAUDE_CODE_MAX_CONTEXT_TOKENS\": \"1000\""), std::string::npos);

    // The sign-out takes the platform away from them.
    const AccountState out = s.svc->LogoutMerovantAI();
    EXPECT_EQ(out.Status, "logged-out") << out.Error;
    EXPECT_EQ(out.ClaudeMode, "official");
    written = testutil::ReadTextFile(merovant::claudeCodeSettingsPath());
    EXPECT_EQ(written.find("ANTHROPIC"), std::string::npos) << written.substr(0, 400);
    EXPECT_EQ(deepOf(written), deep);
    EXPECT_EQ(ClaudeDirEntries(), std::vector<std::string>{"settings.json"});  // nothing moved aside
  }
}

TEST(ClaudeCodeSettings, NumbersKeepTheirTextAndTheFileIsNeverMovedAside) {
  const char* numbers[] = {"1.5e999", "-1e999", "12345678901234567890123", "-0", "1.0", "1e2", "7", "0.5"};
  std::string list;
  for (const char* n : numbers) list += std::string(list.empty() ? "" : ",") + n;
  Signed s;
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), std::string(R"({"x":1.5e999,"y":[)") + list + "]}");
  for (const char* provider : {"merovant", "official"}) {
    SCOPED_TRACE(provider);
    const AccountState switched = s.svc->SwitchClaudeCodeProviderWithModel(provider, "");
    ASSERT_EQ(switched.Status, "ready") << switched.Error;
    const std::string after = testutil::ReadTextFile(merovant::claudeCodeSettingsPath());
    EXPECT_NE(after.find("\"x\": 1.5e999,\n"), std::string::npos) << after;
    std::string items;
    for (const char* n : numbers) items += std::string(items.empty() ? "" : ",\n") + "    " + n;
    EXPECT_NE(after.find("\"y\": [\n" + items + "\n  ]"), std::string::npos) << after;
    for (const auto& name : ClaudeDirEntries()) EXPECT_NE(name.rfind("settings.invalid-", 0), 0u) << name;
  }
}

TEST(DeepInput, AccountStateFileAndPlatformAnswers) {
  for (const int depth : {core::kMaxNestingDepth, core::kMaxNestingDepth + 1}) {
    const bool readable = depth <= core::kMaxNestingDepth;
    SCOPED_TRACE(depth);
    Signed s;
    {
      SCOPED_TRACE("the account state file: past the limit it reads as the default state");
      const std::string text = Deep(R"("status":"ready","loggedIn":true,"message":"from the file",)", depth);
      testutil::WriteTextFile(merovant::aiAccountStatePath(), text);
      const AccountState read = merovant::ReadAccountState(merovant::aiAccountStatePath());
      EXPECT_EQ(read.Message, readable ? "from the file" : merovant::LoggedOutDefaultState().Message);
      EXPECT_EQ(read.LoggedIn, readable);
    }
    {
      SCOPED_TRACE("the profile answer: past the limit an error for the answer");
      s.platform.Override("GET", "/api/v1/user/profile",
                          fakes::AIAnswer{200, Deep(R"("code":0,"message":"ok","data":{"id":1},)", depth)});
      auto profile = s.Client().Profile(s.token);
      EXPECT_EQ(profile.has_value(), readable);
      if (!readable) {
        EXPECT_EQ(profile.error().Text(), "解析 Calverion AI 响应失败：invalid JSON");
      }
      s.platform.ClearHooks();
    }
  }
}

}  // namespace
