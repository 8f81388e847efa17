/*
 * Keeps one API key per account on the platform and decides which billing group it sits in.
 * Provisioning chooses a target group, asks the cache, then that group's listing, then a wider
 * look-up, and creates a key when none of these gives one. The billing switch shares the group
 * choice and the look-up, moves the key it finds or calls provisioning, then drops the cached
 * secrets and refreshes the account. The set of subscribed group ids runs through both paths and
 * outranks the billing type a group was listed with.
 */
#include "internal/merovant/groups.h"

#include "internal/merovant/account.h"
#include "internal/merovant/service.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

// The group of a key found by the look-up: the listed group with the key's group id, or a group
// of only that id; subscribed groups bill as subscriptions, groups without a type as standard.
merovantGroupInfo GroupOfKey(const Value& key, const std::vector<merovantGroupInfo>& groups,
                             const std::set<std::string>& subscribed) {
  const std::string id = apiKeyGroupID(key);
  merovantGroupInfo g;
  g.ID = id;
  // The first group with the id wins. When none matches, the name and platform stay empty, but the
  // id set above still lets callers compare the key's group with their target.
  for (const auto& x : groups)
    if (x.ID == id) {
      g = x;
      break;
    }
  // A subscription outranks the listed type: with "8" in the set, a group 8 listed as "standard"
  // comes back as "subscription". The fallback to "standard" fills an empty type and leaves a
  // listed one alone.
  if (subscribed.count(g.ID)) g.BillingType = "subscription";
  else if (g.BillingType.empty()) g.BillingType = "standard";
  return g;
}

// The group a key stands in once found in a listing of one group.
merovantGroupInfo WithBilling(merovantGroupInfo g, const std::set<std::string>& subscribed) {
  // Works on its own copy, so the caller's list keeps the type the platform gave. The precedence
  // has to stay the same as in GroupOfKey, or one group would bill differently depending on which
  // listing its key was found in.
  if (subscribed.count(g.ID)) g.BillingType = "subscription";
  else if (g.BillingType.empty()) g.BillingType = "standard";
  return g;
}

// Writes the id, the quoted name and the group but not the secret; the log test searches the file
// for secrets.
void LogFound(const char* how, const Value& key, const merovantGroupInfo& group) {
  applog::Logf("[Calverion] API Key lookup matched {}: key_id={} name={} group_id={}", how, apiKeyID(key),
               core::Quote(apiKeyName(key)), group.ID);
}

}  // namespace

// " Subscription " becomes "subscription", while "free" becomes "". Callers take the empty result
// as no preference rather than as an error.
std::string normalizeAPIKeyBillingPreference(const std::string& text) {
  const std::string p = core::ToLowerASCII(core::TrimSpace(text));
  return p == "standard" || p == "subscription" ? p : "";
}

std::string debugGroupIDs(const std::vector<merovantGroupInfo>& groups) {
  std::vector<std::string> parts;
  // Quoting sets the name apart from the separators, as a name may itself hold a colon or a comma.
  for (const auto& g : groups) parts.push_back(g.ID + ":" + g.Platform + ":" + g.BillingType + ":" + core::Quote(g.Name));
  return core::Join(parts, ",");
}

// A std::set iterates in sorted order, so equal sets give the same text.
std::string debugStringSet(const std::set<std::string>& set) {
  return core::Join(std::vector<std::string>(set.begin(), set.end()), ",");
}

void annotateAPIKeyRecord(Value& key, double total, const merovantGroupInfo& group) {
  // Anything but an object is replaced by an empty one so that the named fields have somewhere to
  // go; what the value held before is lost.
  if (!key.is_object()) key = Value::object();
  key["_total_keys"] = total;
  key["_group_id"] = group.ID;
  key["_group_name"] = group.Name;
  key["_billing_type"] = group.BillingType;
}

// An error with no APIError in its chain gives false, so the switch reports it as an ordinary
// error and keeps the sign-in.
bool isMerovantTokenInvalid(const core::Error& e) {
  const APIError* api = FindAPIError(e);
  return api && (api->StatusCode == 401 || api->StatusCode == 403);
}

// Has three outcomes: an error when a listing it makes fails, a key with its group and that
// listing's total, or a success whose key is empty. Callers must test the result and the key
// separately, since only the empty success means that no usable key was found.
core::Result<ManagedKeyLookup> Service::findManagedMerovantAPIKey(const std::string& token, const std::string& purpose,
                                                                  const std::vector<merovantGroupInfo>& groups,
                                                                  const std::set<std::string>& subscribed) {
  const merovant::Client c = Client();
  std::vector<Value> candidates;
  std::set<std::string> seen;
  // 1. Each group of the purpose.
  for (const auto& g : groups) {
    // Keys in a skipped group are not lost: the listing without a group id below can still turn
    // them up.
    if (!groupMatchesPurpose(g, purpose)) continue;
    auto listing = c.ListAPIKeys(token, kAPIKeyNamePrefix, g.ID);
    if (!listing) return core::Fail(listing.error());
    for (const auto& key : listing->Items) {
      // The first managed key ends the look-up and later groups are not asked, so the order of the
      // groups decides when several hold one.
      if (isManagedAPIKeyName(apiKeyName(key))) {
        const merovantGroupInfo group = WithBilling(g, subscribed);
        LogFound("exact grouped key", key, group);
        return ManagedKeyLookup{key, group, listing->Total};
      }
      // Candidates gather across the groups, and the shared set keeps a key that also appears in
      // the global listing from counting twice. Counted twice, a lone key would make two
      // candidates and miss the single-key stage.
      if (hasAPIKeyNamePrefix(apiKeyName(key))) appendUniqueAPIKeyCandidate(candidates, seen, key);
    }
  }
  // 2. Every group.
  auto global = c.ListAPIKeys(token, kAPIKeyNamePrefix, "");
  if (!global) return core::Fail(global.error());
  for (const auto& key : global->Items) {
    if (!isManagedAPIKeyName(apiKeyName(key))) continue;
    // This listing was not asked for one group, so the group has to come from the key's own
    // record.
    const merovantGroupInfo group = GroupOfKey(key, groups, subscribed);
    LogFound("exact global key", key, group);
    return ManagedKeyLookup{key, group, global->Total};
  }
  // 3. The program's other keys; every active key is counted for the log.
  for (const auto& key : global->Items)
    if (hasAPIKeyNamePrefix(apiKeyName(key))) appendUniqueAPIKeyCandidate(candidates, seen, key);
  auto active = c.ListAPIKeys(token, "", "");
  if (!active) return core::Fail(active.error());
  // 4. A single key of the program.
  if (candidates.size() == 1) {
    const merovantGroupInfo group = GroupOfKey(candidates.front(), groups, subscribed);
    LogFound("single Quillmere-prefixed key", candidates.front(), group);
    return ManagedKeyLookup{candidates.front(), group, global->Total};
  }
  // 5. Nothing usable. A key of the user's own, even the account's only one, is never taken: it
  // would be moved into a group of ours and its secret written into the agents' settings.
  applog::Logf("[Calverion] API Key lookup found no usable key: purpose={} groups={} prefixed_candidates={} "
               "active_total={:.0f}",
               purpose, debugGroupIDs(groups), candidates.size(), active->Total);
  return ManagedKeyLookup{};
}

core::Result<merovantGroupInfo> Service::merovantDefaultAPIKeyGroup(const std::string& token,
                                                                    const std::string& platform,
                                                                    const std::string& preference) {
  const merovant::Client c = Client();
  auto answer = c.AvailableGroups(token);
  if (!answer) return core::Fail(answer.error());
  std::set<std::string> subscribed;
  // A failed subscription request is not an error here. The set stays empty, and without a
  // preference the choice then falls to "standard".
  if (auto subs = c.Subscriptions(token, merovantTimezone())) subscribed = activeSubscriptionGroupIDs(*subs);
  std::string pref = preference;
  // An explicit preference stands whatever the subscriptions are. Without one, a set holding "8"
  // gives "subscription" and an empty set gives "standard".
  if (pref.empty()) pref = subscribed.empty() ? "standard" : "subscription";
  auto group = selectAPIKeyGroup(availableGroupInfos(*answer), platform, subscribed, pref);
  if (!group) return core::Fail(core::Errorf("未找到可用分组，无法创建或使用 {} API Key", platform));
  return *group;
}

// Failures of either request are swallowed and leave that half of the pair empty. The caller
// therefore has to cope with an empty group list, as provisioning does by putting its target group
// there.
std::pair<std::vector<merovantGroupInfo>, std::set<std::string>> Service::merovantAvailableGroupsForKeyLookup(
    const std::string& token) {
  const merovant::Client c = Client();
  std::pair<std::vector<merovantGroupInfo>, std::set<std::string>> out;
  if (auto answer = c.AvailableGroups(token)) out.first = availableGroupInfos(*answer);
  if (auto subs = c.Subscriptions(token, merovantTimezone())) out.second = activeSubscriptionGroupIDs(*subs);
  return out;
}

// The empty preference lets the stored billing type decide, and after that the subscriptions.
core::Result<Service::ProvisionedKey> Service::fetchMerovantAPIKey(const std::string& token,
                                                                   const std::string& platform) {
  return fetchMerovantAPIKeyForBilling(token, platform, "");
}

// Gives back the secret with its annotated record, but a cache hit carries the secret without a
// record, so callers must check the record before reading it.
core::Result<Service::ProvisionedKey> Service::fetchMerovantAPIKeyForBilling(const std::string& token,
                                                                             const std::string& platformIn,
                                                                             const std::string& preferenceIn) {
  // 1. The platform.
  const std::string platform = core::ToLowerASCII(core::TrimSpace(platformIn));
  if (platform != "openai" && platform != "anthropic")
    return core::Fail(core::Errorf("不支持的 Calverion API Key 分组：{}", platform));
  // 2. The preference, else the billing type the account has now.
  std::string preference = normalizeAPIKeyBillingPreference(preferenceIn);
  if (preference.empty()) preference = normalizeAPIKeyBillingPreference(ReadState().APIKeyBillingType);
  // 3. The cache.
  const std::string cacheKey = platform + (preference.empty() ? "" : ":" + preference);
  // A hit returns before any request, so it does not check where the key stands now; whoever moves
  // the key must clear the cache.
  if (std::string cached = cachedMerovantAPIKey(token, cacheKey); !cached.empty()) return ProvisionedKey{cached, {}};
  // 4. The target group.
  auto targetOr = merovantDefaultAPIKeyGroup(token, platform, preference);
  if (!targetOr) return core::Fail(targetOr.error());
  const merovantGroupInfo target = *targetOr;
  const merovant::Client c = Client();
  // The shared last step for a found or a created key. Each call site has already ruled out an
  // empty secret, which keeps empty ones out of the cache. The secret is read before annotating,
  // since that may replace the record.
  const auto deliver = [&](Value record, double total) -> ProvisionedKey {
    const std::string secret = apiKeySecret(record);
    annotateAPIKeyRecord(record, total, target);
    rememberMerovantAPIKey(token, cacheKey, secret);
    return ProvisionedKey{secret, record};
  };
  // 5. The managed key in the target group.
  auto listing = c.ListAPIKeys(token, kAPIKeyNamePrefix, target.ID);
  if (!listing) return core::Fail(listing.error());
  for (const auto& key : listing->Items) {
    // The key's own group id is compared again although the listing was asked for one group. A
    // managed key that names another group is left to the wider look-up, which can move it.
    if (!isManagedAPIKeyName(apiKeyName(key)) || valueString(member(key, "group_id")) != target.ID) continue;
    // A managed key listed without its secret stops here with an error; going on could create a
    // second key of the same name.
    if (apiKeySecret(key).empty()) return core::Fail(core::Errorf("API Key {} 未返回可配置的 key 值", apiKeyName(key)));
    return deliver(key, listing->Total);
  }
  // 6. The key anywhere else.
  auto [groups, subscribed] = merovantAvailableGroupsForKeyLookup(token);
  // The target from step 4 stands in when the groups could not be read again, so the look-up still
  // has one group to ask.
  if (groups.empty()) groups = {target};
  auto found = findManagedMerovantAPIKey(token, platform, groups, subscribed);
  if (!found) return core::Fail(found.error());
  // 7. Reuse it, moved into the target group when it stands in another.
  if (found->key) {
    const Value& key = *found->key;
    const std::string id = apiKeyID(key);
    // A move needs an id to address the key and a known group that differs. With the key in 8 and
    // the target 7 it is moved; with both 7 the platform is not asked.
    if (!id.empty() && !found->group.ID.empty() && found->group.ID != target.ID) {
      applog::Logf("[Calverion] API Key provision reuses existing key by moving group: key_id={} name={} "
                   "from_group_id={} to_group_id={}",
                   id, core::Quote(apiKeyName(key)), found->group.ID, target.ID);
      if (auto moved = c.UpdateAPIKeyGroup(token, id, target.ID); !moved)
        return core::Fail(core::Wrapf(moved.error(), "迁移现有 {} API Key 到目标分组失败：{}", platform));
    } else {
      const Value foundGroup = found->group.ID;
      applog::Logf("[Calverion] API Key provision reuses existing key: key_id={} name={} group_id={}", id,
                   core::Quote(apiKeyName(key)),
                   firstNonEmptyString({&foundGroup, &member(key, "group_id"), &member(key, "groupId")}));
    }
    if (apiKeySecret(key).empty())
      return core::Fail(core::Errorf("现有 API Key {} 未返回可配置的 key 值", apiKeyName(key)));
    // The record was read before any move, so after one its own "group_id" still names the old
    // group, while the added "_group_id" names the target.
    return deliver(key, found->total);
  }
  // 8. None: create it.
  auto created = c.CreateAPIKey(token, kManagedAPIKeyName, target.ID, randomUUID());
  if (!created) {
    // A create that failed may still have made the key, or another call made one meanwhile.
    auto again = findManagedMerovantAPIKey(token, platform, groups, subscribed);
    if (again && again->key) {
      const Value& key = *again->key;
      const std::string id = apiKeyID(key);
      // An empty group id counts as different here, so a key that was made without a group is
      // moved into the target as well.
      if (!id.empty() && again->group.ID != target.ID) {
        if (auto moved = c.UpdateAPIKeyGroup(token, id, target.ID); !moved)
          return core::Fail(core::Wrapf(moved.error(), "创建 {} 分组 API Key 失败，且迁移现有 Key 失败：{}", platform));
      }
      if (!apiKeySecret(key).empty()) return deliver(key, again->total);
    }
    return core::Fail(core::Wrapf(created.error(), "创建 {} 分组 API Key 失败：{}", platform));
  }
  Value record = *created;
  double total = found->total;
  // The create's answer may lack the secret. The target group is then listed again and the first
  // managed key naming that group replaces the record.
  if (apiKeySecret(record).empty()) {
    auto relisted = c.ListAPIKeys(token, kAPIKeyNamePrefix, target.ID);
    if (!relisted) return core::Fail(relisted.error());
    for (const auto& key : relisted->Items)
      if (isManagedAPIKeyName(apiKeyName(key)) && valueString(member(key, "group_id")) == target.ID) {
        record = key;
        total = relisted->Total;
        break;
      }
  }
  // Covers both a second listing without the new key and one that shows it without a secret.
  if (apiKeySecret(record).empty())
    return core::Fail(core::Errorf("{} 分组 API Key 已创建，但服务端未返回可配置的 key 值", platform));
  return deliver(record, total);
}

// A refused token goes to the login-required path with the generation of the sign-in that was
// used. Any other error is laid over a copy of the current account state and returned, with no
// write here.
AccountState Service::apiKeyBillingSwitchError(const core::Error& e, uint64_t generation) {
  if (isMerovantTokenInvalid(e)) return markMerovantLoginRequired(generation);
  AccountState s = GetAIAccountState();
  s.Status = "error";
  s.Error = e.Text();
  s.Message = "API Key 分组切换失败。";
  return s;
}

// Reports through the returned state instead of a Result: failures show in Status and Error. Every
// error after the sign-in goes through apiKeyBillingSwitchError, so a refused token at any of
// these steps ends the same way.
AccountState Service::SwitchMerovantAPIKeyBillingGroup(const std::string& targetIn) {
  // 1. The target.
  const std::string target = core::ToLowerASCII(core::TrimSpace(targetIn));
  applog::Logf("[Calverion] API Key billing switch requested: target={}", target);
  // 2. Only the two billing types.
  if (target != "subscription" && target != "standard") {
    AccountState s = GetAIAccountState();
    s.Status = "error";
    s.Error = "不支持的 API Key 分组类型：" + target;
    s.Message = "API Key 分组切换失败。";
    return s;
  }
  // 3. The sign-in; one that a sign-in or sign-out overlapped: the account as it is now.
  auto signIn = merovantSignIn();
  if (!signIn) {
    if (signIn.error().Is(ErrSignInChanged())) return GetAIAccountState();
    AccountState s = GetAIAccountState();
    s.Status = "login-required";
    s.Error = signIn.error().Text();
    s.Message = "请先登录 Calverion AI 后再切换 API Key 分组。";
    return s;
  }
  // Refers into signIn, which has to stay alive as long as the token is used.
  const std::string& token = signIn->token;
  const merovant::Client c = Client();
  // 4. Groups and subscriptions.
  auto answer = c.AvailableGroups(token);
  if (!answer) return apiKeyBillingSwitchError(answer.error(), signIn->generation);
  std::set<std::string> subscribed;
  if (auto subs = c.Subscriptions(token, merovantTimezone())) subscribed = activeSubscriptionGroupIDs(*subs);
  const std::vector<merovantGroupInfo> groups = availableGroupInfos(*answer);
  // 5. The target group.
  auto group = selectAPIKeyGroup(groups, "anthropic", subscribed, target);
  if (!group) {
    applog::Logf("[Calverion] API Key billing switch failed: no target group for target={} groups={} subscriptions={}",
                 target, debugGroupIDs(groups), debugStringSet(subscribed));
    return apiKeyBillingSwitchError(core::Errorf("未找到可切换的 {}", apiKeyBillingLabel(target)), signIn->generation);
  }
  applog::Logf("[Calverion] API Key billing switch target group: target={} group_id={} name={} platform={} billing={} "
               "subscriptions={}",
               target, group->ID, core::Quote(group->Name), group->Platform, group->BillingType,
               debugStringSet(subscribed));
  // 6. The key.
  auto found = findManagedMerovantAPIKey(token, "anthropic", groups, subscribed);
  if (!found) {
    applog::Logf("[Calverion] API Key billing switch key lookup failed: {}", found.error().Text());
    return apiKeyBillingSwitchError(found.error(), signIn->generation);
  }
  if (found->key) {
    // 7. Move it.
    const Value& key = *found->key;
    const std::string id = apiKeyID(key);
    // No request is needed, but the method still goes on to step 9, so the account is refreshed
    // and the success message set as after a move.
    if (found->group.ID == group->ID) {
      applog::Logf("[Calverion] API Key billing switch skipped: key already in target group key_id={} group_id={}", id,
                   group->ID);
    } else if (id.empty()) {
      applog::Logf("[Calverion] API Key billing switch failed: key missing id name={} group_id={}",
                   core::Quote(apiKeyName(key)), found->group.ID);
      return apiKeyBillingSwitchError(core::NewError("当前 API Key 缺少 ID，无法切换分组"), signIn->generation);
    } else {
      applog::Logf("[Calverion] API Key billing switch updating key: key_id={} name={} from_group_id={} to_group_id={}",
                   id, core::Quote(apiKeyName(key)), found->group.ID, group->ID);
      if (auto moved = c.UpdateAPIKeyGroup(token, id, group->ID); !moved) {
        applog::Logf("[Calverion] API Key billing switch update failed: key_id={} from_group_id={} to_group_id={} err={}",
                     id, found->group.ID, group->ID, moved.error().Text());
        return apiKeyBillingSwitchError(moved.error(), signIn->generation);
      }
    }
  } else {
    // 8. No key yet: provision one in the target group.
    applog::Logf("[Calverion] API Key billing switch did not find existing key; will provision target={} group_id={}",
                 target, group->ID);
    // Provisioning chooses the group again from the same target. As that is never empty here, the
    // stored billing type, which may still be the old one, is not consulted.
    if (auto provisioned = fetchMerovantAPIKeyForBilling(token, "anthropic", target); !provisioned) {
      applog::Logf("[Calverion] API Key billing switch provision failed: target={} group_id={} err={}", target,
                   group->ID, provisioned.error().Text());
      return apiKeyBillingSwitchError(provisioned.error(), signIn->generation);
    }
  }
  // 9. Done: the account afresh.
  clearMerovantAPIKeyCache();
  AccountState s = RefreshAIAccount();
  // Set after the refresh, which supplies a whole new state. It replaces the message even when the
  // refresh failed, because the key is in the target group by then.
  s.Message = "API Key 已切换到" + (group->Name.empty() ? apiKeyBillingLabel(target) : group->Name) +
              "，Claude Code 配置保持不变。";
  // A refresh that failed is returned, never stored: the file keeps the last good state.
  if (s.Status == "ready") (void)writeAIAccountStateIfCurrent(s, signIn->generation);
  return s;
}

}  // namespace merovant
