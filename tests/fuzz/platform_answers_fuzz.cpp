// The AI platform's answers: the envelope of an account answer, the groups, the key listing, the
// model list and the sign-in page's address. Input: an answer body. Beside no crash: the loosely
// typed fields (ids, names and totals that come as texts, numbers, booleans or worse) never throw;
// every record, key, model and address the readers find is one of the answer's, and a group chosen
// is one of the groups offered.
#include <set>

#include <nlohmann/json.hpp>

#include "internal/merovant/account.h"
#include "internal/merovant/client.h"
#include "internal/merovant/groups.h"
#include "internal/merovant/oauth.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

using merovant::Value;

// The records a reader may hand back, by their text: the elements of the answer when it is a list,
// and those of the lists among its members.
std::set<std::string> Records(const Value& v) {
  // Records are compared by their serialized text. For {"groups":[{"id":1}],"total":1} the set
  // holds only {"id":1}, because a member that is not a list adds nothing and lists nested deeper
  // are not searched.
  std::set<std::string> out;
  const auto add = [&](const Value& list) {
    if (list.is_array())
      for (const auto& e : list) out.insert(e.dump());
  };
  add(v);
  if (v.is_object())
    for (const auto& m : v) add(m);
  return out;
}

// Follows a group through three stages: raw items, typed infos, then the chosen one. Each info
// keeps its source item in Raw, so the texts collected in the first stage can still prove where a
// later result came from.
void CheckGroups(const Value& answer, const std::set<std::string>& subscribed) {
  const std::set<std::string> records = Records(answer);
  const std::vector<Value> items = merovant::groupItems(answer);
  std::set<std::string> itemTexts;
  for (const Value& item : items) {
    FUZZ_CHECK(item.is_object() && records.count(item.dump()), item.dump());
    itemTexts.insert(item.dump());
  }
  const std::vector<merovant::merovantGroupInfo> groups = merovant::availableGroupInfos(answer);
  // Items may be dropped on the way to typed groups, but one item must not yield several.
  FUZZ_CHECK(groups.size() <= items.size(), "");
  for (const auto& g : groups) {
    FUZZ_CHECK(!g.ID.empty() && core::TrimSpace(g.ID) == g.ID && itemTexts.count(g.Raw.dump()), g.Raw.dump());
    FUZZ_CHECK(g.Platform.empty() || g.Platform == "anthropic" || g.Platform == "openai" || g.Platform == "composite",
               g.Platform);
    FUZZ_CHECK(g.BillingType.empty() || g.BillingType == "subscription" || g.BillingType == "standard", g.BillingType);
  }
  // The purposes include an empty one and one with spaces and a capital, so the choice is also
  // tried with text that equals none of the platform names accepted above.
  for (const char* purpose : {"anthropic", "openai", "", " Claude "})
    for (const char* preference : {"subscription", "standard", ""}) {
      auto chosen = merovant::selectAPIKeyGroup(groups, purpose, subscribed, preference);
      // Purpose and preference may steer the choice but never veto it: a non-empty list must give
      // a group, and an empty list none.
      FUZZ_CHECK(chosen.has_value() == !groups.empty(), "");
      if (!chosen) continue;
      FUZZ_CHECK(itemTexts.count(chosen->Raw.dump()), chosen->ID);
      // Stricter than the check on the list: a listed group may leave its billing type empty, a
      // chosen one may not.
      FUZZ_CHECK(chosen->BillingType == "subscription" || chosen->BillingType == "standard", chosen->BillingType);
    }
}

void CheckKeys(const std::optional<Value>& data) {
  auto listing = merovant::DecodeKeyListing(data);
  if (!listing) return;
  // Every list whose name is "items" in any letter case is pooled, so {"items":[..],"Items":[..]}
  // allows keys from both. A null element is entered as {}, since each listed key must be an
  // object. Without data the set stays empty, and any key listed then fails.
  std::set<std::string> items;
  if (data && data->is_object())
    for (auto it = data->begin(); it != data->end(); ++it)
      if (core::EqualFold(it.key(), "items") && it->is_array())
        for (const auto& e : *it) items.insert((e.is_null() ? Value::object() : e).dump());
  std::vector<Value> candidates;
  // Shared by all calls of the loop below, so a key can be weighed against those before it.
  std::set<std::string> seen;
  for (const Value& key : listing->Items) {
    FUZZ_CHECK(key.is_object() && items.count(key.dump()), key.dump());
    (void)merovant::apiKeyID(key);
    (void)merovant::apiKeyGroupID(key);
    const std::string name = merovant::apiKeyName(key);
    (void)merovant::apiKeySecret(key);
    // Checked in one direction only: a managed name must carry the prefix, but a name with the
    // prefix need not be managed.
    if (merovant::isManagedAPIKeyName(name)) FUZZ_CHECK(merovant::hasAPIKeyNamePrefix(name), name);
    merovant::appendUniqueAPIKeyCandidate(candidates, seen, key);
    (void)merovant::normalizeAPIGroupIDForPayload(merovant::member(key, "group_id"));
  }
  FUZZ_CHECK(candidates.size() <= listing->Items.size(), "");
  for (const Value& c : candidates) FUZZ_CHECK(items.count(c.dump()), c.dump());
}

// The reader gets the raw body, while the expected ids come from the parse made after invalid
// UTF-8 was replaced. If that parse gave no object, nothing is named and an accepted list must be
// empty. Order and repeats are not checked.
void CheckModels(std::string_view body, const std::optional<Value>& parsed) {
  auto ids = merovant::DecodeModelList(body);
  if (!ids) return;
  std::vector<std::string> named;
  if (parsed && parsed->is_object())
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!core::EqualFold(it.key(), "data") || !it->is_array()) continue;
      for (const auto& m : *it)
        if (m.is_object())
          for (auto f = m.begin(); f != m.end(); ++f)
            if (core::EqualFold(f.key(), "id") && f->is_string()) named.push_back(core::TrimSpace(f->get<std::string>()));
    }
  for (const std::string& id : *ids) {
    FUZZ_CHECK(!id.empty() && core::TrimSpace(id) == id, id);
    bool found = false;
    for (const std::string& n : named) found = found || n == id;
    FUZZ_CHECK(found, id);
  }
}

void CheckSignInAddress(std::string_view body, const std::optional<Value>& parsed) {
  const std::string url = merovant::extractAuthURL(body);
  (void)merovant::isBrowserAddress(url);
  if (url.empty()) return;
  if (url == core::TrimSpace(body)) return;  // a bare address
  std::vector<std::string> texts;
  // Strings are gathered from the top object and from its "data" member, one level deep and under
  // any name. The contains test must come before the lookup, because indexing a const object with
  // a missing key is undefined.
  for (const Value* obj : {parsed ? &*parsed : nullptr,
                           parsed && parsed->is_object() && parsed->contains("data") ? &(*parsed)["data"] : nullptr}) {
    if (!obj || !obj->is_object()) continue;
    for (const auto& v : *obj)
      if (v.is_string()) texts.push_back(core::TrimSpace(v.get<std::string>()));
  }
  bool found = false;
  for (const std::string& t : texts) found = found || t == url;
  FUZZ_CHECK(found, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);

  for (int status : {200, 401, 500}) {
    auto env = merovant::DecodeEnvelope(status, "Status", in);
    // An error status must give an error whatever the body says, even one that would decode under
    // 200. The error is read only once env is known to hold no value.
    if (status != 200) FUZZ_CHECK(!env && merovant::FindAPIError(env.error()), "");
    if (!env) continue;
    (void)merovant::DecodeObject(env->data);
    CheckKeys(env->data);
    // The same data serves as group list and as subscription list, so one input can produce groups
    // whose ids are also subscribed.
    if (env->data) CheckGroups(*env->data, merovant::activeSubscriptionGroupIDs(*env->data));
  }

  std::optional<Value> parsed;
  // Replacing invalid UTF-8 first lets a body with a stray byte still reach the checks, here as a
  // whole answer without its envelope being opened.
  if (auto j = core::ParseJSON<Value>(core::ReplaceInvalidUTF8(in))) parsed = std::move(*j);
  if (parsed) {
    const std::set<std::string> subscribed = merovant::activeSubscriptionGroupIDs(*parsed);
    CheckGroups(*parsed, subscribed);
    CheckKeys(parsed);
  }
  CheckModels(in, parsed);

  // The address reader is given the untouched body, so its result is compared with strings parsed
  // from the same bytes. When this parse fails, only an empty result or the trimmed body itself
  // passes.
  std::optional<Value> strict;
  if (auto j = core::ParseJSON<Value>(in)) strict = std::move(*j);
  CheckSignInAddress(in, strict);
  return 0;
}
