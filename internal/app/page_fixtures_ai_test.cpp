// The AI account's recorded answers for the page tests' fake bridge (see page_fixtures_test.cpp):
// the account record signed out, signed in with standard billing, with a subscription, on the
// platform and after failures; the sign-in record in each of its statuses; the model list. The
// values that differ from run to run (times, ports, the state, the fake platform's address) are
// pinned, so a file changes only when a record does.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/app/page_fixtures_test.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/aiplatform/browser.h"
#include "tests/fakes/aiplatform/signin.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

using pagefixtures::WriteFixture;

// The record as the pages receive it, with the values of this run replaced by fixed ones.
Json Pinned(Json j, const std::string& platformURL) {
  // Replaces a value only where the key is present, so one function serves the different records
  // and a key that a record lacks stays absent from its fixture.
  const auto pin = [&](const char* key, Json value) {
    if (j.contains(key)) j[key] = std::move(value);
  };
  pin("lastUpdatedAt", "2025-03-03T09:00:05+08:00");
  pin("startedAt", "2025-03-03T09:00:05+08:00");
  pin("finishedAt", "2025-03-03T09:00:20+08:00");
  pin("state", "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // Port 0 is kept as it is. Otherwise the callback address is replaced along with the port, so
  // that the two still agree.
  if (j.contains("port") && j["port"] != 0) {
    j["port"] = 1456;
    j["callbackUrl"] = "http://127.0.0.1:1456/oauth/openai/callback";
  }
  // An empty address is left empty, so a record without a sign-in address keeps showing that.
  if (j.contains("authUrl") && j["authUrl"] != "")
    j["authUrl"] = "http://127.0.0.1:18620/fake/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A1456%2Foauth%2Fopenai%2Fcallback%2F0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  for (auto& [key, value] : j.items()) {
    if (!value.is_string()) continue;
    std::string text = value.get<std::string>();
    for (size_t at; (at = text.find(platformURL)) != std::string::npos;) text.replace(at, platformURL.size(), "http://127.0.0.1:18620");
    value = text;
  }
  return j;
}

// Polls until the sign-in is no longer running, for at most 1000 waits of 10 ms, about 10 seconds.
// After that it returns the last record even if it is still running, so the caller has to check
// the status.
merovant::aiOAuthSession Ended(merovant::Service& s) {
  merovant::aiOAuthSession r = s.GetAIOAuthState();
  for (int i = 0; i < 1000 && r.Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = s.GetAIOAuthState();
  }
  return r;
}

// The steps share one service and one fake platform, so their order matters: each record shows the
// state that the steps before it left behind.
TEST(PageFixtures, AIAccountAndSignIn) {
  merovanttest::Sandbox box;
  merovant::Service& s = *box.svc;
  const std::string url = box.platform.URL();
  const auto pinned = [&](const auto& record) { return Pinned(Json(record), url); };
  auto& platform = box.platform;
  // The account has two groups, 5 with standard billing and 8 with a subscription, and its managed
  // key starts in group 5.
  platform.Account().SetProfile({{"id", 7}, {"username", "lin"}, {"email", "lin@example.com"}, {"balance", 18.5},
                                 {"concurrency", 3}, {"status", "active"}});
  platform.Account().SetAuthMe({{"avatar_url", url + "/avatar/7.png"}});
  platform.Account().SetDashboard({{"api_key_count", 2}, {"today_requests", 12}, {"today_cost", 0.42}});
  platform.Account().SetGroups({{{"id", 5}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}},
                                {{"id", 8}, {"name", "周订阅"}, {"platform", "anthropic"}, {"billing_type", "subscription"}}});
  platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 5}});
  platform.Keys().SetModels({"deepseek-v3", "claude-sonnet-4"});

  // The account record.
  Json account = Json::object(), refresh = Json::object(), models = Json::object(), claude = Json::object();
  // Both signed-out answers have to be taken before the login below.
  account["signedOut"] = pinned(s.GetAIAccountState());
  refresh["loginRequired"] = pinned(s.RefreshAIAccount());
  const std::string token = platform.Signin().Token();
  // The fake platform is told to accept the token before the login uses it.
  platform.AcceptToken(token);
  ASSERT_TRUE(s.completeMerovantLogin("openai", "Bearer", "quillmere_managed_key", token));
  account["standard"] = pinned(s.GetAIAccountState());
  models["models"] = pinned(s.GetMerovantModels());
  claude["onPlatform"] = pinned(s.SwitchClaudeCodeProviderWithModel("merovant", "deepseek-v3"));
  // An active subscription for group 8, with 3.25 of its weekly 20 used. It is added only now, so
  // that the standard record above is taken without it.
  platform.Account().SetSubscriptions({{{"status", "active"},
                                        {"group_id", 8},
                                        {"weekly_usage_usd", 3.25},
                                        {"expires_at", "2026-12-31T00:00:00Z"},
                                        {"group", {{"id", 8}, {"name", "周订阅"}, {"weekly_limit_usd", 20}}}}});
  refresh["subscription"] = pinned(s.RefreshAIAccount());
  // The profile request answers 502 for this one refresh. The hook is removed right after, so the
  // later steps reach the normal answer again.
  const int failing = platform.Override("GET", "/api/v1/user/profile", fakes::RefusalAnswer(502, "gateway"));
  refresh["failed"] = pinned(s.RefreshAIAccount());
  platform.RemoveHook(failing);
  platform.Keys().SetModels({});
  models["empty"] = pinned(s.GetMerovantModels());

  // The sign-in record.
  Json state = Json::object(), start = Json::object(), stop = Json::object();
  // The idle records come first, before any sign-in has been started on this service.
  state["idle"] = pinned(s.GetAIOAuthState());
  stop["idle"] = pinned(s.StopAIOAuth());
  // This sign-in is left waiting while its state is recorded, then stopped; the state read
  // afterwards shows what a stop leaves behind.
  start["waiting"] = pinned(s.StartCodexOAuth());
  state["waiting"] = pinned(s.GetAIOAuthState());
  stop["stopped"] = pinned(s.StopAIOAuth());
  state["stopped"] = pinned(s.GetAIOAuthState());
  // With the address request refused, the start itself answers with the failure.
  const int refused = platform.Override("GET", "/api/v1/user/oauth/openai/auth-url", fakes::RefusalAnswer(503, "busy"));
  start["failed"] = pinned(s.StartCodexOAuth());
  platform.RemoveHook(refused);
  fakes::FakeBrowser browser;
  // Addresses the service opens go to the fake browser from here on; the waiting and stopped
  // records were taken before it was set.
  s.openURL = browser.Opener();
  for (const auto& [situation, outcome] : {std::pair{"authorized", fakes::SigninArea::Outcome::Success},
                                           std::pair{"callbackReceived", fakes::SigninArea::Outcome::CodeOnly},
                                           std::pair{"error", fakes::SigninArea::Outcome::ErrorWithSuccess}}) {
    // The outcome is set before the start, since the browser may follow the address as soon as it
    // is opened. Each round waits for its sign-in to end before the next one begins.
    platform.Signin().SetOutcome(outcome);
    ASSERT_EQ(s.StartCodexOAuth().Status, "waiting");
    state[situation] = pinned(Ended(s));
  }
  // These spot checks confirm that the steps reached the intended situations; a wrong status would
  // otherwise be recorded as if it were right.
  EXPECT_EQ(state["authorized"]["status"], "authorized") << state["authorized"].dump();
  EXPECT_EQ(state["callbackReceived"]["code"], "auth-code-1") << state["callbackReceived"].dump();
  EXPECT_EQ(account["standard"]["avatarUrl"], "http://127.0.0.1:18620/avatar/7.png");
  EXPECT_EQ(refresh["subscription"]["canSwitchAPIKeyBillingGroup"], true);
  EXPECT_EQ(claude["onPlatform"]["claudeModel"], "deepseek-v3");

  // Files are written only at the end, so a failed ASSERT above leaves them untouched. A failed
  // EXPECT does not stop the test, and the files are still written.
  WriteFixture("GetAIAccountState", account);
  WriteFixture("RefreshAIAccount", refresh);
  WriteFixture("SwitchClaudeCodeProviderWithModel", claude);
  WriteFixture("GetMerovantModels", models);
  WriteFixture("GetAIOAuthState", state);
  WriteFixture("StartCodexOAuth", start);
  WriteFixture("StopAIOAuth", stop);
}

}  // namespace
