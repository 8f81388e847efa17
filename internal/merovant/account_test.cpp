/*
 * Checks how a signed-in account is kept on disk and in memory, first through free functions and
 * then through a service built by the sandbox. The free-function tests fix the account file's
 * exact text, its decoding and the lenient readers for loosely typed server values. The service
 * tests follow one token through the credential store, the token file and memory, and check that
 * these agree when a sign-in is stored, lost or ended. The files and credentials live outside the
 * test objects, so a test that needs one absent removes it itself. A generation number ties a
 * state to the sign-in it was built under.
 */
#include "internal/merovant/account.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/merovant/uninstall.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

using merovant::AccountState;
using merovant::Value;
using merovanttest::Sandbox;

// The whole text is compared, so key order, indentation, the missing final newline and the choice
// of keys written at zero or empty are all part of the format. Fields such as the user name and
// the error are left out when empty, while "usage" stays as null.
TEST(AccountState, DefaultFileByteForByte) {
  const std::string path = merovant::aiAccountStatePath();
  EXPECT_EQ(path, winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "config", "ai-account.json"));
  ASSERT_TRUE(merovant::WriteAccountState(path, merovant::LoggedOutDefaultState()));
  EXPECT_EQ(testutil::ReadTextFile(path), R"({
  "loggedIn": false,
  "status": "logged-out",
  "message": "尚未登录 Calverion AI。",
  "balance": 0,
  "frozenBalance": 0,
  "concurrency": 0,
  "apiKeyQuota": 0,
  "apiKeyQuotaUsed": 0,
  "usage5h": 0,
  "usage1d": 0,
  "usage7d": 0,
  "platformQuotaCount": 0,
  "apiKeyCount": 0,
  "usage": null,
  "codexMode": "",
  "codexMessage": "",
  "claudeMode": "",
  "claudeMessage": "",
  "claudeOtherAvailable": false
})");
  // Without LOCALAPPDATA the folder is directly below the home.
  const std::string local = core::Getenv("LOCALAPPDATA");
  core::Setenv("LOCALAPPDATA", "");
  // An expectation and not an assertion, so that a mismatch still reaches the line that restores
  // the variable.
  EXPECT_EQ(merovant::aiAccountStatePath(),
            winpath::Join(core::Getenv("USERPROFILE"), "Quillmere", "config", "ai-account.json"));
  // The environment belongs to the whole process: left empty, it would send later tests to the
  // folder below the home.
  core::Setenv("LOCALAPPDATA", local);
}

// Encodes a state, decodes the text and encodes it again. The two texts are compared and not the
// states, because the NaN quota is written as 0 and so can't come back as it was.
TEST(AccountState, FilledStateRoundTripsInTableOrder) {
  AccountState s = merovant::FetchedState();
  s.Username = "dev";
  s.Balance = 12.5;
  s.FrozenBalance = 3;
  s.Concurrency = 4;
  s.APIKeyQuota = std::nan("");
  s.SubscriptionLimit = 20;
  s.CanSwitchAPIKeyBillingGroup = true;
  s.Usage = {{"balance", "余额", 12.5, "$12.50", "可用"}, {"api_keys", "API 密钥", 1, "1", ""}};
  s.LastUpdatedAt = "2026-03-05T14:07:09+08:00";
  const std::string text = merovant::AccountStateFileText(s);
  // The match spans three lines, so it checks the order of neighbouring fields as well as their
  // values, and that a whole number such as 3 is written without a decimal point.
  EXPECT_NE(text.find("\"balance\": 12.5,\n  \"frozenBalance\": 3,\n  \"concurrency\": 4,"), std::string::npos);
  EXPECT_NE(text.find("\"apiKeyQuota\": 0,"), std::string::npos);  // not a number: written as 0
  EXPECT_NE(text.find("\"subscriptionLimit\": 20,"), std::string::npos);
  EXPECT_NE(text.find(R"("value": 1,
      "valueText": "1"
    })"), std::string::npos) << text;  // no empty detail
  EXPECT_EQ(text.back(), '}');
  // Decoding fills in an existing state, and this one starts signed out: a field the decoder
  // missed would keep its default and show up as a difference in the text.
  AccountState back = merovant::LoggedOutDefaultState();
  ASSERT_TRUE(merovant::DecodeAccountState(text, back));
  EXPECT_EQ(merovant::AccountStateFileText(back), text);
}

// Decoding is all or nothing. In the "mistyped" case loggedIn and status are valid, but the
// balance given as text rejects the file, so neither of them survives. Keys that are merely absent
// or null don't reject it: they leave the default, which is why a signed-in state can still carry
// the logged-out message.
TEST(AccountState, OddFilesReadAsTheDefault) {
  const std::string path = merovant::aiAccountStatePath();
  struct Case {
    const char* name;
    // Empty means that no file is written, which tests a missing file and not one of zero length.
    std::string file;
    bool loggedIn;
    std::string status, message;
  } cases[] = {
      {"missing", "", false, "logged-out", "尚未登录 Calverion AI。"},
      {"malformed", "{\"loggedIn\": true,", false, "logged-out", "尚未登录 Calverion AI。"},
      {"not an object", "[1]", false, "logged-out", "尚未登录 Calverion AI。"},
      {"mistyped", R"({"loggedIn": true, "status": "ready", "balance": "12"})", false, "logged-out",
       "尚未登录 Calverion AI。"},
      {"fraction in an integer", R"({"loggedIn": true, "concurrency": 1.5})", false, "logged-out",
       "尚未登录 Calverion AI。"},
      {"keys missing keep the default", R"({"loggedIn": true, "status": "ready"})", true, "ready",
       "尚未登录 Calverion AI。"},
      {"names match ignoring case, null keeps", R"({"LoggedIn": true, "STATUS": "ready", "message": null})", true,
       "ready", "尚未登录 Calverion AI。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ownedtree::RemoveAll(path);
    if (!c.file.empty()) testutil::WriteTextFile(path, c.file);
    const AccountState s = merovant::DefaultAccountState();
    EXPECT_EQ(s.LoggedIn, c.loggedIn);
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.Message, c.message);
  }
}

// The server may send a number as text, leave out a key or nest it deeper, so these readers answer
// with an empty text, 0 or a null pointer where nothing fits.
TEST(AccountState, ValueReaders) {
  struct TextCase {
    Value v;
    std::string text;
  } texts[] = {{nullptr, ""},      {"x ", "x "},    {12, "12"},     {12.5, "12.5"},    {0.001, "0.001"},
               {1e6, "1000000"},   {true, "true"},  {-0.5, "-0.5"}, {1e21, "1000000000000000000000"}};
  // Text keeps its spaces, and numbers are written out in full without an exponent: 1e21 becomes a
  // 1 with 21 zeros.
  for (const auto& c : texts) EXPECT_EQ(merovant::accountValueString(c.v), c.text) << c.v.dump();
  struct NumberCase {
    Value v;
    double n;
  } numbers[] = {{nullptr, 0}, {3, 3}, {"2.5", 2.5}, {" 2", 0}, {"abc", 0}, {true, 0}, {Value::array(), 0}};
  // Text counts only if it is a number from its first character: "2.5" gives 2.5, but " 2" gives
  // 0. A boolean isn't a number either, so true gives 0 and not 1.
  for (const auto& c : numbers) EXPECT_EQ(merovant::valueNumber(c.v), c.n) << c.v.dump();

  const Value a = " ", b = 7, c = "x";
  // The blank text and the null pointer are both passed over, and 7 is turned into text before "x"
  // gets its turn.
  EXPECT_EQ(merovant::firstNonEmptyString({&a, nullptr, &b, &c}), "7");
  EXPECT_EQ(merovant::firstNonEmptyString({&a}), "");

  const Value nested = {{"outer", {{"inner", {{"balance", 5}}}}}, {"list", {{{"balance", 9}}}}, {"zero", 0}};
  ASSERT_NE(merovant::findMapValue(&nested, "balance"), nullptr);
  EXPECT_EQ(*merovant::findMapValue(&nested, "balance"), 5);  // lists are not searched
  EXPECT_EQ(merovant::findMapValue(&nested, "missing"), nullptr);
  EXPECT_EQ(merovant::findMapValue(nullptr, "balance"), nullptr);
  const Value second = {{"zero", 3}, {"other", "4"}};
  // Being present decides, not being non-zero: a real 0 in the first source must not be replaced
  // by the 3 in the second.
  EXPECT_EQ(merovant::firstMetricNumber(&nested, &second, {"missing", "zero"}), 0);  // found in the first: 0 stays
  // Neither key is in the first source, so the second answers, its text "4" read as a number.
  EXPECT_EQ(merovant::firstMetricNumber(&nested, &second, {"missing", "other"}), 4);
  EXPECT_EQ(merovant::firstMetricNumber(nullptr, nullptr, {"x"}), 0);

  const Value subs = {{"items", "no"},
                      {"data",
                       {{{"status", "ACTIVE"}, {"group", {{"id", 8}}}},
                        {{"status", "active"}, {"group", {{"name", "g"}}}, {"group_id", " 9 "}},
                        {{"status", "expired"}, {"group_id", 10}},
                        "not an object"}}};
  // "items" is no list, so "data" is used. The first entry gives 8 from its group; the second has
  // a group without an id and falls back to its own group_id, trimmed to 9. The expired entry and
  // the bare text add nothing.
  EXPECT_EQ(merovant::activeSubscriptionGroupIDs(subs), (std::set<std::string>{"8", "9"}));
  // A bare list without a wrapping object is accepted too, and the status matches in any case.
  EXPECT_EQ(merovant::activeSubscriptionGroupIDs(Value::array({{{"status", "Active"}, {"group_id", 1}}})),
            (std::set<std::string>{"1"}));

  // The pattern demands a version 4 UUID: a 4 opens the third block, and 8, 9, a or b the fourth.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string u1 = merovant::randomUUID(), u2 = merovant::randomUUID();
  EXPECT_TRUE(std::regex_match(u1, uuid)) << u1;
  EXPECT_NE(u1, u2);
}

TEST(AccountService, TimeZoneNames) {
  Sandbox s;
  EXPECT_EQ(s.svc->merovantTimezone(), "UTC");
  struct Case {
    std::string in, stored;
  } cases[] = {{"", "UTC"},
               {"Mars/Olympus", "UTC"},
               {" Asia/Shanghai ", "Asia/Shanghai"},
               {"asia/shanghai", "UTC"},
               {"US/Eastern", "US/Eastern"},
               {"Europe/Berlin", "Europe/Berlin"},
               {"UTC", "UTC"}};
  for (const auto& c : cases) {
    // The same service takes all the names in turn, so the table's order matters: "asia/shanghai"
    // follows an accepted zone and must give UTC, which shows that a rejected name replaces the
    // former zone and doesn't leave it standing.
    s.svc->SetClientTimezone(c.in);
    EXPECT_EQ(s.svc->merovantTimezone(), c.stored) << c.in;
  }
}

// A missing credential lowers only the answer. The stored profile is still shown and the account
// file isn't touched, so the sign-in stands again as soon as the credential can be read.
TEST(AccountService, StoredSignInWithoutItsCredential) {
  Sandbox s;
  AccountState stored = merovant::FetchedState();
  stored.Username = "dev";
  stored.Message = "账户和用量已更新。";
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), stored));
  const std::string before = testutil::ReadTextFile(merovant::aiAccountStatePath());
  // A token file left over from earlier must not outlive its credential: reading the state removes
  // it.
  testutil::WriteTextFile(merovant::agentAccessTokenPath(), "stale\n");

  AccountState got = s.svc->GetAIAccountState();
  EXPECT_FALSE(got.LoggedIn);
  EXPECT_EQ(got.Status, "login-required");
  EXPECT_EQ(got.Message, "已保存账户信息，但本机登录凭据不可用，请重新登录。");
  EXPECT_EQ(got.Error, "系统凭据读取失败");
  EXPECT_EQ(got.Username, "dev");
  EXPECT_EQ(got.CodexMode, "official");
  EXPECT_EQ(got.CodexMessage, "Codex 当前使用官方登录和原有配置。");
  EXPECT_EQ(got.ClaudeMode, "official");
  EXPECT_FALSE(osutil::FileExists(merovant::agentAccessTokenPath()));
  EXPECT_EQ(testutil::ReadTextFile(merovant::aiAccountStatePath()), before);

  // With the credential the stored state stands and the token file is written afresh.
  s.StoreToken();
  got = s.svc->GetAIAccountState();
  EXPECT_TRUE(got.LoggedIn);
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(testutil::ReadTextFile(merovant::agentAccessTokenPath()), s.token + "\n");

  // No file at all: the logged-out default, usage null.
  (void)ownedtree::RemoveAll(merovant::aiAccountStatePath());
  got = s.svc->GetAIAccountState();
  EXPECT_EQ(got.Status, "logged-out");
  EXPECT_EQ(got.Message, "尚未登录 Calverion AI。");
  EXPECT_TRUE(merovant::AccountStateJSON(got)["usage"].is_null());
}

TEST(AccountService, TokenMemoryFileAndStore) {
  Sandbox s;
  auto none = s.svc->merovantAccessToken();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("读取 Windows 凭据失败"), std::string::npos);
  ASSERT_TRUE(s.svc->StoreAccessToken("  tok-a  "));
  EXPECT_EQ(testutil::ReadTextFile(merovant::agentAccessTokenPath()), "tok-a\n");
  // Storing a blank token succeeds but removes the token file, and the next read reports an empty
  // credential, a different error from the missing one above.
  ASSERT_TRUE(s.svc->StoreAccessToken("   "));
  EXPECT_FALSE(osutil::FileExists(merovant::agentAccessTokenPath()));
  auto blank = s.svc->merovantAccessToken();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "系统凭据为空");

  ASSERT_TRUE(s.svc->StoreAccessToken("tok-b"));
  (void)ownedtree::RemoveAll(merovant::agentAccessTokenPath());
  // Reading the token also puts back the token file that was just removed.
  auto read = s.svc->merovantAccessToken();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "tok-b");
  EXPECT_EQ(testutil::ReadTextFile(merovant::agentAccessTokenPath()), "tok-b\n");
  // From memory now, even with the store emptied behind it.
  ASSERT_TRUE(credentials::Delete(s.target, "oauth"));
  EXPECT_EQ(s.svc->merovantAccessToken().value_or(""), "tok-b");

  // The credential is already gone from the store here, so deleting must succeed with nothing to
  // delete, and must still clear the token file and the copy in memory.
  ASSERT_TRUE(s.svc->DeleteAccessToken());
  EXPECT_FALSE(osutil::FileExists(merovant::agentAccessTokenPath()));
  EXPECT_FALSE(s.svc->ReadAccessToken());
}

TEST(AccountService, LoginRequiredMarking) {
  Sandbox s;
  s.StoreToken();
  AccountState stored = merovant::FetchedState();
  stored.Email = "dev@example.com";
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), stored));
  // Loads the token into memory, so that the last check shows the marking clears that copy too and
  // not just the credential.
  ASSERT_TRUE(s.svc->merovantAccessToken());
  s.svc->rememberMerovantAPIKey(s.token, "anthropic", "sk-1");

  // Unlike a plain read of the state, marking is permanent: it writes login-required to the
  // account file and drops the credential and the cached keys. The profile, here the email, is
  // kept.
  const AccountState got = s.svc->markMerovantLoginRequired(s.svc->signInGeneration());
  EXPECT_FALSE(got.LoggedIn);
  EXPECT_EQ(got.Status, "login-required");
  EXPECT_EQ(got.Message, "Calverion AI 登录已失效，请重新登录后再切换服务来源。");
  EXPECT_EQ(got.Error, "登录 token 已过期或无效");
  EXPECT_EQ(got.Email, "dev@example.com");
  EXPECT_EQ(merovant::DefaultAccountState().Status, "login-required");
  EXPECT_FALSE(s.svc->ReadAccessToken());
  EXPECT_EQ(s.svc->cachedMerovantAPIKey(s.token, "anthropic"), "");
  EXPECT_FALSE(s.svc->merovantAccessToken());
}

TEST(AccountService, KeyCacheBelongsToOneToken) {
  Sandbox s;
  // Token and key are trimmed when remembered. The middle name must match in full: a key kept for
  // "anthropic:standard" isn't found under "anthropic".
  s.svc->rememberMerovantAPIKey(" t1 ", "anthropic:standard", " sk-1 ");
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t1", "anthropic:standard"), "sk-1");
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t1", "anthropic"), "");
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t2", "anthropic:standard"), "");
  s.svc->rememberMerovantAPIKey("t2", "anthropic", "sk-2");  // another token empties the cache
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t1", "anthropic:standard"), "");
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t2", "anthropic"), "sk-2");
  s.svc->rememberMerovantAPIKey("t2", "", "sk-3");
  s.svc->clearMerovantAPIKeyCache();
  EXPECT_EQ(s.svc->cachedMerovantAPIKey("t2", "anthropic"), "");
}

// A state built under a sign-in that has ended meanwhile is not written.
TEST(AccountService, StateOfAClearedTokenIsNotWritten) {
  Sandbox s;
  s.StoreToken();
  auto signIn = s.svc->merovantSignIn();
  ASSERT_TRUE(signIn);
  AccountState signedIn = merovant::FetchedState();
  // The write succeeds while the sign-in lasts, so the refusal of the same state and generation
  // further down can only come from the sign-in having ended.
  EXPECT_TRUE(s.svc->writeAIAccountStateIfCurrent(signedIn, signIn->generation));
  EXPECT_TRUE(merovant::DefaultAccountState().LoggedIn);
  s.svc->markMerovantLoginRequired(signIn->generation);  // ends the sign-in, as a logout does
  EXPECT_FALSE(s.svc->writeAIAccountStateIfCurrent(signedIn, signIn->generation));
  // The refused write left the file as the marking wrote it, so a late result can't bring the
  // ended sign-in back.
  EXPECT_EQ(merovant::DefaultAccountState().Status, "login-required");
}

TEST(AccountService, UninstallDeletesNothingMissingWithoutError) {
  // Having nothing to delete counts as success, so an uninstall without a sign-in doesn't fail.
  EXPECT_TRUE(merovant::DeleteLocalCredentialsForUninstall());
  ASSERT_TRUE(credentials::Store("Quillmere/MerovantAI/login/test", "oauth", "x"));
  EXPECT_TRUE(merovant::DeleteLocalCredentialsForUninstall());
  EXPECT_FALSE(credentials::Read("Quillmere/MerovantAI/login/test", "oauth"));
}

}  // namespace
