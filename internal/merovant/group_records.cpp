// The platform's group and key records as this program reads them: which records an answer
// holds, the fields of each, the choice of a group and the program's own key names. Pure code: no
// Windows headers.
#include "internal/merovant/account.h"
#include "internal/merovant/groups.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

// A plain substring test: "pay" is also found in "prepayment". The words are lower case, so s must
// be lowered first.
bool Contains(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

// An answer without a list gives an empty result, and entries that are not objects are dropped.
std::vector<Value> groupItems(const Value& answer) {
  const Value* list = answerList(answer, {"items", "groups", "data"});
  std::vector<Value> out;
  if (!list) return out;
  for (const auto& e : *list)
    if (e.is_object()) out.push_back(e);
  return out;
}

// Trimming makes a field of blanks count as empty, so the searches below move on to the next field
// name.
std::string valueString(const Value& v) { return core::TrimSpace(accountValueString(v)); }

std::string normalizeGroupPlatform(const Value& record) {
  // An unknown value does not end the search: platform "x" with provider "claude" gives
  // "anthropic".
  for (const char* field : {"platform", "upstream", "provider", "model_provider", "channel"}) {
    const std::string v = core::ToLowerASCII(valueString(member(record, field)));
    if (v == "claude" || v == "anthropic") return "anthropic";
    if (v == "openai") return "openai";
    if (v == "composite") return "composite";
  }
  return "";
}

std::string normalizeGroupBillingType(const Value& record) {
  // The order of the fields decides when several are usable. One that fits neither word list is
  // passed over: billing_type "x" with type "prepaid" gives "standard".
  for (const char* field : {"billing_type", "billingType", "billing_mode", "billingMode", "charge_type", "chargeType",
                            "payment_type", "paymentType", "quota_type", "quotaType", "type", "group_type",
                            "groupType"}) {
    const std::string v = core::ToLowerASCII(valueString(member(record, field)));
    if (v.empty()) continue;
    // The subscription words first: "pay_by_quota" bills as a subscription.
    if (Contains(v, {"subscription", "subscribe", "free", "quota"})) return "subscription";
    if (Contains(v, {"standard", "balance", "pay", "demand", "usage", "postpaid", "prepaid"})) return "standard";
  }
  return "";
}

std::vector<merovantGroupInfo> availableGroupInfos(const Value& answer) {
  std::vector<merovantGroupInfo> out;
  for (const auto& item : groupItems(answer)) {
    merovantGroupInfo g;
    g.ID = valueString(member(item, "id"));
    if (g.ID.empty()) g.ID = valueString(member(item, "group_id"));
    // A group without an ID is left out; selectAPIKeyGroup needs the ID to look up subscriptions.
    if (g.ID.empty()) continue;
    for (const char* field : {"name", "display_name", "title", "label"})
      if (g.Name = valueString(member(item, field)); !g.Name.empty()) break;
    g.Platform = normalizeGroupPlatform(item);
    g.BillingType = normalizeGroupBillingType(item);
    // The whole record is kept because groupMatchesPurpose also reads fields that have no member
    // of their own, such as "code".
    g.Raw = item;
    out.push_back(std::move(g));
  }
  return out;
}

// The purpose should arrive trimmed and in lower case, as selectAPIKeyGroup passes it: the test
// for composite groups compares exactly, while the others ignore case.
bool groupMatchesPurpose(const merovantGroupInfo& group, const std::string& purpose) {
  if (purpose.empty()) return true;
  if (core::EqualFold(group.Platform, purpose)) return true;
  if (group.Platform == "composite" && (purpose == "anthropic" || purpose == "openai")) return true;
  for (const char* field : {"platform", "id", "group_id", "name", "code", "type", "group_type", "upstream", "provider",
                            "model_provider"})
    if (core::EqualFold(valueString(member(group.Raw, field)), purpose)) return true;
  return false;
}

// Narrows the groups to the purpose, then chooses by billing type, the earliest match winning.
// With A standard and B subscription, the preference "standard" gives A, while "subscription" or
// an empty preference gives B.
std::optional<merovantGroupInfo> selectAPIKeyGroup(const std::vector<merovantGroupInfo>& groups,
                                                   const std::string& purposeIn,
                                                   const std::set<std::string>& subscribed,
                                                   const std::string& preference) {
  const std::string purpose = core::ToLowerASCII(core::TrimSpace(purposeIn));
  std::vector<merovantGroupInfo> candidates;
  for (const auto& g : groups)
    if (groupMatchesPurpose(g, purpose)) candidates.push_back(g);
  // When no group fits the purpose, all of them compete, so the result may belong to another
  // platform.
  if (candidates.empty()) candidates = groups;
  // The account's own subscriptions override what the record says. This must come before the
  // searches, which read BillingType, and it changes copies, not the caller's groups.
  for (auto& g : candidates)
    if (subscribed.count(g.ID)) g.BillingType = "subscription";
  const auto first = [&](auto pred) -> std::optional<merovantGroupInfo> {
    for (const auto& g : candidates)
      if (pred(g)) return g;
    return std::nullopt;
  };
  const auto isSubscription = [](const merovantGroupInfo& g) { return g.BillingType == "subscription"; };
  const auto isStandard = [](const merovantGroupInfo& g) { return g.BillingType == "standard"; };
  if (preference == "subscription") {
    if (auto g = first(isSubscription)) return g;
  } else if (preference == "standard") {
    if (auto g = first(isStandard)) return g;
    // With no group marked standard, the first of unknown type is taken and labelled standard; a
    // known subscription is not relabelled.
    if (auto g = first([&](const merovantGroupInfo& x) { return !isSubscription(x); })) {
      g->BillingType = "standard";
      return g;
    }
  }
  // Reached without a usable preference or when it found nothing. After "standard" failed, the
  // candidates left are all subscriptions.
  if (auto g = first(isSubscription)) return g;
  if (auto g = first(isStandard)) return g;
  if (candidates.empty()) return std::nullopt;
  merovantGroupInfo g = candidates.front();
  if (g.BillingType.empty()) g.BillingType = "standard";
  return g;
}

// The first key with a given identity stays and later ones are dropped, so calls that fill one
// list must share the same seen set. ID fields come before the name, and the secret is the last
// resort.
void appendUniqueAPIKeyCandidate(std::vector<Value>& candidates, std::set<std::string>& seen, const Value& key) {
  const std::string identity = firstNonEmptyString({&member(key, "id"), &member(key, "key_id"), &member(key, "keyId"),
                                                    &member(key, "api_key_id"), &member(key, "apiKeyId"),
                                                    &member(key, "name"), &member(key, "key")});
  if (!identity.empty()) {
    if (!seen.insert(identity).second) return;
  }
  candidates.push_back(key);  // a key without any identity is its own
}

std::string apiKeyID(const Value& key) {
  return firstNonEmptyString({&member(key, "id"), &member(key, "key_id"), &member(key, "keyId"),
                              &member(key, "api_key_id"), &member(key, "apiKeyId")});
}
std::string apiKeyGroupID(const Value& key) { return firstNonEmptyString({&member(key, "group_id"), &member(key, "groupId")}); }
// Returned with any outer blanks; the two name tests below trim for themselves.
std::string apiKeyName(const Value& key) { return accountValueString(member(key, "name")); }
std::string apiKeySecret(const Value& key) { return core::TrimSpace(accountValueString(member(key, "key"))); }
bool isManagedAPIKeyName(const std::string& name) { return core::EqualFold(core::TrimSpace(name), kManagedAPIKeyName); }
bool hasAPIKeyNamePrefix(const std::string& name) {
  // Only the name is lowered, so kAPIKeyNamePrefix has to be lower case to match.
  return core::HasPrefix(core::ToLowerASCII(core::TrimSpace(name)), kAPIKeyNamePrefix);
}

}  // namespace merovant
