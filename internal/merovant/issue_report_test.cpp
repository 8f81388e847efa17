/*
 * Runs the issue report from OpenIssueReport to the address handed to the browser, against a fake
 * platform that can be told what to answer. The fixture signs in and replaces the browser with a
 * list, so a test can tell both which address was opened and that none was. One test feeds a table
 * of answers through the whole path, another checks the request and the facts it carries. The
 * others call the key and account checks directly and go through the cases without a token or a
 * browser.
 */
#include <gtest/gtest.h>

#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "tests/fakes/aiplatform/tickets.h"

namespace {

using merovant::Value;
using merovanttest::Sandbox;

// The lambda keeps `this`, so a Report has to stay where it was built.
struct Report : Sandbox {
  std::vector<std::string> opened;
  Report() {
    StoreToken();
    svc->openURL = [this](const std::string& url) { opened.push_back(url); };
  }
};

// An empty `error` marks a row that must succeed and open `opened`; in the other rows `opened`
// stays empty and the error text must match to the letter.
TEST(IssueReport, TicketAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;  // as sent; a "{base}" is the platform's address
    std::string opened;
    const char* error;
  } cases[] = {
      {"201 created, /bugsvr path with query", 201,
       R"({"code":"created","data":{"report_url":"{base}/bugsvr/report/7?q=a%20b#top"}})",
       "{base}/issuecenter/report/7?q=a%20b#top", ""},
      {"exactly /bugsvr", 200, R"({"code":"OK","data":{"report_url":"https://tickets.example/bugsvr"}})",
       "https://tickets.example/issuecenter", ""},
      {"/bugsvr2 stays", 200, R"({"data":{"report_url":"https://tickets.example/bugsvr2/x"}})",
       "https://tickets.example/bugsvr2/x", ""},
      {"200 with ERROR", 200, R"({"code":"ERROR","data":{"report_url":"https://tickets.example/r/1"}})", "",
       "问题反馈服务返回无效票据"},
      {"a number for code", 200, R"({"code":0,"data":{"report_url":"https://tickets.example/r/1"}})",
       "https://tickets.example/r/1", ""},
      {"no address", 201, R"({"code":"CREATED","data":{"report_url":"  "}})", "", "问题反馈服务返回无效票据"},
      {"a blank in front", 200, R"({"code":"OK","data":{"report_url":" https://tickets.example/r/1"}})", "",
       "问题反馈服务返回无效地址"},
      {"a file address", 200, R"({"code":"OK","data":{"report_url":"file:///C:/Windows/System32/calc.exe"}})", "",
       "问题反馈服务返回无效地址"},
      {"no host", 200, R"({"code":"OK","data":{"report_url":"mailto:a@b.example"}})", "", "问题反馈服务返回无效地址"},
      {"401 with a request id", 401, R"({"message":"token bad","request_id":"r-9"})", "",
       "申请问题反馈票据失败：登录已失效，请重新登录 Calverion AI（请求 ID：r-9）"},
      {"403 with its message", 403, R"({"message":"  forbidden  "})", "", "申请问题反馈票据失败：forbidden"},
      {"502 HTML", 502, "<html><body>Bad Gateway</body></html>", "", "申请问题反馈票据失败：502 Bad Gateway"},
  };
  // One fixture serves all rows, so what a row leaves behind has to be cleared before the next.
  Report r;
  const auto fill = [&](std::string s) {
    // The 6 is the length of "{base}". The loop ends because the platform's address does not
    // contain that text itself.
    for (size_t at; (at = s.find("{base}")) != std::string::npos;) s.replace(at, 6, r.platform.URL());
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the address opened by an earlier row would still be in the list and break the
    // comparison.
    r.opened.clear();
    r.platform.ClearHooks();
    fakes::AIAnswer a;
    a.status = c.status;
    a.body = fill(c.body);
    r.platform.Override("POST", "/issuecenter/api/v1/report-tickets", a);
    const core::Status st = r.svc->OpenIssueReport();
    if (std::string(c.error).empty()) {
      // A failed ASSERT leaves the test function, so the rows after it do not run.
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(r.opened, (std::vector<std::string>{fill(c.opened)}));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // A refused answer must not reach the browser at all.
      EXPECT_TRUE(r.opened.empty());
    }
  }
}

TEST(IssueReport, RequestAndEnvironment) {
  Report r;
  // A base address with a final "/" gives one "/" before the path.
  r.svc->baseURL = [&r] { return r.platform.URL() + "/"; };
  r.svc->reportEnvironment = [] {
    merovant::IssueReportEnvironment e;
    // Blank, so quillmere_ver falls back to AppBuild; both keys then carry the trimmed "v2.0.1".
    e.QuillmereVersion = "  ";
    e.AppBuild = " v2.0.1 ";
    e.TarvoxVersion = "1.4.0";
    // 600 one-byte characters, which are cut to exactly 512.
    e.Locale = std::string(200 * 3, 'x');
    // 200 three-byte characters: the cut at 512 bytes must not split the 171st.
    e.TarvoxChip.clear();
    for (int i = 0; i < 200; ++i) e.TarvoxChip += "中";
    // Two of the five survive: "pin tool" has a blank inside, the name of 49 letters is one too
    // long, and "empty" is a valid name with a blank value.
    e.Components = {{"pin-tool", "0.3"}, {"pin tool", "x"}, {std::string(49, 'a'), "x"}, {std::string(48, 'b'), "ok"},
                    {"empty", "  "}};
    return e;
  };
  merovant::AccountState account = merovant::LoggedOutDefaultState();
  // An address below the maker's domain, which brings in reporter_kind. It is written to the state
  // file because OpenIssueReport reads the account from the stored state.
  account.Email = "dev@qa.calverion.com";
  ASSERT_TRUE(merovant::WriteAccountState(r.svc->statePath(), account));
  ASSERT_TRUE(r.svc->OpenIssueReport());
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(r.opened[0], r.platform.URL() + "/issuecenter/report/1");

  const fakes::AIRequest req = r.platform.Requests().back();
  EXPECT_EQ(req.Line(), "POST /issuecenter/api/v1/report-tickets");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + r.token);
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  const Value env = r.platform.Tickets().Environments().back();
  std::string chip;
  // 170 characters take 510 bytes; one more would end at 513.
  for (int i = 0; i < 170; ++i) chip += "中";
  const Value want = {{"quillmere_ver", "v2.0.1"},
                      {"tarvox_ver", "1.4.0"},
                      {"tarvox_chip", chip},
                      {"app_build", "v2.0.1"},
                      {"os", "windows"},
                      {"arch", "amd64"},
                      {"locale", std::string(512, 'x')},
                      {"timezone", "UTC"},
                      {"reporter_kind", "internal_tester"},
                      {"component_pin-tool", "0.3"},
                      {"component_" + std::string(48, 'b'), "ok"}};
  // The whole object is compared, so a key too many fails as well as a missing one.
  EXPECT_EQ(env, want);
  // Compact, with the keys in ascending order.
  EXPECT_EQ(req.body.rfind("{\"environment\":{\"app_build\":\"v2.0.1\",\"arch\":\"amd64\",", 0), 0u) << req.body;
}

TEST(IssueReport, KeysAndAccounts) {
  // Blanks around a key are trimmed before the check, and "Token2" merely begins like a secret's
  // name.
  for (const char* ok : {"os", " quillmere_ver ", "a-b_C9", "Token2"}) EXPECT_TRUE(merovant::safeIssueReportEnvironmentKey(ok)) << ok;
  for (const char* bad : {"", "  ", "a b", "ä", "token", "SECRET", "Ticket", "password", "user_token", "Access_Token",
                          "k.v"})
    EXPECT_FALSE(merovant::safeIssueReportEnvironmentKey(bad)) << bad;
  EXPECT_TRUE(merovant::safeIssueReportEnvironmentKey(std::string(64, 'k')));
  EXPECT_FALSE(merovant::safeIssueReportEnvironmentKey(std::string(65, 'k')));

  // The rows below hold for a build whose maker domain is calverion.com.
  merovant::AccountState a;
  for (const char* who : {"x@calverion.com", " X@CALVERION.COM ", "calverion.com", "x@mail.calverion.com"}) {
    a.Email = who;
    EXPECT_TRUE(merovant::isCalverionInternalAccount(a)) << who;
  }
  // The first lacks an "@" or "." right before the domain, the second goes on after it, and the
  // third is empty.
  for (const char* who : {"x@notcalverion.com", "x@calverion.com.evil", ""}) {
    a.Email = who;
    EXPECT_FALSE(merovant::isCalverionInternalAccount(a)) << who;
  }
  // With the e-mail emptied, only the username can bring the match.
  a.Email.clear();
  a.Username = "ops@calverion.com";
  EXPECT_TRUE(merovant::isCalverionInternalAccount(a));
}

TEST(IssueReport, NotSignedInOrNoBrowser) {
  Report r;
  (void)credentials::Delete(r.target, "oauth");
  const core::Status st = r.svc->OpenIssueReport();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "请先登录 Calverion AI 后再反馈问题");
  // The missing token is noticed before anything is sent.
  EXPECT_TRUE(r.platform.Requests().empty());

  // Signed in again, so that the next failure can come only from the missing openURL.
  r.StoreToken();
  r.svc->openURL = nullptr;
  const core::Status none = r.svc->OpenIssueReport();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "无法打开问题反馈页面");
  // A refusal by the platform does not end the sign-in.
  r.platform.RevokeToken(r.token);
  EXPECT_FALSE(r.svc->OpenIssueReport());
  // A token that is gone would read as "" and fail the comparison.
  EXPECT_EQ(r.svc->ReadAccessToken().value_or(""), r.token);
}

}  // namespace
