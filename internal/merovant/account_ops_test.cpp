#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

using merovant::AccountState;
using merovant::Value;
using merovanttest::Sandbox;

// A signed-in account with a balance, a subscription in group 8 and the managed key in group 7.
struct Account : Sandbox {
  Account() {
    StoreToken();
    auto& a = platform.Account();
    a.SetProfile({{"id", 42},
                  {"username", "dev"},
                  {"email", "dev@example.com"},
                  {"role", "user"},
                  {"balance", 18.5},
                  {"frozen_balance", 1},
                  {"concurrency", 3.7},
                  {"status", "active"}});
    a.SetAuthMe({{"avatar_url", "https://img.example/a.png"}});
    a.SetPlatformQuotas({{"platform_quotas", {1, 2}}});
    a.SetDashboard({{"api_key_count", 2}, {"today_requests", 4}});
    a.SetGroups({{{"id", 7}, {"name", "标准组 A"}, {"platform", "anthropic"}, {"billing_type", "standard"}},
                 {{"id", 8}, {"name", "订阅组 B"}, {"platform", "anthropic"}}});
    a.SetSubscriptions({{{"status", "ACTIVE"},
                         {"weekly_usage_usd", 25},
                         {"expires_at", "2026-12-31T00:00:00Z"},
                         {"group_id", 8},
                         {"group", {{"name", "订阅组 B"}, {"weekly_limit_usd", 20}}}}});
    platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}, {"quota", 10}, {"usage_1d", 0.5}});
  }
};

TEST(AccountFetch, RequestOrderAndTheFilledState) {
  Account a;
  a.svc->SetClientTimezone("Asia/Shanghai");
  auto s = a.svc->fetchAIAccountState(a.token, "remembered");
  ASSERT_TRUE(s) << s.error().Text();
  const std::string zone = "?timezone=Asia%2FShanghai";
  EXPECT_EQ(a.platform.RequestLines(),
            (std::vector<std::string>{"GET /api/v1/user/profile", "GET /api/v1/auth/me" + zone,
                                      "GET /api/v1/subscriptions" + zone, "GET /api/v1/groups/available",
                                      "GET /api/v1/keys?group_id=7&page=1&page_size=100&search=quillmere_&status=active",
                                      "GET /api/v1/user/platform-quotas", "GET /api/v1/usage/dashboard/stats",
                                      "GET /api/v1/subscriptions" + zone}));
  EXPECT_TRUE(s->LoggedIn);
  EXPECT_EQ(s->Status, "ready");
  EXPECT_EQ(s->Message, "");
  EXPECT_EQ(s->UserID, "42");
  EXPECT_EQ(s->Concurrency, 3);
  EXPECT_EQ(s->AvatarURL, "https://img.example/a.png");
  EXPECT_EQ(s->APIKeyName, "quillmere_managed_key");
  EXPECT_EQ(s->APIKeyQuota, 10);
  EXPECT_EQ(s->Usage1d, 0.5);
  EXPECT_EQ(s->PlatformQuotaCount, 2);
  EXPECT_EQ(s->APIKeyCount, 2);
  EXPECT_EQ(s->SubscriptionLimit, 20);
  EXPECT_EQ(s->SubscriptionUsed, 25);
  EXPECT_EQ(s->SubscriptionRemaining, 0);  // over the limit
  EXPECT_EQ(s->SubscriptionGroupID, "8");  // from the entry: the group object has no id
  EXPECT_EQ(s->SubscriptionGroupName, "订阅组 B");
  EXPECT_EQ(s->BalanceGroupID, "7");
  EXPECT_EQ(s->APIKeyGroupID, "7");
  EXPECT_EQ(s->APIKeyGroupName, "标准组 A");
  EXPECT_EQ(s->APIKeyBillingType, "standard");
  EXPECT_EQ(s->APIKeyBillingLabel, "标准组");
  EXPECT_TRUE(s->CanSwitchAPIKeyBillingGroup);
  EXPECT_EQ(s->SwitchAPIKeyBillingTarget, "subscription");
  EXPECT_EQ(s->SwitchAPIKeyBillingTargetName, "订阅组 B");
  ASSERT_EQ(s->Usage.size(), 3u);  // balance, keys, requests
  EXPECT_EQ(s->CodexMode, "official");
  EXPECT_FALSE(s->LastUpdatedAt.empty());
}

// Every request but the profile may fail and the fetch still gives a state.
TEST(AccountFetch, EachOptionalRequestFailingInTurn) {
  struct Case {
    const char* name;
    std::string path;
    int nth;  // which request of that path fails (1-based)
  } cases[] = {
      {"auth/me", "/api/v1/auth/me", 1},         {"subscriptions", "/api/v1/subscriptions", 1},
      {"groups", "/api/v1/groups/available", 1}, {"key listing", "/api/v1/keys", 1},
      {"platform quotas", "/api/v1/user/platform-quotas", 1}, {"dashboard", "/api/v1/usage/dashboard/stats", 1},
      {"second subscriptions", "/api/v1/subscriptions", 2}, {"profile", "/api/v1/user/profile", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    auto seen = std::make_shared<std::atomic<int>>(0);
    const std::string path = c.path;
    const int nth = c.nth;
    a.platform.AddHook([=](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
      if (r.path == path && ++*seen == nth) return fakes::RefusalAnswer(503, "busy");
      return std::nullopt;
    });
    auto s = a.svc->fetchAIAccountState(a.token, "remembered");
    if (path == "/api/v1/user/profile") {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "Calverion AI 请求失败：busy");
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Username, "dev");
    if (path == "/api/v1/auth/me") {
      EXPECT_EQ(s->AvatarURL, "");
    }
    if (path == "/api/v1/subscriptions" && nth == 1) {
      EXPECT_EQ(s->SubscriptionLimit, 0);
      EXPECT_FALSE(s->CanSwitchAPIKeyBillingGroup);  // group 8 bills as nothing without the subscription
    }
    if (path == "/api/v1/subscriptions" && nth == 2) {
      EXPECT_EQ(s->SubscriptionLimit, 0);
      EXPECT_EQ(s->SubscriptionGroupID, "8");  // still from the group choice
    }
    if (path == "/api/v1/groups/available" || path == "/api/v1/keys") {
      EXPECT_EQ(s->APIKeyName, "remembered");
      EXPECT_EQ(s->APIKeyStatus, "");
      EXPECT_EQ(s->APIKeyQuota, 0);
      EXPECT_EQ(s->APIKeyGroupID, "");
    }
    if (path == "/api/v1/groups/available") {
      EXPECT_EQ(s->BalanceGroupID, "");
      EXPECT_FALSE(s->CanSwitchAPIKeyBillingGroup);
      EXPECT_EQ(s->APIKeyCount, 2);  // from the dashboard
    }
    if (path == "/api/v1/user/platform-quotas") {
      EXPECT_EQ(s->PlatformQuotaCount, 0);
    }
    if (path == "/api/v1/usage/dashboard/stats") {
      EXPECT_EQ(s->APIKeyCount, 0);
      ASSERT_EQ(s->Usage.size(), 2u);  // balance, and keys from the key record
      EXPECT_EQ(s->Usage[1].ID, "api_keys");
    }
  }
}

TEST(AccountFetch, BillingSummaryEdges) {
  using G = merovant::merovantGroupInfo;
  const std::vector<G> both = {{"7", "", "anthropic", "standard", {}}, {"8", "Weekly", "anthropic", "subscription", {}}};
  struct Case {
    const char* name;
    double balance;
    std::string keyGroup;
    std::set<std::string> subscribed;
    std::vector<G> groups;
    std::string billing, label, target, targetName;
    bool can;
  } cases[] = {
      {"no balance: no switch", 0, "7", {}, both, "standard", "标准组", "", "", false},
      {"no key yet: the standard group is offered", 3, "", {}, both, "", "", "standard", "标准组", true},
      {"a key in a subscribed group", 3, "9", {"9"}, {{"9", "", "anthropic", "", {}}, {"7", "S", "anthropic", "standard", {}}},
       "subscription", "订阅组", "standard", "S", true},
      {"one group serves both preferences", 3, "7", {}, {{"7", "", "anthropic", "standard", {}}}, "standard", "标准组",
       "subscription", "订阅组", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState s = merovant::FetchedState();
    s.Balance = c.balance;
    s.APIKeyGroupID = c.keyGroup;
    merovant::applyAPIKeyBillingSummary(s, c.groups, c.subscribed);
    EXPECT_EQ(s.APIKeyBillingType, c.billing);
    EXPECT_EQ(s.APIKeyBillingLabel, c.label);
    EXPECT_EQ(s.SwitchAPIKeyBillingTarget, c.target);
    EXPECT_EQ(s.SwitchAPIKeyBillingTargetName, c.targetName);
    EXPECT_EQ(s.CanSwitchAPIKeyBillingGroup, c.can);
  }
  // The first active subscription with a positive weekly limit counts.
  AccountState s;
  merovant::applySubscriptionSummary(
      s, Value{{"items",
                {{{"status", "active"}, {"group", {{"id", 1}, {"weekly_limit_usd", 0}}}},
                 {{"status", "active"}, {"weekly_usage_usd", 4}, {"group", {{"group_id", 2}, {"weekly_limit_usd", "10"}}}}}}});
  EXPECT_EQ(s.SubscriptionLimit, 10);
  EXPECT_EQ(s.SubscriptionRemaining, 6);
  EXPECT_EQ(s.SubscriptionGroupID, "2");
}

TEST(AccountOperations, Refresh) {
  Account a;
  // Without any token: login-required, nothing written.
  (void)credentials::Delete(a.target, "oauth");
  AccountState s = a.svc->RefreshAIAccount();
  EXPECT_EQ(s.Status, "login-required");
  EXPECT_EQ(s.Message, "登录已失效，请重新登录。");
  EXPECT_FALSE(osutil::FileExists(merovant::aiAccountStatePath()));
  a.StoreToken();

  // A refused profile is an error, not an expired sign-in; the file keeps its former state.
  AccountState before = merovant::FetchedState();
  before.Username = "old";
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), before));
  int hook = a.platform.Override("GET", "/api/v1/user/profile", fakes::RefusalAnswer(401, "expired"));
  s = a.svc->RefreshAIAccount();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Message, "账户数据刷新失败。");
  EXPECT_EQ(s.Error, "Calverion AI 请求失败：expired");
  EXPECT_EQ(merovant::DefaultAccountState().Username, "old");
  EXPECT_TRUE(a.svc->ReadAccessToken());
  a.platform.RemoveHook(hook);

  s = a.svc->RefreshAIAccount();
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Message, "账户和用量已更新。");
  EXPECT_EQ(merovant::DefaultAccountState().Username, "dev");
}

// Holds one thread at a point of the test's choosing until the test lets it go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  // Waits at the gate, the first time only.
  void Pass() {
    std::unique_lock lock(mu);
    if (reached) return;
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  }
  bool WaitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// The credential manager with one read held at the gate once it has read: that read answers with
// the store as it was when it began, however long the test keeps it.
struct HeldReadStore final : merovant::CredentialStore {
  merovant::CredentialManagerStore store;
  Gate& gate;
  int held;  // the read to hold, 0 = the first
  std::atomic<int> reads{0};
  HeldReadStore(Gate& g, int n) : gate(g), held(n) {}
  core::Status Delete(const std::string& t, const std::string& u) override { return store.Delete(t, u); }
  core::Status Write(const std::string& t, const std::string& u, const std::string& v) override {
    return store.Write(t, u, v);
  }
  core::Result<std::string> Read(const std::string& t, const std::string& u) override {
    auto r = store.Read(t, u);
    if (reads++ == held) gate.Pass();
    return r;
  }
};

// A sign-out that comes while an operation of the old sign-in is under way, its credential read or
// one of its requests held meanwhile: the operation keeps nothing of that sign-in once it is done.
// The account file, the token in memory and in the token file, the credential and Claude Code's
// settings all stay signed out. A newer sign-in in the sign-out's place stays likewise: the old
// token's request refused late ends nothing of it.
TEST(AccountOperations, ASignOutDuringAnOperationIsNeverUndone) {
  struct Case {
    const char* name;
    int heldRead;          // the credential read held; -1: the first request to `heldPath` instead
    const char* heldPath;  // with its answer once let go: the platform's own, or a refusal of this status
    int refusal;
    bool signInMeanwhile;  // a newer sign-in completes while it is held, instead of a sign-out
    std::function<bool(merovant::Service&, const std::string& token)> run;  // true: its answer says signed in
  } cases[] = {
      {"refresh, its profile request held", -1, "/api/v1/user/profile", 0, false,
       [](merovant::Service& s, const std::string&) { return s.RefreshAIAccount().LoggedIn; }},
      {"refresh, its credential read held", 0, "", 0, false,
       [](merovant::Service& s, const std::string&) { return s.RefreshAIAccount().LoggedIn; }},
      // The switch reads the credential once for the account, then for its token.
      {"Claude Code switch to the platform, its token's credential read held", 1, "", 0, false,
       [](merovant::Service& s, const std::string&) { return s.SwitchClaudeCodeProviderWithModel("merovant", "").LoggedIn; }},
      {"model list, its credential read held", 0, "", 0, false,
       [](merovant::Service& s, const std::string&) { return s.GetMerovantModels().models.has_value(); }},
      {"billing switch, its credential read held", 0, "", 0, false,
       [](merovant::Service& s, const std::string&) { return s.SwitchMerovantAPIKeyBillingGroup("standard").LoggedIn; }},
      {"sign-in completion, its profile request held", -1, "/api/v1/user/profile", 0, false,
       [](merovant::Service& s, const std::string& token) { return s.completeMerovantLogin("", "", "", token).has_value(); }},
      {"Codex switch, its credential read held", 0, "", 0, false,
       [](merovant::Service& s, const std::string&) { return s.SwitchCodexAIProvider("merovant").LoggedIn; }},
      {"Claude Code switch to the platform, a newer sign-in while its groups request is held, then refused", -1,
       "/api/v1/groups/available", 401, true,
       [](merovant::Service& s, const std::string&) { return s.SwitchClaudeCodeProviderWithModel("merovant", "").LoggedIn; }},
      {"billing switch, a newer sign-in while its groups request is held, then refused", -1, "/api/v1/groups/available",
       401, true,
       [](merovant::Service& s, const std::string&) { return s.SwitchMerovantAPIKeyBillingGroup("standard").LoggedIn; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ownedtree::RemoveAll(merovant::claudeCodeDir());
    (void)ownedtree::RemoveAll(merovant::configDir());
    Account a;
    a.platform.Keys().SetModels({"m1"});
    ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), merovant::FetchedState()));
    Gate gate;
    if (c.heldRead >= 0) {
      a.svc->credentials = std::make_shared<HeldReadStore>(gate, c.heldRead);
    } else {
      auto seen = std::make_shared<std::atomic<int>>(0);
      a.platform.AddHook([&gate, seen, path = std::string(c.heldPath),
                          refusal = c.refusal](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
        if (r.path != path || (*seen)++ != 0) return std::nullopt;
        gate.Pass();
        if (refusal != 0) return fakes::RefusalAnswer(refusal, "expired");
        return std::nullopt;
      });
    }
    bool signedIn = !c.signInMeanwhile;
    std::thread op([&] { signedIn = c.run(*a.svc, a.token); });
    EXPECT_TRUE(gate.WaitReached());
    const std::string newer = "signin-token-2";
    if (c.signInMeanwhile) {
      a.platform.AcceptToken(newer);
      const auto done = a.svc->completeMerovantLogin("", "", "", newer);
      EXPECT_TRUE(done) << done.error().Text();
    } else {
      const AccountState out = a.svc->LogoutMerovantAI();
      EXPECT_EQ(out.Status, "logged-out") << out.Error;
    }
    gate.Release();
    op.join();
    // The sign-in of now, whichever it is: none after the sign-out, else the newer one.
    const std::string now = c.signInMeanwhile ? newer : "";
    EXPECT_EQ(signedIn, c.signInMeanwhile);
    const AccountState stored = merovant::DefaultAccountState();
    EXPECT_EQ(stored.LoggedIn, c.signInMeanwhile);
    EXPECT_EQ(stored.Message, c.signInMeanwhile ? "登录成功，账户和用量已同步。" : "已退出 Calverion AI。");
    {
      std::lock_guard lock(a.svc->aiAccountMu);
      EXPECT_EQ(a.svc->aiAccessToken, now);
    }
    if (c.signInMeanwhile) {
      EXPECT_EQ(testutil::ReadTextFile(merovant::agentAccessTokenPath()), now + "\n");
    } else {
      EXPECT_FALSE(osutil::FileExists(merovant::agentAccessTokenPath()));
    }
    EXPECT_EQ(credentials::Read(a.target, "oauth").value_or(""), now);
    EXPECT_FALSE(osutil::FileExists(merovant::claudeCodeSettingsPath()));
    // And it stays so: nothing of the old sign-in is left for the next operation to use.
    EXPECT_EQ(a.svc->RefreshAIAccount().Status, c.signInMeanwhile ? "ready" : "login-required");
  }
}

TEST(AccountOperations, LoginCompletion) {
  Account a;
  // Unsupported types and empty tokens fail before anything is stored.
  (void)credentials::Delete(a.target, "oauth");
  auto bad = a.svc->completeMerovantLogin("openai", "mac", "k", a.token);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "不支持的 token 类型：mac");
  EXPECT_EQ(a.svc->completeMerovantLogin("openai", "", "k", "").error().Text(), "登录 token 为空");
  EXPECT_FALSE(a.svc->ReadAccessToken());

  auto ok = a.svc->completeMerovantLogin("", "bearer", "quillmere_managed_key", a.token);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "登录成功，账户和用量已同步。");
  EXPECT_EQ(a.svc->ReadAccessToken().value_or(""), a.token);
  EXPECT_EQ(testutil::ReadTextFile(merovant::agentAccessTokenPath()), a.token + "\n");
  EXPECT_EQ(merovant::DefaultAccountState().Status, "ready");
  const Value providers = Value::parse(testutil::ReadTextFile(merovant::aiProvidersPath()));
  EXPECT_EQ(providers["defaultProvider"], "official");
  const Value& p = providers["providers"][0];
  EXPECT_EQ(p["id"], "merovant-openai");
  EXPECT_EQ(p["baseUrl"], a.platform.URL() + "/v1");
  EXPECT_EQ(p["platform"], "openai");
  EXPECT_EQ(p["keyName"], "quillmere_managed_key");
  EXPECT_EQ(p["credentialService"], "Quillmere/MerovantAI/login/test");
  EXPECT_EQ(p["enabled"], true);
  const std::string text = testutil::ReadTextFile(merovant::aiProvidersPath());
  EXPECT_EQ(text.back(), '}');
  EXPECT_LT(text.find("\"defaultProvider\""), text.find("\"providers\""));

  // A fetch that fails keeps the sign-in as "authorized" with the callback's key name.
  a.platform.Override("GET", "/api/v1/user/profile", fakes::RefusalAnswer(502, "gateway"));
  ok = a.svc->completeMerovantLogin("anthropic", "Bearer", "my_key", a.token);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "登录已保存，账户信息稍后可刷新。");
  const AccountState stored = merovant::DefaultAccountState();
  EXPECT_TRUE(stored.LoggedIn);
  EXPECT_EQ(stored.Status, "authorized");
  EXPECT_EQ(stored.APIKeyName, "my_key");
  EXPECT_EQ(stored.Error, "Calverion AI 请求失败：gateway");
  EXPECT_FALSE(stored.LastUpdatedAt.empty());
}

TEST(AccountOperations, LogoutAndCodexSwitch) {
  Account a;
  ASSERT_TRUE(a.svc->completeMerovantLogin("", "", "", a.token));
  AccountState s = a.svc->SwitchCodexAIProvider("whatever");
  EXPECT_EQ(s.Status, "ready");
  EXPECT_EQ(s.Message, "Codex 配置由工程管理，Quillmere 不修改全局配置。");
  EXPECT_EQ(s.CodexMessage, "Codex 项目配置由工程内 .codex/config.toml 提供。");
  EXPECT_EQ(merovant::DefaultAccountState().Message, s.Message);

  s = a.svc->LogoutMerovantAI();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Status, "logged-out");
  EXPECT_EQ(s.Message, "已退出 Calverion AI。");
  EXPECT_EQ(s.ClaudeMode, "official");
  EXPECT_FALSE(a.svc->ReadAccessToken());
  EXPECT_FALSE(osutil::FileExists(merovant::agentAccessTokenPath()));
  EXPECT_EQ(merovant::DefaultAccountState().Message, "已退出 Calverion AI。");
  EXPECT_EQ(a.svc->RefreshAIAccount().Status, "login-required");
}

}  // namespace
