#include "internal/merovant/client.h"

#include <winsock2.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>

#include "internal/merovant/sandbox_test.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/strutil.h"
#include "tests/fakes/loopback.h"
#include "tests/support/testutil.h"

namespace {

using merovant::Value;
using merovanttest::Sandbox;

TEST(PlatformClient, BaseAddressAndCredentialTarget) {
  const std::string prod = merovant::ProductionBaseURL();
  struct Case {
    const char* name;
    std::string testURL, testFlag;
    std::string base, target;
  } cases[] = {
      {"nothing set", "", "", prod, "Quillmere/MerovantAI/login"},
      {"blanks and trailing slashes", "  http://ai.example:9000///  ", "", "http://ai.example:9000",
       "Quillmere/MerovantAI/login/test"},
      {"scheme in capitals", "HTTPS://ai.example", "", "HTTPS://ai.example", "Quillmere/MerovantAI/login/test"},
      {"another scheme is ignored", "ftp://ai.example", "", prod, "Quillmere/MerovantAI/login"},
      {"no scheme is ignored", "ai.example/api", "", prod, "Quillmere/MerovantAI/login"},
      {"no host is ignored", "http:///path", "", prod, "Quillmere/MerovantAI/login"},
      {"ignored address, test flag set", "ftp://ai.example", " yes ", merovant::TestEndpointURL(),
       "Quillmere/MerovantAI/login/test"},
      {"both set: the address wins", "http://ai.example", "1", "http://ai.example",
       "Quillmere/MerovantAI/login/test"},
      {"the production address itself", prod + "/", "1", prod, "Quillmere/MerovantAI/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", c.testURL);
    core::Setenv("QUILLMERE_MEROVANT_TEST", c.testFlag);
    EXPECT_EQ(merovant::merovantAIBaseURLCurrent(), c.base);
    EXPECT_EQ(merovant::CurrentBaseURL(), c.base);
    EXPECT_EQ(merovant::merovantCredentialServiceCurrent(), c.target);
  }
  core::Setenv("QUILLMERE_MEROVANT_TEST", "");
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", "http://ai.example");
  EXPECT_TRUE(merovant::isMerovantAIBaseURL(" " + core::ToUpperASCII(prod) + "/ "));
  EXPECT_TRUE(merovant::isMerovantAIBaseURL("http://AI.example//"));
  EXPECT_FALSE(merovant::isMerovantAIBaseURL("http://ai.example/v1"));
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", "");
  EXPECT_EQ(merovant::TestEndpointURL().substr(0, 7), "http://");
  EXPECT_TRUE(core::HasSuffix(merovant::TestEndpointURL(), ":8081"));
}

// A test address with a user name and password in it is used as given, but neither the log nor
// the page sees them: an account record's error names the address without them.
TEST(PlatformClient, TheTestAddressPasswordReachesNeitherLogNorPage) {
  Sandbox s;
  s.StoreToken();
  testutil::EnvScope env;
  env.Set("QUILLMERE_MEROVANT_TEST", "");
  env.Set("QUILLMERE_MEROVANT_TEST_BASE_URL", "http://tester:s3cr3t-pw@127.0.0.1:9/ai/");
  EXPECT_EQ(merovant::merovantAIBaseURLCurrent(), "http://tester:s3cr3t-pw@127.0.0.1:9/ai");
  const std::string log = testutil::ReadTextFile(applog::Path());
  EXPECT_NE(log.find("using a test AI platform address: http://127.0.0.1:9/ai"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  EXPECT_EQ(log.find("tester"), std::string::npos) << log;
  // Nothing listens there: the refresh fails, and its record goes to the page.
  const merovant::AccountState got = s.svc->RefreshAIAccount();
  EXPECT_EQ(got.Status, "error");
  EXPECT_NE(got.Error.find("\"http://127.0.0.1:9/ai/api/v1/user/profile\""), std::string::npos) << got.Error;
  const std::string page = merovant::AccountStateJSON(got).dump();
  EXPECT_EQ(page.find("s3cr3t-pw"), std::string::npos) << page;
  EXPECT_EQ(page.find("tester"), std::string::npos) << page;
}

// Every way an answer can fail, through one operation.
TEST(PlatformClient, RequestRoutineAnswers) {
  Sandbox s;
  s.platform.AcceptToken(s.token);
  merovant::Client c = s.Client();
  const std::string path = "/api/v1/user/profile";
  fakes::AIAnswer html;
  html.status = 502;
  html.contentType = "text/html";
  html.body = "<html><body>bad gateway</body></html>";
  fakes::AIAnswer noData;
  noData.body = R"({"code":0,"message":"ok"})";
  fakes::AIAnswer huge = fakes::EnvelopeAnswer({{"blob", std::string(4u << 20, 'x')}});
  fakes::AIAnswer list;
  list.body = R"([{"code":0}])";
  fakes::AIAnswer noCode;
  noCode.body = R"({"data":{"id":5}})";
  fakes::AIAnswer listData = fakes::EnvelopeAnswer({1, 2});
  fakes::AIAnswer slow = fakes::EnvelopeAnswer({{"id", 1}});
  slow.delay = std::chrono::seconds(20);
  fakes::AIAnswer codeText;
  codeText.body = R"({"code":"0","data":{}})";
  struct Case {
    const char* name;
    fakes::AIAnswer answer;
    std::string error;  // "" = success
    int status = -1, code = -1;  // the APIError expected, -1 = none
    Value data = nullptr;
  } cases[] = {
      {"401 with a message", fakes::RefusalAnswer(401, "token expired"), "Calverion AI 请求失败：token expired", 401, 0},
      {"403 with a blank message", fakes::RefusalAnswer(403, "  "), "Calverion AI 请求失败：403 Forbidden", 403, 0},
      {"502 HTML", html, "Calverion AI 请求失败：502 Bad Gateway", 502, 0},
      {"code 1001 with a message", fakes::CodeAnswer(1001, "余额不足"), "Calverion AI 请求失败：余额不足", 200, 1001},
      {"code 1001 without a message", fakes::CodeAnswer(1001, ""), "Calverion AI 请求失败（HTTP 200）", 200, 1001},
      {"no data", noData, "", -1, -1, Value::object()},
      {"over 4 MiB", huge, "解析 Calverion AI 响应失败：", -1, -1},
      {"a list body", list, "解析 Calverion AI 响应失败：", -1, -1},
      {"code that is a text", codeText, "解析 Calverion AI 响应失败：", -1, -1},
      {"an object without code", noCode, "", -1, -1, Value{{"id", 5}}},
      {"data that is not an object", listData, "解析 Calverion AI 数据失败：", -1, -1},
      {"slower than the limit", slow, "deadline", -1, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int hook = s.platform.Override("GET", path, tc.answer);
    // The limit shortened only where it is what the case is about.
    c.Timeout = tc.answer.delay.count() > 0 ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(15'000);
    auto r = c.Profile(s.token);
    s.platform.RemoveHook(hook);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, tc.data);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
    const merovant::APIError* api = merovant::FindAPIError(r.error());
    if (tc.status < 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, tc.status);
      EXPECT_EQ(api->Code, tc.code);
    }
  }
  // A refusal wrapped in another message is still found.
  auto refused = c.Profile("someone else");
  ASSERT_FALSE(refused);
  const core::Error wrapped = core::Wrapf(refused.error(), "迁移现有 anthropic API Key 到目标分组失败：{}");
  ASSERT_NE(merovant::FindAPIError(wrapped), nullptr);
  EXPECT_EQ(merovant::FindAPIError(wrapped)->StatusCode, 401);
}

TEST(PlatformClient, HeadersQueriesAndBodies) {
  Sandbox s;
  s.platform.AcceptToken(s.token);
  merovant::Client c = s.Client();
  ASSERT_TRUE(c.AuthMe(s.token, "Asia/Shanghai"));
  ASSERT_TRUE(c.Subscriptions(s.token, "UTC"));
  ASSERT_TRUE(c.ListAPIKeys(s.token, "quillmere_", ""));
  ASSERT_TRUE(c.ListAPIKeys(s.token, "", " 7 "));
  ASSERT_TRUE(c.CreateAPIKey(s.token, "quillmere_managed_key", "12", "idem-1"));
  ASSERT_FALSE(c.Profile(""));  // sent, and refused
  Value out;
  ASSERT_TRUE(c.Post("/api/v1/keys", s.token, Value{{"b", 1}, {"a", "x"}}, {{"idempotency-key", "idem-2"}}, &out));

  EXPECT_EQ(s.platform.RequestLines(),
            (std::vector<std::string>{
                "GET /api/v1/auth/me?timezone=Asia%2FShanghai",
                "GET /api/v1/subscriptions?timezone=UTC",
                "GET /api/v1/keys?page=1&page_size=100&search=quillmere_&status=active",
                "GET /api/v1/keys?group_id=7&page=1&page_size=100&search=&status=active",
                "POST /api/v1/keys",
                "GET /api/v1/user/profile",
                "POST /api/v1/keys",
            }));
  const auto r = s.platform.Requests();
  EXPECT_EQ(r[0].Header("Authorization"), "Bearer " + s.token);
  EXPECT_EQ(r[0].Header("Accept"), "application/json");
  EXPECT_EQ(r[0].Header("Content-Type"), "");
  EXPECT_EQ(r[4].Header("Content-Type"), "application/json");
  EXPECT_EQ(r[4].Header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(r[4].body, R"({"group_id":12,"name":"quillmere_managed_key"})");
  EXPECT_EQ(core::TrimSpace(r[5].Header("Authorization")), "Bearer");  // sent as "Bearer " and an empty token
  EXPECT_EQ(r[6].Header("Idempotency-Key"), "idem-2");
  EXPECT_EQ(r[6].body, R"({"a":"x","b":1})");
}

TEST(PlatformClient, GroupIDPayloadRule) {
  struct Case {
    const char* name;
    Value in;
    std::string body;
  } cases[] = {
      {"integer text", "12", "12"},   {"integer text with blanks", " 12 ", "12"}, {"number", 12, "12"},
      {"fraction", 12.5, "12.5"},     {"other text", "g-12", "\"g-12\""},          {"absent", nullptr, "null"},
      {"negative", "-3", "-3"},       {"too large for 64 bits", "99999999999999999999", "\"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merovant::normalizeAPIGroupIDForPayload(c.in).dump(), c.body);
  }
}

TEST(PlatformClient, KeyOperationsAndModelList) {
  Sandbox s;
  s.platform.AcceptToken(s.token);
  merovant::Client c = s.Client();
  // A blank key id sends nothing.
  auto blank = c.UpdateAPIKeyGroup(s.token, "   ", 7);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "API Key ID 为空");
  EXPECT_TRUE(s.platform.Requests().empty());
  // The key id is one escaped path segment.
  const Value key = s.platform.Keys().AddKey({{"id", "a/b c"}, {"name", "k"}, {"group_id", 1}});
  auto moved = c.UpdateAPIKeyGroup(s.token, " a/b c ", "7");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(s.platform.Requests().back().Line(), "PUT /api/v1/keys/a%2Fb%20c");
  EXPECT_EQ(s.platform.Requests().back().body, R"({"group_id":7})");
  // A listing whose data is a list does not decode.
  const int hook = s.platform.Override("GET", "/api/v1/keys", fakes::EnvelopeAnswer({1}));
  auto odd = c.ListAPIKeys(s.token, "", "");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(core::HasPrefix(odd.error().Text(), "解析 Calverion AI 数据失败："));
  s.platform.RemoveHook(hook);

  // The model list: the key's secret as the bearer, no envelope.
  fakes::AIAnswer models;
  models.body = R"({"data":[{"id":" m1 "},{"id":""},{"id":"m2"},{"id":"m1"}]})";
  int h = s.platform.Override("GET", "/v1/models", models);
  auto ids = c.ListOpenAIModels(key["key"].get<std::string>());
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1", "m2", "m1"}));
  EXPECT_EQ(s.platform.Requests().back().Header("Authorization"), "Bearer " + key["key"].get<std::string>());
  s.platform.RemoveHook(h);
  auto refused = c.ListOpenAIModels("not a key");
  ASSERT_FALSE(refused);
  ASSERT_NE(merovant::FindAPIError(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Text(), "Calverion AI 请求失败：401 Unauthorized");
  fakes::AIAnswer garbage;
  garbage.body = "<html>";
  h = s.platform.Override("GET", "/v1/models", garbage);
  auto bad = c.ListOpenAIModels("x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::HasPrefix(bad.error().Text(), "模型列表响应格式无效：")) << bad.error().Text();
  s.platform.RemoveHook(h);
}

// A redirect to another host never carries the sign-in token there.
TEST(PlatformClient, RedirectsStayOnThePlatform) {
  Sandbox s;
  s.platform.AcceptToken(s.token);
  fakes::LoopbackServer other;
  std::vector<std::string> seen;
  std::mutex mu;
  other.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.get_header_value("Authorization"));
    res.set_content(R"({"code":0,"data":{"id":"elsewhere"}})", "application/json");
  });
  ASSERT_TRUE(other.Start(0));
  const int otherPort = other.Port();
  fakes::AIAnswer away;
  away.status = 302;
  away.headers = {{"Location", "http://127.0.0.1:" + std::to_string(otherPort) + "/api/v1/user/profile"}};
  fakes::AIAnswer here;
  here.status = 307;
  here.headers = {{"Location", "/api/v1/user/profile"}};
  merovant::Client c = s.Client();

  int hook = s.platform.Override("GET", "/api/v1/auth/me", away);
  auto r = c.AuthMe(s.token, "UTC");
  ASSERT_FALSE(r);
  ASSERT_NE(merovant::FindAPIError(r.error()), nullptr);
  EXPECT_EQ(merovant::FindAPIError(r.error())->StatusCode, 302);
  s.platform.RemoveHook(hook);

  hook = s.platform.Override("GET", "/api/v1/auth/me", here);
  auto followed = c.AuthMe(s.token, "UTC");
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(s.platform.Requests().back().Line(), "GET /api/v1/user/profile");
  EXPECT_EQ(s.platform.Requests().back().Header("Authorization"), "Bearer " + s.token);
  s.platform.RemoveHook(hook);
  other.Stop();
  EXPECT_TRUE(seen.empty());
}

// The model list carries the managed key: a redirect to another host is not followed with it.
TEST(PlatformClient, TheModelListKeepsTheKeyOnThePlatform) {
  Sandbox s;
  fakes::LoopbackServer other;
  std::atomic<int> reached{0};
  other.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content(R"({"data":[{"id":"elsewhere"}]})", "application/json");
  });
  ASSERT_TRUE(other.Start(0));
  const int otherPort = other.Port();
  fakes::AIAnswer away;
  away.status = 302;
  away.headers = {{"Location", "http://127.0.0.1:" + std::to_string(otherPort) + "/v1/models"}};
  const int hook = s.platform.Override("GET", "/v1/models", away);
  auto ids = s.Client().ListOpenAIModels("sk-managed");
  s.platform.RemoveHook(hook);
  other.Stop();
  ASSERT_FALSE(ids);
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
