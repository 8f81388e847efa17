/*
 * Checks the reading and choice of billing groups, the provisioning of the managed key and the
 * billing switch against a fake platform. The group tests call the free functions with hand-made
 * values. The others start from a fixture with one standard and one subscription group, then
 * compare the requests made, the keys left on the platform and the state stored on disk. Request
 * order matters in many of them, since it shows which stage of the look-up supplied the key.
 */
#include "internal/merovant/groups.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/merovant/paths.h"
#include "internal/merovant/public.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/storage.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/strutil.h"
#include "tests/support/testutil.h"

namespace {

using merovant::Value;
using merovanttest::Sandbox;

// Compared as exact text, so the order of the parameters counts. A listing of one group has
// "group_id=7&" in front of this.
const std::string kKeysQuery = "page=1&page_size=100&search=quillmere_&status=active";
// The empty search marks the listing that counts every active key, which the look-up makes only
// after no managed key turned up.
const std::string kAllKeysQuery = "page=1&page_size=100&search=&status=active";

// Empty parts leave their colons standing: "g5::" is a group with neither a platform nor a billing
// type.
std::string Group(const merovant::merovantGroupInfo& g) { return g.ID + ":" + g.Platform + ":" + g.BillingType; }

TEST(BillingGroups, ReadingAndNormalising) {
  // "items" is there but is no list, so the reader has to pass on to "groups". The records spread
  // id, name, platform and type over differing field names to exercise the fallbacks.
  const Value answer = {
      {"items", "not a list"},
      {"groups",
       {{{"id", 1000000}, {"name", " Std "}, {"platform", "anthropic"}, {"billing_type", "monthly"}, {"type", "pay_as_you_go"}},
        {{"group_id", "g2"}, {"display_name", "Sub"}, {"channel", "Claude"}, {"billing_mode", "pay_by_quota"}},
        {{"id", "g3"}, {"platform", "other"}, {"provider", "OpenAI"}, {"chargeType", "FREE tier"}},
        {{"id", "g4"}, {"title", "Mixed"}, {"upstream", "composite"}, {"groupType", "postpaid"}},
        {{"id", "g5"}, {"label", "L"}, {"platform", "gemini"}, {"type", "monthly"}},
        {{"name", "no id"}},
        "not a record"}}};
  const auto groups = merovant::availableGroupInfos(answer);
  // Seven entries go in and five come out: the record without an id and the plain string are
  // dropped.
  ASSERT_EQ(groups.size(), 5u);
  // The numeric id must come out as plain digits, without an exponent. "monthly" in the first type
  // field is not recognised, so the later "pay_as_you_go" decides.
  EXPECT_EQ(Group(groups[0]), "1000000:anthropic:standard");
  EXPECT_EQ(groups[0].Name, "Std");
  EXPECT_EQ(Group(groups[1]), "g2:anthropic:subscription");  // the subscription words are tried first
  EXPECT_EQ(groups[1].Name, "Sub");
  // The unknown platform "other" does not end the search; "OpenAI" in the next field is used, in
  // lower case.
  EXPECT_EQ(Group(groups[2]), "g3:openai:subscription");
  EXPECT_EQ(Group(groups[3]), "g4:composite:standard");
  // "gemini" and "monthly" are not carried over as they stand: values that are not recognised
  // leave the fields empty.
  EXPECT_EQ(Group(groups[4]), "g5::");
  EXPECT_EQ(groups[4].Name, "L");
  // A bare list is accepted as well as an object that holds one.
  EXPECT_EQ(merovant::availableGroupInfos(Value::array({{{"id", 1}}})).size(), 1u);
  // "data" holds an object instead of a list, which gives no groups and no failure.
  EXPECT_TRUE(merovant::availableGroupInfos(Value{{"data", {{"x", 1}}}}).empty());

  // Purposes: the platform, a composite group, a raw field, anything for no purpose.
  EXPECT_TRUE(merovant::groupMatchesPurpose(groups[0], "anthropic"));
  EXPECT_TRUE(merovant::groupMatchesPurpose(groups[3], "openai"));
  EXPECT_FALSE(merovant::groupMatchesPurpose(groups[2], "anthropic"));
  // The platform is empty, so the match has to come from "code" in the raw record, whatever its
  // case.
  merovant::merovantGroupInfo coded{"9", "n", "", "", {{"code", "Anthropic"}}};
  EXPECT_TRUE(merovant::groupMatchesPurpose(coded, "anthropic"));
  EXPECT_TRUE(merovant::groupMatchesPurpose(groups[4], ""));
}

TEST(BillingGroups, ChoosingAGroup) {
  using G = merovant::merovantGroupInfo;
  // The first two look alike apart from their ids. "s1" becomes a subscription group only in the
  // cases whose subscribed set names it, while "p" has no type at all.
  const G sub1{"s1", "", "anthropic", "", {}}, plain{"p", "", "anthropic", "", {}}, std1{"t", "", "anthropic", "standard", {}},
      paid{"q", "", "anthropic", "subscription", {}}, other{"o", "", "openai", "standard", {}};
  struct Case {
    const char* name;
    std::vector<G> groups;
    std::set<std::string> subscribed;
    // The expected text is id::billing, where the billing is the one the choice settled on: "p"
    // goes in without a type and is expected as "p::standard".
    std::string purpose, preference, chosen;  // "" = nothing found
  } cases[] = {
      {"standard: a group without a type after a subscribed one", {sub1, plain}, {"s1"}, "anthropic", "standard",
       "p::standard"},
      {"standard among subscribed groups only", {sub1, paid}, {"s1"}, "anthropic", "standard", "s1::subscription"},
      {"subscription prefers the subscribed group", {std1, sub1}, {"s1"}, "anthropic", "subscription",
       "s1::subscription"},
      {"subscription falls back to standard", {plain, std1}, {}, "anthropic", "subscription", "t::standard"},
      {"no preference: the subscription first", {std1, paid}, {}, " Anthropic ", "", "q::subscription"},
      {"nothing typed: the first, as standard", {plain}, {}, "anthropic", "subscription", "p::standard"},
      {"no group matches the purpose: all groups", {other}, {}, "anthropic", "standard", "o::standard"},
      {"no groups", {}, {}, "anthropic", "standard", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A preference is a wish and not a filter: asking for "standard" among subscribed groups still
    // gives "s1", billed as a subscription, and a purpose that matches nothing falls back to all
    // groups. Only an empty list gives no group.
    auto g = merovant::selectAPIKeyGroup(c.groups, c.purpose, c.subscribed, c.preference);
    EXPECT_EQ(g ? g->ID + "::" + g->BillingType : "", c.chosen);
  }
  EXPECT_EQ(merovant::normalizeAPIKeyBillingPreference(" Subscription "), "subscription");
  EXPECT_EQ(merovant::normalizeAPIKeyBillingPreference("free"), "");
  // The quotes inside the name are escaped, so the end of the name stays visible in the log line.
  EXPECT_EQ(merovant::debugGroupIDs({{"7", "A \"b\"", "anthropic", "standard", {}}}), "7:anthropic:standard:\"A \\\"b\\\"\"");
}

// The platform of most scenarios: a standard group 7 and a subscription group 8, both for Claude.
struct Billing : Sandbox {
  // Without a stored subscription, an empty preference leads to group 7. Tests that want group 8
  // ask for it or add a subscription.
  Billing() {
    StoreToken();
    platform.Account().SetGroups({{{"id", 7}, {"name", "标准组 A"}, {"platform", "anthropic"}, {"billing_type", "standard"}},
                                  {{"id", 8}, {"name", "订阅组 B"}, {"platform", "anthropic"}, {"billing_type", "subscription"}}});
  }
  // The platform is passed with blanks and a capital on purpose, so each use also covers its
  // normalising. A failure is reported and gives an empty key, which lets the test run on.
  merovant::Service::ProvisionedKey Provision(const std::string& preference) {
    auto r = svc->fetchMerovantAPIKeyForBilling(token, " Anthropic ", preference);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : merovant::Service::ProvisionedKey{};
  }
  // Reading also clears the record, so the next call shows only requests made since then.
  std::vector<std::string> Lines() {
    auto l = platform.RequestLines();
    platform.ClearRequests();
    return l;
  }
};

TEST(ManagedKey, ExactKeyInTheTargetGroup) {
  Billing b;
  const Value key = b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
  const auto got = b.Provision("standard");
  EXPECT_EQ(got.key, key["key"]);
  ASSERT_TRUE(got.record);
  // The underscore fields are what annotateAPIKeyRecord adds; the group id is text there, although
  // the key was added with the number 7.
  EXPECT_EQ((*got.record)["_group_id"], "7");
  EXPECT_EQ((*got.record)["_billing_type"], "standard");
  EXPECT_EQ((*got.record)["_total_keys"], 1);
  // The three requests are the target group's choice and one listing. A fourth would mean the
  // wider look-up ran although the key was already in place.
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"GET /api/v1/groups/available", "GET /api/v1/subscriptions?timezone=UTC",
                                                "GET /api/v1/keys?group_id=7&" + kKeysQuery}));
  // Again: from the cache, without a request.
  EXPECT_EQ(b.Provision("standard").key, key["key"]);
  EXPECT_TRUE(b.Lines().empty());
  // An unknown platform is refused at once.
  auto refused = b.svc->fetchMerovantAPIKeyForBilling(b.token, "gemini", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "不支持的 Calverion API Key 分组：gemini");
}

TEST(ManagedKey, KeyInAnotherGroupIsMovedOnce) {
  Billing b;
  const Value key = b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 8}});
  const auto got = b.Provision("standard");
  EXPECT_EQ(got.key, key["key"]);
  const std::string id = merovant::accountValueString(key["id"]);
  // The first three requests choose group 7 and list it in vain. The wider look-up then reads
  // groups and subscriptions again, lists 7 and 8, and finds the key in 8. A single PUT moves it,
  // and no listing follows because the secret is already known.
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{
                           "GET /api/v1/groups/available", "GET /api/v1/subscriptions?timezone=UTC",
                           "GET /api/v1/keys?group_id=7&" + kKeysQuery,
                           "GET /api/v1/groups/available", "GET /api/v1/subscriptions?timezone=UTC",
                           "GET /api/v1/keys?group_id=7&" + kKeysQuery, "GET /api/v1/keys?group_id=8&" + kKeysQuery,
                           "PUT /api/v1/keys/" + id}));
  EXPECT_EQ(b.platform.Keys().Key(id)["group_id"], 7);
}

TEST(ManagedKey, NoKeyIsCreatedWithAnIdempotencyKey) {
  Billing b;
  // The active subscription names group 8, which makes "subscription" the default when no
  // preference is given or stored.
  b.platform.Account().SetSubscriptions({{{"status", "active"}, {"group_id", 8}}});
  const auto got = b.Provision("");  // subscribed: the subscription group
  const auto requests = b.platform.Requests();
  ASSERT_FALSE(requests.empty());
  const auto& create = requests.back();
  EXPECT_EQ(create.Line(), "POST /api/v1/keys");
  // The group id goes out as a number, although the program holds it as the text "8".
  EXPECT_EQ(create.body, R"({"group_id":8,"name":"quillmere_managed_key"})");
  // The pattern is that of a random UUID: the "4" is the version digit, and one of 8, 9, a or b
  // starts the variant group.
  EXPECT_TRUE(std::regex_match(create.Header("Idempotency-Key"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Exactly one create: a second POST could leave two managed keys.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; }), 1);
  ASSERT_EQ(b.platform.Keys().Keys().size(), 1u);
  EXPECT_EQ(got.key, b.platform.Keys().Keys()[0]["key"]);
  EXPECT_EQ((*got.record)["_billing_type"], "subscription");
}

TEST(ManagedKey, CreateFailuresAndAnswersWithoutTheSecret) {
  // A create that fails after the platform made a key (without a group): the look-up after it
  // finds the key and moves it into the target group.
  {
    Billing b;
    fakes::KeysArea& keys = b.platform.Keys();
    // Returning nullopt leaves a request to the fake's normal answer. For a POST the hook adds the
    // key itself and then reports failure, as if the answer had been lost on the way back.
    b.platform.AddHook([&keys](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
      if (r.method != "POST") return std::nullopt;
      keys.AddKey({{"name", "quillmere_managed_key"}});
      return fakes::RefusalAnswer(502, "upstream timeout");
    });
    const auto got = b.Provision("standard");
    ASSERT_EQ(keys.Keys().size(), 1u);
    EXPECT_EQ(got.key, keys.Keys()[0]["key"]);
    EXPECT_EQ(keys.Keys()[0]["group_id"], 7);
    const auto lines = b.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The key has no group, so the listings of 7 and 8 miss it and only the one without a group id
    // shows it. The PUT after it comes from the branch that treats a missing group as different
    // from the target.
    EXPECT_EQ(lines[lines.size() - 2], "GET /api/v1/keys?" + kKeysQuery);  // found by the second look-up
    EXPECT_EQ(lines.back(), "PUT /api/v1/keys/" + merovant::accountValueString(keys.Keys()[0]["id"]));
  }
  // A create that fails with nothing found afterwards reports the create's cause.
  {
    Billing b;
    b.platform.Keys().FailCreate(500, "quota exceeded");
    auto r = b.svc->fetchMerovantAPIKeyForBilling(b.token, "anthropic", "standard");
    ASSERT_FALSE(r);
    // The look-up after the failure succeeds but finds no key, so the create's own cause is what
    // the user reads.
    EXPECT_EQ(r.error().Text(), "创建 anthropic 分组 API Key 失败：Calverion AI 请求失败：quota exceeded");
    const auto lines = b.Lines();
    // Each look-up without a result ends with one listing of all active keys, so two of them show
    // one look-up before the create and one after.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET /api/v1/keys?" + kAllKeysQuery), 2);
  }
  // A create that answers without the secret: the listing of the target group supplies it.
  {
    Billing b;
    b.platform.Keys().CreateWithoutSecret(true);
    const auto got = b.Provision("standard");
    EXPECT_EQ(got.key, b.platform.Keys().Keys()[0]["key"]);
    // The last request is the second listing of group 7. Nothing is moved, since the key was
    // created there.
    EXPECT_EQ(b.Lines().back(), "GET /api/v1/keys?group_id=7&" + kKeysQuery);
  }
}

// Each case lacks a managed key, so the outcome rests on the keys that carry the program's prefix:
// one is reused, none or two lead to a create. The target is always group 7.
TEST(ManagedKey, LaterStagesOfTheLookUp) {
  struct Case {
    const char* name;
    std::vector<Value> keys;
    std::string found;  // name of the key found; "" = created
  } cases[] = {
      {"one other key of the program", {{{"name", "quillmere_work"}, {"group_id", 7}}, {{"name", "mine"}}}, "quillmere_work"},
      // A key the user made is never adopted: not moved into a group of ours, its secret not taken.
      {"the account's only key, of the user's own", {{{"name", "personal"}, {"group_id", 7}}}, ""},
      {"the user's only key, in the other group", {{{"name", "personal"}, {"group_id", 8}}}, ""},
      {"two keys of the program, no managed one", {{{"name", "quillmere_a"}}, {{"name", "quillmere_b"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Billing b;
    for (const auto& k : c.keys) b.platform.Keys().AddKey(k);
    const auto got = b.Provision("standard");
    const auto keys = b.platform.Keys().Keys();
    if (c.found.empty()) {
      // One more key than before proves the create, and the delivered secret must be the new key's
      // and not that of a key already there.
      ASSERT_EQ(keys.size(), c.keys.size() + 1);
      EXPECT_EQ(keys.back()["name"], "quillmere_managed_key");
      EXPECT_EQ(got.key, keys.back()["key"]);
    } else {
      // The same number of keys shows that the lone prefixed key was reused and nothing was
      // created beside it.
      ASSERT_EQ(keys.size(), c.keys.size());
      EXPECT_EQ((*got.record)["name"], c.found);
    }
    // The keys that were there before stay in their groups.
    for (size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(keys[i].value("group_id", Value()), c.keys[i].value("group_id", Value())) << keys[i]["name"];
  }
}

// The log names keys by id, name and group, never by their secret, on every way a key is found,
// moved or made.
TEST(ManagedKey, SecretsNeverReachTheLog) {
  std::vector<std::string> secrets;
  {
    Billing b;
    b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 8}});
    b.Provision("standard");                                          // found in another group, moved
    (void)b.svc->SwitchMerovantAPIKeyBillingGroup("subscription");  // moved back by the switch
    (void)b.svc->SwitchMerovantAPIKeyBillingGroup("subscription");  // already there
    // Collected while the fixture is alive, because the keys belong to its platform; the log is
    // read after both blocks.
    for (const auto& k : b.platform.Keys().Keys()) secrets.push_back(k["key"].get<std::string>());
  }
  {
    Billing b;
    b.Provision("standard");  // none: created
    b.platform.Keys().AddKey({{"name", "personal"}, {"group_id", 8}});
    b.svc->clearMerovantAPIKeyCache();
    b.Provision("subscription");  // the managed key moved
    for (const auto& k : b.platform.Keys().Keys()) secrets.push_back(k["key"].get<std::string>());
  }
  // One key from the first block and two from the second, the created one and the personal one.
  // Another count would mean the flows did not run as planned.
  ASSERT_EQ(secrets.size(), 3u);
  const std::string log = testutil::ReadTextFile(applog::Path());
  // Without this an empty log would pass the search below and prove nothing.
  EXPECT_NE(log.find("key_id="), std::string::npos) << "the flows logged their keys";
  for (const auto& secret : secrets) {
    // An empty secret is found in any text, so it is ruled out first to keep that failure
    // readable.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// The key already stands in group 7, so the switch has nothing to move but must still refresh the
// account, set the message and store the ready state.
TEST(BillingSwitch, IntoTheGroupTheKeyHasAlready) {
  Billing b;
  b.platform.Account().SetProfile({{"id", 1}, {"balance", 5}});
  b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
  const merovant::AccountState s = b.svc->SwitchMerovantAPIKeyBillingGroup(" Standard ");
  EXPECT_EQ(s.Status, "ready") << s.Error;
  EXPECT_EQ(s.Message, "API Key 已切换到标准组 A，Claude Code 配置保持不变。");
  EXPECT_EQ(s.APIKeyGroupID, "7");
  const auto lines = b.Lines();
  // No PUT may be sent when the key's group and the target are the same.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return core::HasPrefix(l, "PUT"); }), 0);
  // The stored state carries the switch's message, which shows that it was written after the
  // message was set.
  EXPECT_EQ(merovant::DefaultAccountState().Message, s.Message);

  const merovant::AccountState refused = b.svc->SwitchMerovantAPIKeyBillingGroup("free");
  EXPECT_EQ(refused.Status, "error");
  EXPECT_EQ(refused.Error, "不支持的 API Key 分组类型：free");
  EXPECT_EQ(refused.Message, "API Key 分组切换失败。");
  // The unknown type is refused before the sign-in and any request. Lines() cleared the earlier
  // ones above, so an empty list covers just this call.
  EXPECT_TRUE(b.Lines().empty());
}

TEST(BillingSwitch, MovesTheKeyAndKeepsTheStoredStateWhenTheRefreshFails) {
  Billing b;
  const Value key = b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
  // Stored beforehand so that its message "earlier" reveals whether the switch overwrote the file.
  merovant::AccountState before = merovant::FetchedState();
  before.Message = "earlier";
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), before));
  // Only the profile request fails, so the switch itself goes through and the error comes from the
  // refresh after it.
  b.platform.Override("GET", "/api/v1/user/profile", fakes::RefusalAnswer(500, "down"));
  const merovant::AccountState s = b.svc->SwitchMerovantAPIKeyBillingGroup("subscription");
  EXPECT_EQ(b.platform.Keys().Key(merovant::accountValueString(key["id"]))["group_id"], 8);
  // The returned state mixes both results: Status and Error tell of the failed refresh, while
  // Message tells of the move that succeeded.
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "Calverion AI 请求失败：down");
  EXPECT_EQ(s.Message, "API Key 已切换到订阅组 B，Claude Code 配置保持不变。");
  EXPECT_EQ(merovant::DefaultAccountState().Message, "earlier");  // an error state is never stored
}

// The platform refusing the token anywhere on the way ends in the stored login-required state.
TEST(BillingSwitch, RefusedTokenAtAnyStage) {
  // An empty path matches any request of the method; the move needs that because its path ends in
  // the key's id. Without a key the switch goes on to provisioning, which is how the POST is
  // reached.
  struct Case {
    const char* name;
    std::string method, path;
    bool withKey;
  } cases[] = {
      {"groups", "GET", "/api/v1/groups/available", true},
      {"key listing", "GET", "/api/v1/keys", true},
      {"move", "PUT", "", true},
      {"create during provisioning", "POST", "/api/v1/keys", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Billing b;
    // Group 7 is not the target of the switch below, so a move is due and the PUT case really gets
    // to its request.
    if (c.withKey) b.platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
    const std::string method = c.method;
    const std::string path = c.path;
    b.platform.AddHook([method, path](const fakes::AIRequest& r) -> std::optional<fakes::AIAnswer> {
      if (r.method == method && (path.empty() || r.path == path)) return fakes::RefusalAnswer(401, "expired");
      return std::nullopt;
    });
    const merovant::AccountState s = b.svc->SwitchMerovantAPIKeyBillingGroup("subscription");
    // In the create case the refusal arrives wrapped in provisioning's own message, so this also
    // checks that the 401 is still recognised inside another error.
    EXPECT_EQ(s.Status, "login-required");
    EXPECT_EQ(s.Error, "登录 token 已过期或无效");
    EXPECT_EQ(merovant::DefaultAccountState().Status, "login-required");
    // A refused token also ends the sign-in: afterwards no access token can be read.
    EXPECT_FALSE(b.svc->ReadAccessToken());
  }
}

}  // namespace
