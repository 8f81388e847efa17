#include "internal/merovant/claude.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

using nlohmann::json;
using merovant::AccountState;

std::string Read(const std::string& path) { return testutil::ReadTextFile(path); }
// As the program reads Claude Code's file: a number no binary value gives back (1.5e999), an
// unpaired surrogate escape and a member nested past the limit keep their text.
json J(const std::string& text) {
  return core::ParseJSON<json>(text, {.keepNumberText = true, .keepLoneSurrogates = true, .keepDeepText = true}).value();
}
json Settings() { return J(Read(merovant::claudeCodeSettingsPath())); }

std::vector<std::string> InvalidCopies() {
  std::vector<std::string> out;
  auto entries = core::ReadDir(merovant::claudeCodeDir());
  if (entries)
    for (const auto& e : *entries)
      if (e.name.rfind("settings.invalid-", 0) == 0) out.push_back(e.name);
  return out;
}

const char kOtherSettings[] = R"J({
  "permissions": {"allow": ["Bash(ls)"], "deny": []},
  "env": {"ANTHROPIC_BASE_URL": "https://proxy.example/", "ANTHROPIC_AUTH_TOKEN": "other-token", "MY_VAR": "1"},
  "apiKeyHelper": "helper.cmd"
}
)J";

// A signed-in user whose platform offers three models and holds the managed key.
struct Claude : merovanttest::Sandbox {
  std::string secret;
  Claude() {
    StoreToken();
    platform.Account().SetGroups({{{"id", 7}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}}});
    secret = platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}})["key"];
    platform.Keys().SetModels({"b-model", "deepseek-chat", "a-model"});
    AccountState signedIn = merovant::FetchedState();
    EXPECT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), signedIn));
  }
  AccountState Switch(const std::string& provider, const std::string& model = "") {
    return svc->SwitchClaudeCodeProviderWithModel(provider, model);
  }
};

TEST(ClaudeCode, ModelChoice) {
  struct Case {
    std::vector<std::string> ids;
    std::string requested, last, chosen;
  } cases[] = {
      {{"a-model", "b-model", "deepseek-chat"}, "", "", "deepseek-chat"},
      {{"a-model", "b-model"}, "", "", "a-model"},
      {{"a-model", "b-model"}, "A-MODEL", "", "a-model"},  // case counts: falls through
      {{"a-model", "b-model"}, "gone", "b-model", "b-model"},
      {{"a-model", "b-model"}, " b-model ", "a-model", "b-model"},
      {{"only"}, "", "", "only"},
      {{}, "x", "y", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merovant::selectMerovantClaudeModel(c.ids, c.requested, c.last), c.chosen) << c.requested << "/" << c.last;
}

TEST(ClaudeCode, NoFileThenThePlatform) {
  Claude c;
  const AccountState s = c.Switch(" MeroVant ");
  ASSERT_EQ(s.Status, "ready") << s.Error;
  EXPECT_EQ(s.Message, "Claude Code 已切换。");
  EXPECT_EQ(s.ClaudeMode, "merovant");
  EXPECT_EQ(s.ClaudeModel, "deepseek-chat");
  EXPECT_EQ(s.ClaudeMessage, "Claude Code 使用 Calverion AI。");
  // Empty, the headers and the cloud providers' switches stand over the process's own variables.
  EXPECT_EQ(Settings(), (json{{"env",
                               {{"ANTHROPIC_API_KEY", c.secret},
                                {"ANTHROPIC_AUTH_TOKEN", c.secret},
                                {"ANTHROPIC_BASE_URL", c.platform.URL()},
                                {"ANTHROPIC_CUSTOM_HEADERS", ""},
                                {"ANTHROPIC_MODEL", "deepseek-chat"},
                                {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                {"CLAUDE_CODE_USE_ANTHROPIC_AWS", ""},
                                {"CLAUDE_CODE_USE_BEDROCK", ""},
                                {"CLAUDE_CODE_USE_FOUNDRY", ""},
                                {"CLAUDE_CODE_USE_VERTEX", ""}}}}));
  EXPECT_EQ(Read(merovant::claudeCodeSwitchStatePath()),
            "{\n  \"backupCaptured\": true,\n  \"hadSettings\": false,\n  \"lastMerovantClaudeModel\": \"deepseek-chat\",\n"
            "  \"sourceBeforePlatform\": \"official\",\n  \"createdClaudeCodeState\": true\n}\n");
  EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsBackupPath()));
  EXPECT_EQ(merovant::DefaultAccountState().ClaudeMode, "merovant");
  // The last model stays the choice while it is offered.
  EXPECT_EQ(c.Switch("merovant", "gone").ClaudeModel, "deepseek-chat");
  EXPECT_EQ(c.Switch("merovant", "a-model").ClaudeModel, "a-model");
  EXPECT_EQ(c.Switch("merovant").ClaudeModel, "a-model");
}

TEST(ClaudeCode, OtherThenPlatformThenOtherAgain) {
  Claude c;
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), kOtherSettings);
  ASSERT_EQ(c.Switch("merovant", "b-model").Status, "ready");
  const json onPlatform = Settings();
  EXPECT_EQ(onPlatform["permissions"], json::parse(kOtherSettings)["permissions"]);
  EXPECT_FALSE(onPlatform.contains("apiKeyHelper"));
  EXPECT_EQ(onPlatform["env"]["MY_VAR"], "1");
  EXPECT_EQ(onPlatform["env"]["ANTHROPIC_MODEL"], "b-model");
  EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsBackupPath()));  // a snapshot, not a byte backup
  const std::string snapshot = Read(merovant::claudeCodeOtherSourcePath());
  EXPECT_EQ(json::parse(snapshot), json::parse(kOtherSettings));
  EXPECT_TRUE(merovant::claudeCodeOtherSourceAvailable());

  const AccountState back = c.Switch("other");
  EXPECT_EQ(back.ClaudeMode, "other");
  EXPECT_EQ(back.ClaudeMessage, "Claude Code 使用其他服务：https://proxy.example");
  EXPECT_TRUE(back.ClaudeOtherAvailable);
  EXPECT_EQ(Settings(), json::parse(snapshot));  // as saved, keys outside env too
  // Top level sorted, nested values in their order, two blanks, a final LF.
  EXPECT_EQ(snapshot.substr(0, 20), "{\n  \"apiKeyHelper\": ");
  EXPECT_NE(snapshot.find("\"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"deny\": []"),
            std::string::npos);
  EXPECT_EQ(snapshot.back(), '\n');
}

// The other service's address is shown on the page: its user name and password are not, and the
// user's settings keep them.
TEST(ClaudeCode, AnotherServicesPasswordNeverReachesThePage) {
  Claude c;
  const std::string settings = R"({"env": {"ANTHROPIC_BASE_URL": "https://me:secret@proxy.example/", "ANTHROPIC_AUTH_TOKEN": "t"}})";
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), settings);
  EXPECT_EQ(merovant::detectClaudeCodeSource().message, "Claude Code 使用其他服务：https://proxy.example");
  const AccountState s = c.svc->GetAIAccountState();
  EXPECT_EQ(s.ClaudeMode, "other");
  EXPECT_EQ(s.ClaudeMessage.find("secret"), std::string::npos) << s.ClaudeMessage;
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), settings);
}

TEST(ClaudeCode, OfficialWithoutASnapshotAndTheErrors) {
  Claude c;
  // Settings already on the official source are the user's: their own key helper stays.
  const std::string official = R"({"model": "opus", "apiKeyHelper": "x"})";
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), official);
  AccountState s = c.Switch("official");
  EXPECT_EQ(s.Status, "ready") << s.Error;
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), official);

  s = c.Switch("other");
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "Claude Code 切换失败。");
  EXPECT_EQ(s.Error, "尚未保存过其他 Claude Code 配置，无法切换");
  s = c.Switch("vertex");
  EXPECT_EQ(s.Error, "不支持的 Claude Code 服务来源：vertex");
  EXPECT_EQ(merovant::DefaultAccountState().Status, "ready");  // errors are not stored

  // Settings on another service lose the managed keys and the key helper; the rest stays.
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(),
                          R"({"env": {"ANTHROPIC_BASE_URL": "https://other.example", "ANTHROPIC_AUTH_TOKEN": "t", "MINE": "1"},
                              "model": "opus", "apiKeyHelper": "x"})");
  s = c.Switch("official");
  EXPECT_EQ(s.Status, "ready") << s.Error;
  EXPECT_EQ(Settings(), (json{{"env", {{"MINE", "1"}}}, {"model", "opus"}}));

  // The platform while signed out: nothing is stored or touched.
  const std::string before = Read(merovant::claudeCodeSettingsPath());
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), merovant::LoggedOutDefaultState()));
  s = c.Switch("merovant");
  EXPECT_EQ(s.Status, "login-required");
  EXPECT_EQ(s.Message, "请先登录 Calverion AI。");
  EXPECT_EQ(s.Error, "需要登录");
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), before);
  EXPECT_EQ(merovant::DefaultAccountState().Status, "logged-out");
}

TEST(ClaudeCode, ARefusedTokenMarksTheSignInExpired) {
  Claude c;
  c.platform.Override("GET", "/api/v1/groups/available", fakes::RefusalAnswer(403, "forbidden"));
  const AccountState s = c.Switch("merovant");
  EXPECT_EQ(s.Status, "login-required");
  EXPECT_EQ(s.Error, "登录 token 已过期或无效");
  EXPECT_EQ(merovant::DefaultAccountState().Status, "login-required");
  EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsPath()));
}

TEST(ClaudeCode, InvalidSettingsAreCopiedAside) {
  Claude c;
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), "{ not json");
  ASSERT_EQ(c.Switch("merovant").Status, "ready");
  auto copies = InvalidCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Read(winpath::Join(merovant::claudeCodeDir(), copies[0])), "{ not json");
  EXPECT_EQ(Settings()["env"]["ANTHROPIC_MODEL"], "deepseek-chat");
  // Two in quick succession keep both copies.
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), "");
  ASSERT_TRUE(merovant::readClaudeCodeSettings());
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), "[1,");
  ASSERT_TRUE(merovant::readClaudeCodeSettings());
  EXPECT_EQ(InvalidCopies().size(), 3u);
  EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsPath()));
}

// JSON that is no object Claude Code parses and ignores: like a file that is no JSON, it is copied
// aside and fresh settings are written, by the switch to the platform and by "official" alike.
TEST(ClaudeCode, SettingsThatAreJSONButNoObjectAreCopiedAside) {
  for (const char* to : {"merovant", "official"}) {
    for (const char* text : {"[]", "[{\"env\": {}}]", "\"settings\"", "42", "true"}) {
      SCOPED_TRACE(std::string(text) + " to " + to);
      (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
      (void)ownedtree::RemoveAll(merovant::configDir());
      Claude c;
      testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), text);
      const AccountState s = c.Switch(to);
      ASSERT_EQ(s.Status, "ready") << s.Error;
      const auto copies = InvalidCopies();
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(Read(winpath::Join(merovant::claudeCodeDir(), copies[0])), text);
      if (std::string(to) == "merovant") EXPECT_EQ(Settings()["env"]["ANTHROPIC_MODEL"], "deepseek-chat");
      else EXPECT_EQ(Settings(), (json{{"env", json::object()}}));
    }
  }
}

TEST(ClaudeCode, ReconciliationOfTheContextLimit) {
  Claude c;
  ASSERT_EQ(c.Switch("merovant", "a-model").Status, "ready");
  const std::map<std::string, int64_t> limits = {{"a-model", 200000}};
  ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit(limits));
  EXPECT_EQ(Settings()["env"]["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "200000");
  const std::string set = Read(merovant::claudeCodeSettingsPath());
  ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit(limits));
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), set);  // already in line
  ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit({}));
  EXPECT_FALSE(Settings()["env"].contains("CLAUDE_CODE_MAX_CONTEXT_TOKENS"));

  // Another service's settings are not touched; an unparsable file stays where it is.
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), kOtherSettings);
  ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit(limits));
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), kOtherSettings);
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), "{ mid-edit,");
  EXPECT_FALSE(c.svc->reconcileClaudeModelContextLimit(limits));
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), "{ mid-edit,");
  EXPECT_TRUE(InvalidCopies().empty());
}

TEST(ClaudeCode, SignOutRestores) {
  // After a first switch from the official source: the managed keys come back from the backup.
  {
    Claude c;
    const std::string official = R"({"env": {"ANTHROPIC_MODEL": "opus", "KEEP": "x"}, "theme": "dark"})";
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), official);
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    EXPECT_EQ(Read(merovant::claudeCodeSettingsBackupPath()), official);
    const AccountState out = c.svc->LogoutMerovantAI();
    EXPECT_EQ(out.Status, "logged-out") << out.Error;
    EXPECT_EQ(out.ClaudeMode, "official");
    EXPECT_EQ(Settings(), (json{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"KEEP", "x"}}}, {"theme", "dark"}}));
    EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsBackupPath()));
    EXPECT_EQ(Read(merovant::claudeCodeSwitchStatePath()),
              "{\n  \"backupCaptured\": false,\n  \"hadSettings\": false,\n  \"lastMerovantClaudeModel\": \"deepseek-chat\"\n}\n");
  }
  // A user who never switched keeps their own settings for another service, byte for byte.
  {
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), kOtherSettings);
    EXPECT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), kOtherSettings);
  }
}

// Claude Code sends, beside the managed key, a key of the user's it finds (its console sign-in's in
// .claude.json, the process's variable): the settings name the managed key for both, and Claude
// Code's state file counts it approved so that Claude Code started by hand does not ask (its
// recommended "No" would send the user's key again). Leaving the platform takes the approval back
// and leaves the state file as the user had it.
TEST(ClaudeCode, TheManagedKeyIsApprovedInClaudeCodesStateWhileOnThePlatform) {
  // As Claude Code writes it: two blanks, no final line feed.
  const std::string claudeForm = "{\n  \"numStartups\": 3,\n  \"primaryApiKey\": \"sk-ant-api03-console\",\n"
                                 "  \"lastCost\": 2.3999999999999997e-05,\n  \"projects\": {\n    \"/p\": {\n"
                                 "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no state file
    std::function<json(const std::string& tail)> onPlatform;
    std::optional<std::string> after;  // the state file's text after leaving the platform
  };
  const Case cases[] = {
      {"no state file", std::nullopt,
       [](const std::string& tail) { return json{{"customApiKeyResponses", {{"approved", {tail}}, {"rejected", json::array()}}}}; },
       std::nullopt},
      {"Claude Code's own, with a console key", claudeForm,
       [&](const std::string& tail) {
         json j = J(claudeForm);
         j["customApiKeyResponses"] = {{"approved", {tail}}, {"rejected", json::array()}};
         return j;
       },
       claudeForm},
      // The user's own, as Claude Code leaves it when there is nothing in it: it stays.
      {"the user's empty one", "{}",
       [](const std::string& tail) { return json{{"customApiKeyResponses", {{"approved", {tail}}, {"rejected", json::array()}}}}; },
       "{}"},
  };
  for (const char* leave : {"sign-out", "official"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + ", then " + leave);
      (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
      (void)ownedtree::RemoveAll(merovant::configDir());
      (void)ownedtree::RemoveAll(merovant::claudeCodeStatePath());
      Claude c;
      if (tc.before) testutil::WriteTextFile(merovant::claudeCodeStatePath(), *tc.before);
      ASSERT_EQ(c.Switch("merovant").Status, "ready");
      EXPECT_EQ(Settings()["env"]["ANTHROPIC_API_KEY"], c.secret);
      EXPECT_EQ(Settings()["env"]["ANTHROPIC_AUTH_TOKEN"], c.secret);
      const std::string tail = c.secret.substr(c.secret.size() - 20);
      const std::string state = Read(merovant::claudeCodeStatePath());
      EXPECT_EQ(J(state), tc.onPlatform(tail)) << state;
      EXPECT_EQ(state.back(), '}') << "no final line feed, as Claude Code writes it";
      // Once more: nothing changes.
      ASSERT_EQ(c.Switch("merovant").Status, "ready");
      EXPECT_EQ(Read(merovant::claudeCodeStatePath()), state);
      if (std::string(leave) == "official") ASSERT_EQ(c.Switch("official").Status, "ready");
      else ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
      EXPECT_FALSE(Settings()["env"].contains("ANTHROPIC_API_KEY"));
      if (tc.after) {
        EXPECT_EQ(Read(merovant::claudeCodeStatePath()), *tc.after);
      } else {
        EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeStatePath()));
      }
    }
  }
  // A customApiKeyResponses Claude Code takes no approval from (no object, or an "approved" that is
  // no list) is replaced, as Claude Code replaces it when the user approves a key; leaving the
  // platform takes the approval out, and every other member stays.
  {
    const auto approvedOnly = [](const std::string& tail) { return json{{"approved", {tail}}, {"rejected", json::array()}}; };
    const struct {
      const char* member;
      std::function<json(const std::string& tail)> onPlatform;
      std::optional<json> after;  // the member after leaving; nothing: gone
    } odd[] = {
        {"null", approvedOnly, std::nullopt},
        {"3", approvedOnly, std::nullopt},
        {"\"text\"", approvedOnly, std::nullopt},
        {"[1, \"x\"]", approvedOnly, std::nullopt},
        {"true", approvedOnly, std::nullopt},
        {R"({"approved": null})", approvedOnly, std::nullopt},
        {R"({"approved": "x"})", approvedOnly, std::nullopt},
        {R"({"approved": "x", "rejected": ["r"], "note": 1})",
         [](const std::string& tail) { return json{{"approved", {tail}}, {"rejected", {"r"}}, {"note", 1}}; },
         json{{"approved", json::array()}, {"rejected", {"r"}}, {"note", 1}}},
    };
    for (const char* leave : {"sign-out", "official"}) {
      for (const auto& tc : odd) {
        SCOPED_TRACE(std::string(tc.member) + ", then " + leave);
        (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
        (void)ownedtree::RemoveAll(merovant::configDir());
        Claude c;
        testutil::WriteTextFile(merovant::claudeCodeStatePath(),
                                std::string(R"({"numStartups": 1, "customApiKeyResponses": )") + tc.member + "}");
        const AccountState s = c.Switch("merovant");
        ASSERT_EQ(s.Status, "ready") << s.Error;
        const json on = J(Read(merovant::claudeCodeStatePath()));
        EXPECT_EQ(on["customApiKeyResponses"], tc.onPlatform(c.secret.substr(c.secret.size() - 20)));
        EXPECT_EQ(on["numStartups"], 1);
        if (std::string(leave) == "official") ASSERT_EQ(c.Switch("official").Status, "ready");
        else ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
        json after = {{"numStartups", 1}};
        if (tc.after) after["customApiKeyResponses"] = *tc.after;
        EXPECT_EQ(J(Read(merovant::claudeCodeStatePath())), after);
      }
    }
  }
  // A state file that is a link the user made (dotfiles): the approval goes into the file it leads
  // to and out of it again; the link stays.
  for (const std::string& before : {std::string("{}"), claudeForm}) {
    SCOPED_TRACE("a link to " + before);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    (void)ownedtree::RemoveAll(merovant::claudeCodeStatePath());
    Claude c;
    const std::string dotfiles = winpath::Join(merovant::userHomeDir(), "dotfiles");
    (void)ownedtree::RemoveAll(dotfiles);
    const std::string target = winpath::Join(dotfiles, "claude.json");
    testutil::WriteTextFile(target, before);
    ASSERT_TRUE(testutil::MakeFileLink(merovant::claudeCodeStatePath(), target));
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    EXPECT_EQ(J(Read(target)).value("customApiKeyResponses", json()),
              (json{{"approved", {c.secret.substr(c.secret.size() - 20)}}, {"rejected", json::array()}}));
    ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(Read(target), before);
    EXPECT_EQ(Read(merovant::claudeCodeStatePath()), before) << "the link leads to the file still";
    testutil::RemoveFileLink(merovant::claudeCodeStatePath());
  }
  // A key refused once by hand is approved by the switch, and only the user's own approvals stay.
  {
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    const std::string tail = c.secret.substr(c.secret.size() - 20);
    testutil::WriteTextFile(merovant::claudeCodeStatePath(),
                            json{{"customApiKeyResponses", {{"approved", {"users-own-key-tail-0"}}, {"rejected", {tail}}}}}.dump());
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    EXPECT_EQ(J(Read(merovant::claudeCodeStatePath()))["customApiKeyResponses"],
              (json{{"approved", {"users-own-key-tail-0", tail}}, {"rejected", json::array()}}));
    // A new managed key (seen by the next start of the program): the one it replaced is approved
    // no longer.
    c.platform.Keys().ClearKeys();
    const std::string second = c.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}})["key"];
    const std::string target = c.target;
    c.svc = merovant::NewService(merovanttest::SharedClient(), nullptr, nullptr, nullptr,
                                 std::make_shared<merovant::CredentialManagerStore>(), [target] { return target; }, nullptr,
                                 nullptr);
    const AccountState again = c.Switch("merovant");
    ASSERT_EQ(again.Status, "ready") << again.Error;
    EXPECT_EQ(J(Read(merovant::claudeCodeStatePath()))["customApiKeyResponses"],
              (json{{"approved", {"users-own-key-tail-0", second.substr(second.size() - 20)}}, {"rejected", json::array()}}));
    ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(J(Read(merovant::claudeCodeStatePath()))["customApiKeyResponses"],
              (json{{"approved", {"users-own-key-tail-0"}}, {"rejected", json::array()}}));
  }
  // A state file that is not JSON: no switch, and nothing touched.
  {
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeStatePath(), "{\"primaryApiKey\": \"sk-ant-api03-console\",");
    const AccountState s = c.Switch("merovant");
    EXPECT_EQ(s.Status, "error");
    EXPECT_EQ(s.Error, "Claude Code .claude.json 格式无效：parse error at line 1, column 42: syntax error while parsing "
                       "object key - unexpected end of input; expected string literal");
    EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsPath()));
    EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSwitchStatePath()));
    EXPECT_EQ(Read(merovant::claudeCodeStatePath()), "{\"primaryApiKey\": \"sk-ant-api03-console\",");
  }
  // A switch that cannot write the settings takes its approval back.
  {
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    (void)ownedtree::RemoveAll(merovant::claudeCodeStatePath());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), "{}");
    HANDLE held = ::CreateFileW(core::FilePathW(merovant::claudeCodeSettingsPath()).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const AccountState s = c.Switch("merovant");
    ::CloseHandle(held);
    EXPECT_EQ(s.Status, "error");
    EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeStatePath()));
  }
}

// Sequences of switches, edits by the user and sign-outs: at the end of each, Claude Code's
// settings, the switch files and the stored account agree with the user's last action.
TEST(ClaudeCode, SwitchLifecycle) {
  enum Kind {
    UserWrites,
    UserAddsToEnv,  // entries added to the env of the settings as they are
    UserAddsAtTop,  // members added to the settings as they are
    SwitchTo,
    SwitchFailsTo,  // the settings file held open by another program, so the switch cannot write it
    AccountRead,
    WarmUp,  // the context-limit reconciliation, with a limit for every model offered
    SignOut,
    OlderSwitchState
  };
  struct Step {
    Kind kind;
    std::string arg;  // the file's text, the entries, the provider, or the source the account shows
  };
  const std::string keyA = R"({"env": {"ANTHROPIC_API_KEY": "key-A"}, "apiKeyHelper": "helper-A.cmd"})";
  const std::string keyB = R"({"env": {"ANTHROPIC_API_KEY": "key-B"}, "apiKeyHelper": "helper-B.cmd"})";
  const json other = json::parse(kOtherSettings);
  // Env entries Claude Code takes that are not texts.
  const std::string notTexts = R"({"MAX_THINKING_TOKENS": 8000, "MY_FLAG": true, "MY_OBJECT": {"a": [1]},
                                   "MY_LIST": [1, "x"], "MY_HUGE": 1.5e999})";
  const std::string otherWithNotTexts =
      R"({"env": {"ANTHROPIC_BASE_URL": "https://proxy.example/", "ANTHROPIC_AUTH_TOKEN": "other-token",
                  "MAX_THINKING_TOKENS": 8000, "MY_FLAG": true, "MY_HUGE": 1.5e999}, "model": "opus"})";
  json keyAWithNotTexts = json::parse(keyA);
  keyAWithNotTexts["env"].update(J(notTexts));
  // Half an emoji in a permission rule: JSON to Claude Code, which reads it as it stands.
  const std::string keyAWithHalfEmoji =
      R"J({"env": {"ANTHROPIC_API_KEY": "key-A"}, "permissions": {"allow": ["Bash(echo \ud83d)"]}, "note": "\udc00"})J";
  // A list nested far deeper than the program's trees go, added while on the platform.
  const std::string deepList = "[" + std::string(600, '[') + std::string(600, ']') + "]";
  const json keyAWithDeepList = J(R"({"env": {"ANTHROPIC_API_KEY": "key-A"}, "apiKeyHelper": "helper-A.cmd", "deep": )" +
                                  deepList + "}");
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string mode;     // Claude Code's source at the end, in the settings and in the stored account
    json settings;        // the settings at the end
    bool otherAvailable;  // a snapshot of the other service is still saved
    bool fileKept;        // the settings are byte for byte the last ones the user wrote
  } cases[] = {
      {"sign-out on the platform, come from another service: that service",
       {{UserWrites, kOtherSettings}, {SwitchTo, "merovant"}, {SignOut, ""}}, "other", other, true, false},
      {"back on the other service before the sign-out: that switch ended the backup, the service stays",
       {{UserWrites, kOtherSettings}, {SwitchTo, "merovant"}, {SwitchTo, "other"}, {SignOut, ""}}, "other", other, true, false},
      {"sign-out on the platform, come from no settings: the platform's keys go",
       {{SwitchTo, "merovant"}, {SignOut, ""}}, "official", {{"env", json::object()}}, false, false},
      // The program's values are gone, so the user's own stay as they are; the backup ends.
      {"to another service by hand after the switch, then a sign-out",
       {{SwitchTo, "merovant"}, {UserWrites, kOtherSettings}, {AccountRead, ""}, {SignOut, ""}}, "other", other, true, true},
      {"sign-out on the platform, come from the official source, an old other snapshot saved: the official key",
       {{UserWrites, kOtherSettings}, {AccountRead, ""}, {UserWrites, keyA}, {SwitchTo, "merovant"}, {SignOut, ""}}, "official",
       json::parse(keyA), true, false},
      {"a key rotated on the official source, then another service and official again: the new key",
       {{UserWrites, kOtherSettings}, {AccountRead, ""}, {UserWrites, keyA}, {SwitchTo, "merovant"}, {SwitchTo, "official"}, {UserWrites, keyB},
        {SwitchTo, "other"}, {SwitchTo, "official"}},
       "official", json::parse(keyB), true, false},
      {"official pressed on settings already official: they stay, with their new key helper",
       {{UserWrites, keyA}, {SwitchTo, "merovant"}, {SwitchTo, "official"}, {UserWrites, keyB}, {SwitchTo, "official"}}, "official",
       json::parse(keyB), false, true},
      {"official pressed on settings already official, with no snapshot ever taken: they stay",
       {{UserWrites, keyA}, {SwitchTo, "official"}}, "official", json::parse(keyA), false, true},
      {"a switch state of an earlier version, without the source: the sign-out decides as it did",
       {{UserWrites, kOtherSettings}, {SwitchTo, "merovant"}, {OlderSwitchState, ""}, {SignOut, ""}}, "other", other, true,
       false},
      // Entries that are not texts are the user's: the source is read from the address all the
      // same, and every switch, the warm-up and the sign-out leave them as they stand.
      {"entries that are not texts added on the platform, the warm-up, then a sign-out: the platform's keys go",
       {{SwitchTo, "merovant"}, {UserAddsToEnv, notTexts}, {AccountRead, "merovant"}, {WarmUp, ""}, {SignOut, ""}},
       "official",
       {{"env", J(notTexts)}}, false, false},
      {"entries that are not texts added on the platform, then official: the official key back, the entries kept",
       {{UserWrites, keyA}, {SwitchTo, "merovant"}, {UserAddsToEnv, notTexts}, {SwitchTo, "official"}}, "official",
       keyAWithNotTexts, false, false},
      {"another service with entries that are not texts: that service, saved, and back at the sign-out",
       {{UserWrites, otherWithNotTexts}, {AccountRead, "other"}, {SwitchTo, "merovant"}, {SignOut, ""}}, "other",
       J(otherWithNotTexts), true, false},
      // A backup belongs to one trip: settings the user put in place off the platform are what a
      // later trip takes, and what its sign-out puts back.
      {"official key-A to the platform, key-B by hand, the platform again, then a sign-out: key-B",
       {{UserWrites, keyA}, {SwitchTo, "merovant"}, {UserWrites, keyB}, {SwitchTo, "merovant"}, {SignOut, ""}}, "official",
       json::parse(keyB), false, false},
      {"from another service, official key-B by hand, the platform again, then a sign-out: key-B",
       {{UserWrites, kOtherSettings}, {SwitchTo, "merovant"}, {UserWrites, keyB}, {SwitchTo, "merovant"}, {SignOut, ""}},
       "official", json::parse(keyB), true, false},
      {"official key-A, a switch that could not write the settings, key-B by hand, the platform, a sign-out: key-B",
       {{UserWrites, keyA}, {SwitchFailsTo, "merovant"}, {UserWrites, keyB}, {SwitchTo, "merovant"}, {SignOut, ""}},
       "official", json::parse(keyB), false, false},
      // Settings Claude Code reads are never moved aside, and come back whole.
      {"half an emoji in the settings, the platform, then a sign-out: key-A and the rule as they were",
       {{UserWrites, keyAWithHalfEmoji}, {SwitchTo, "merovant"}, {SignOut, ""}}, "official", J(keyAWithHalfEmoji), false,
       false},
      {"half an emoji in the settings, the platform, then official: key-A and the rule as they were",
       {{UserWrites, keyAWithHalfEmoji}, {SwitchTo, "merovant"}, {AccountRead, "merovant"}, {SwitchTo, "official"}},
       "official", J(keyAWithHalfEmoji), false, false},
      {"a list nested deeper than the program reads added on the platform, then a sign-out: the platform's keys go",
       {{UserWrites, keyA}, {SwitchTo, "merovant"}, {UserAddsAtTop, R"({"deep": )" + deepList + "}"}, {SignOut, ""}},
       "official", keyAWithDeepList, false, false},
      {"a list nested deeper than the program reads added on the platform, then official: the platform's keys go",
       {{UserWrites, keyA}, {SwitchTo, "merovant"}, {UserAddsAtTop, R"({"deep": )" + deepList + "}"}, {WarmUp, ""},
        {SwitchTo, "official"}},
       "official", keyAWithDeepList, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());  // each case from a clean home
    (void)ownedtree::RemoveAll(merovant::claudeCodeStatePath());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    std::string written;
    // Whether Claude Code's state file should hold the managed key's approval: from a switch to
    // the platform until the program takes the settings off it (settings the user takes off it by
    // hand leave it, approving a key nothing uses any more).
    bool approved = false;
    for (const Step& step : tc.steps) {
      const bool onPlatform = merovant::detectClaudeCodeSource().mode == "merovant";
      if (step.kind == SwitchTo) approved = step.arg == "merovant" || (approved && !onPlatform);
      if (step.kind == SignOut) approved = approved && !onPlatform;
      switch (step.kind) {
        case UserWrites:
          testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), step.arg);
          written = step.arg;
          break;
        case UserAddsToEnv: {
          json now = Settings();
          now["env"].update(J(step.arg));
          written = core::DumpJSON(now, 2);
          testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), written);
          break;
        }
        case UserAddsAtTop: {
          json now = Settings();
          now.update(J(step.arg));
          written = core::DumpJSON(now, 2);
          testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), written);
          break;
        }
        case SwitchTo: {
          const AccountState s = c.Switch(step.arg);
          ASSERT_EQ(s.Status, "ready") << step.arg << ": " << s.Error;
          break;
        }
        case SwitchFailsTo: {
          const std::string before = Read(merovant::claudeCodeSwitchStatePath());
          HANDLE held = ::CreateFileW(core::FilePathW(merovant::claudeCodeSettingsPath()).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
          ASSERT_NE(held, INVALID_HANDLE_VALUE);
          const AccountState s = c.Switch(step.arg);
          ::CloseHandle(held);
          ASSERT_EQ(s.Status, "error") << step.arg;
          // Nothing of a switch that did not happen is recorded.
          EXPECT_EQ(Read(merovant::claudeCodeSwitchStatePath()), before);
          break;
        }
        case AccountRead: {
          // Saves the snapshot of another service Claude Code is on; shows the source named.
          const AccountState s = c.svc->GetAIAccountState();
          if (!step.arg.empty()) {
            EXPECT_EQ(s.ClaudeMode, step.arg);
          }
          break;
        }
        case WarmUp: {
          ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit({{"deepseek-chat", 64000}}));
          EXPECT_EQ(Settings()["env"].value("CLAUDE_CODE_MAX_CONTEXT_TOKENS", ""), "64000");
          break;
        }
        case SignOut: {
          const AccountState out = c.svc->LogoutMerovantAI();
          ASSERT_EQ(out.Status, "logged-out") << out.Error;
          break;
        }
        case OlderSwitchState: {
          merovant::claudeCodeSwitchState state = merovant::readClaudeCodeSwitchState();
          state.sourceBeforePlatform.clear();
          ASSERT_TRUE(merovant::writeClaudeCodeSwitchState(state));
          break;
        }
      }
    }
    EXPECT_EQ(merovant::detectClaudeCodeSource().mode, tc.mode);
    // Shown as the program writes them: the library's own printing refuses a lone surrogate.
    const json settings = Settings();
    EXPECT_TRUE(settings == tc.settings) << core::DumpJSON(settings) << "\n  expected: " << core::DumpJSON(tc.settings);
    if (tc.fileKept) {
      EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), written);
    }
    EXPECT_EQ(merovant::claudeCodeOtherSourceAvailable(), tc.otherAvailable);
    EXPECT_TRUE(InvalidCopies().empty()) << "settings Claude Code reads are never moved aside";
    EXPECT_EQ(osutil::FileExists(merovant::claudeCodeStatePath()), approved) << "the managed key's approval";
    const AccountState stored = merovant::DefaultAccountState();
    EXPECT_EQ(stored.ClaudeMode, tc.mode);
    if (tc.steps.back().kind == SignOut) {
      EXPECT_FALSE(stored.LoggedIn);
      EXPECT_EQ(stored.Status, "logged-out");
      EXPECT_FALSE(merovant::readClaudeCodeSwitchState().backupCaptured);
      std::lock_guard lock(c.svc->aiAccountMu);
      EXPECT_EQ(c.svc->aiAccessToken, "");
    } else {
      EXPECT_TRUE(stored.LoggedIn);
      EXPECT_EQ(stored.Status, "ready");
    }
  }
}

// A switch back, and the sign-out, take from their snapshot or backup only what the switch to the
// platform changed (the managed env keys and apiKeyHelper); what the user set meanwhile stays.
TEST(ClaudeCode, SwitchingBackKeepsWhatWasSetOnThePlatform) {
  const std::string official = R"({"env": {"ANTHROPIC_API_KEY": "key-A", "MY_VAR": "1"}, "apiKeyHelper": "helper.cmd",
                                   "theme": "dark"})";
  struct Case {
    const char* name;
    std::string before, provider;
    json env;  // the env afterwards
  } cases[] = {
      {"official, from its snapshot", official, "official", {{"ANTHROPIC_API_KEY", "key-A"}, {"MY_VAR", "2"}}},
      {"another service, from its snapshot", kOtherSettings, "other",
       {{"ANTHROPIC_BASE_URL", "https://proxy.example/"}, {"ANTHROPIC_AUTH_TOKEN", "other-token"}, {"MY_VAR", "2"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), tc.before);
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    // While on the platform the user adds a hook, changes a permission and one of their own env values.
    json on = Settings();
    on["hooks"] = {{"Stop", {{{"hooks", {{{"type", "command"}, {"command", "notify.cmd"}}}}}}}};
    on["permissions"] = {{"allow", {"Bash(git status)"}}};
    on["env"]["MY_VAR"] = "2";
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), on.dump(2));
    ASSERT_EQ(c.Switch(tc.provider).Status, "ready");
    const json after = Settings();
    EXPECT_EQ(after["hooks"], on["hooks"]);
    EXPECT_EQ(after["permissions"], on["permissions"]);
    EXPECT_EQ(after["env"], tc.env);
    EXPECT_EQ(after.value("apiKeyHelper", ""), "helper.cmd");
  }
}

// What else of the user's would go with Claude Code's requests beside the managed key (a gateway's
// headers, a helper whose output becomes the key or headers) or take them past the platform (a
// cloud provider's service) is off while on the platform, over the process's own variables too
// (empty values stand over them), and comes back whole when Claude Code leaves it.
TEST(ClaudeCode, TheUsersHeadersHelpersAndCloudProvidersStayOffThePlatform) {
  const std::string official = R"({
  "apiKeyHelper": "key.cmd",
  "customHeadersHelper": "headers.cmd",
  "env": {"ANTHROPIC_CUSTOM_HEADERS": "x-gateway-api-key: user-secret", "CLAUDE_CODE_USE_FOUNDRY": "1",
          "ANTHROPIC_FOUNDRY_API_KEY": "foundry-key", "CLAUDE_CODE_USE_ANTHROPIC_AWS": "1", "MY_VAR": "1"},
  "theme": "dark"
})";
  const std::string gateway = R"({"customHeadersHelper": "headers.cmd", "env": {"ANTHROPIC_BASE_URL": "https://gateway.example",
    "ANTHROPIC_AUTH_TOKEN": "gw-token", "ANTHROPIC_CUSTOM_HEADERS": "x-gateway-api-key: user-secret"}})";
  const struct {
    const char* name;
    std::string before;
    const char* leave;
  } cases[] = {
      {"official, then a sign-out", official, "sign-out"},
      {"official, then official", official, "official"},
      {"a gateway, then a sign-out", gateway, "sign-out"},
      {"a gateway, then other", gateway, "other"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), tc.before);
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    const json on = Settings();
    EXPECT_FALSE(on.contains("apiKeyHelper"));
    EXPECT_FALSE(on.contains("customHeadersHelper"));
    for (const char* name : {"ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                             "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS"})
      EXPECT_EQ(on["env"].value(name, json()), "") << name;
    // A provider's own keys do nothing once its switch is off, and stay.
    EXPECT_EQ(on["env"].value("ANTHROPIC_FOUNDRY_API_KEY", json()), J(tc.before)["env"].value("ANTHROPIC_FOUNDRY_API_KEY", json()));
    if (std::string(tc.leave) == "sign-out") ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    else ASSERT_EQ(c.Switch(tc.leave).Status, "ready");
    EXPECT_EQ(Settings(), J(tc.before));
  }
}

// The sign-out puts back what the switch took, not values older than the user's own.
TEST(ClaudeCode, SignOutPutsBackOnlyWhatTheSwitchTook) {
  // The official key changed between two trips to the platform: the sign-out keeps the new one.
  {
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), R"({"env": {"ANTHROPIC_API_KEY": "key-A"}})");
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    ASSERT_EQ(c.Switch("official").Status, "ready");
    EXPECT_EQ(Settings()["env"], (json{{"ANTHROPIC_API_KEY", "key-A"}}));
    EXPECT_FALSE(merovant::readClaudeCodeSwitchState().backupCaptured);  // that switch ended the backup
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), R"({"env": {"ANTHROPIC_API_KEY": "key-B"}})");
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    EXPECT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(Settings()["env"], (json{{"ANTHROPIC_API_KEY", "key-B"}}));
  }
  // The key helper the switch removed comes back with the sign-out.
  {
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), R"({"apiKeyHelper": "helper.cmd", "model": "opus"})");
    ASSERT_EQ(c.Switch("merovant").Status, "ready");
    ASSERT_FALSE(Settings().contains("apiKeyHelper"));
    EXPECT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(Settings(), (json{{"apiKeyHelper", "helper.cmd"}, {"env", json::object()}, {"model", "opus"}}));
  }
}

// Env entries of the user's that are not texts a switch can set (a null one) are not the
// program's: a trip to the platform and back, the sign-out and the context-limit reconciliation
// leave them as they are.
TEST(ClaudeCode, EveryEnvEntryOfTheUsersSurvivesATripToThePlatform) {
  const std::string official = R"({"env": {"ANTHROPIC_API_KEY": "key-A", "MY_NULL": null, "MY_VAR": "1"}})";
  const json env = {{"ANTHROPIC_API_KEY", "key-A"}, {"MY_NULL", nullptr}, {"MY_VAR", "1"}};
  for (const char* back : {"official", "sign-out"}) {
    SCOPED_TRACE(back);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Claude c;
    testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), official);
    ASSERT_EQ(c.Switch("merovant", "a-model").Status, "ready");
    EXPECT_EQ(Settings()["env"].value("MY_NULL", json("absent")), nullptr);
    ASSERT_TRUE(c.svc->reconcileClaudeModelContextLimit({{"a-model", 200000}}));
    EXPECT_EQ(Settings()["env"].value("MY_NULL", json("absent")), nullptr);
    if (std::string(back) == "official") ASSERT_EQ(c.Switch("official").Status, "ready");
    else ASSERT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
    EXPECT_EQ(Settings()["env"], env);
  }
}

// The settings of a user who never switched are not the program's: a sign-out while they are
// mid-edit (not valid JSON) leaves them where they are.
TEST(ClaudeCode, SignOutLeavesAnInvalidFileOfAUserWhoNeverSwitched) {
  Claude c;
  const std::string midEdit = "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"mine\"},\n}\n";
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), midEdit);
  EXPECT_EQ(c.svc->LogoutMerovantAI().Status, "logged-out");
  EXPECT_EQ(Read(merovant::claudeCodeSettingsPath()), midEdit);
  EXPECT_TRUE(InvalidCopies().empty());
}

// A switch to the platform that is still listing the models when the user signs out writes
// nothing once it is done: Claude Code stays off the platform and the account stays signed out.
TEST(ClaudeCode, ASwitchOverlappingASignOutWritesNothing) {
  Claude c;
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), R"({"env": {"KEEP": "x"}})");
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, release = false;
  c.platform.AddHook([&](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
    if (r.path != "/v1/models") return std::nullopt;
    std::unique_lock lock(mu);
    listing = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    return std::nullopt;
  });
  AccountState switched;
  std::thread sw([&] { switched = c.Switch("merovant"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return listing; }));
  }
  const AccountState out = c.svc->LogoutMerovantAI();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  sw.join();
  EXPECT_EQ(out.Status, "logged-out") << out.Error;
  EXPECT_FALSE(switched.LoggedIn);
  EXPECT_EQ(switched.Status, "logged-out") << switched.Error;
  EXPECT_EQ(switched.ClaudeMode, "official");
  EXPECT_EQ(Settings(), (json{{"env", {{"KEEP", "x"}}}}));
  const AccountState stored = merovant::DefaultAccountState();
  EXPECT_FALSE(stored.LoggedIn);
  EXPECT_EQ(stored.Status, "logged-out");
}

TEST(ClaudeCode, ModelListForThePages) {
  Claude c;
  merovant::aiModelListResult r = c.svc->GetMerovantModels();
  ASSERT_TRUE(r.models);
  ASSERT_EQ(r.models->size(), 3u);
  EXPECT_EQ((*r.models)[0].id, "a-model");
  EXPECT_EQ((*r.models)[0].name, "a-model");
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"models":[{"id":"a-model","name":"a-model"},{"id":"b-model","name":"b-model"},)"
                            R"({"id":"deepseek-chat","name":"deepseek-chat"}]})");
  c.platform.Keys().SetModels({});
  r = c.svc->GetMerovantModels();
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"models":[],"message":"暂无可用模型。"})");
  c.platform.Override("GET", "/v1/models", fakes::RefusalAnswer(500, "x"));
  r = c.svc->GetMerovantModels();
  EXPECT_FALSE(r.models);
  EXPECT_EQ(r.message, "读取模型失败：Calverion AI 请求失败：500 Internal Server Error");
  c.svc->LogoutMerovantAI();
  EXPECT_EQ(nlohmann::ordered_json(c.svc->GetMerovantModels()).dump(), R"({"models":null,"message":"请先登录 Calverion AI。"})");
}

}  // namespace
