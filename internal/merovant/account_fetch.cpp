// The account state fetched from the platform: the answers of one fetch read into the state, the
// subscription and billing summaries, and the random request ids of the platform calls.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/merovant/account.h"
#include "internal/merovant/service.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"

namespace merovant {
namespace {

// The group references below bind to this when an entry has no group object, so it must outlive
// them.
const Value kNull;

}  // namespace

std::string randomUUID() {
  auto b = core::RandomBytes(16);
  // Without random bytes the id is built from the system clock's nanosecond count, so callers
  // still get a text but not one in UUID form.
  if (!b) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "quillmere-" + std::to_string(ns);
  }
  std::string bytes = *b;
  // The masks keep the random low bits and set what version 4 demands: 4 in the high half of byte
  // 6 and binary 10 at the top of byte 8. A byte of 0xff becomes 0x4f in the first place and 0xbf
  // in the second.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // char may be signed, and a negative value shifted right would index outside kHex.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

namespace {

std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts)
    if (std::string x = core::TrimSpace(t); !x.empty()) return x;
  return "";
}

// Cuts toward zero, so 2.9 gives 2. NaN and infinity give 0 because converting them to an integer
// is undefined.
int64_t WholePart(double v) { return std::isfinite(v) ? static_cast<int64_t>(v) : 0; }

}  // namespace

// Takes the first active entry with a positive weekly limit and stops there; limits of several
// subscriptions are not added up. Without such an entry the state is left as it was.
void applySubscriptionSummary(AccountState& s, const Value& answer) {
  for (const Value* e : activeSubscriptionEntries(answer)) {
    const Value& group = member(*e, "group").is_object() ? member(*e, "group") : kNull;
    const double limit = valueNumber(member(group, "weekly_limit_usd"));
    // The negated form also skips NaN, which a test for limit <= 0 would let through. A missing
    // limit reads as 0 and is skipped too.
    if (!(limit > 0)) continue;
    const double used = valueNumber(member(*e, "weekly_usage_usd"));
    s.SubscriptionLimit = limit;
    s.SubscriptionUsed = used;
    // Use beyond the limit shows as nothing left: a limit of 10 with 12 used gives 0, with 4 used
    // it gives 6.
    s.SubscriptionRemaining = std::max(0.0, limit - used);
    s.SubscriptionExpiresAt = accountValueString(member(*e, "expires_at"));
    s.SubscriptionGroupName = accountValueString(member(group, "name"));
    s.SubscriptionGroupID = firstNonEmptyString({&member(group, "id"), &member(group, "group_id"), &member(*e, "group_id")});
    return;
  }
}

// Reads Balance, the key's group fields and the subscription summary from s, so these must be
// filled before the call. groups is taken by value because the billing types are rewritten here,
// and the group selection and the key lookup both depend on the rewritten ones.
void applyAPIKeyBillingSummary(AccountState& s, std::vector<merovantGroupInfo> groups,
                               const std::set<std::string>& subscribed) {
  // 1. Subscribed groups bill as subscriptions.
  for (auto& g : groups)
    if (subscribed.count(g.ID)) g.BillingType = "subscription";
  // 2. The group of each billing type.
  const auto sub = selectAPIKeyGroup(groups, "anthropic", subscribed, "subscription");
  const auto standard = selectAPIKeyGroup(groups, "anthropic", subscribed, "standard");
  // 3, 4. Their names; the subscription summary's values come first.
  if (sub) {
    s.SubscriptionGroupID = FirstNonEmpty({s.SubscriptionGroupID, sub->ID});
    s.SubscriptionGroupName = FirstNonEmpty({s.SubscriptionGroupName, sub->Name});
  }
  if (standard) {
    s.BalanceGroupID = standard->ID;
    s.BalanceGroupName = standard->Name;
  }
  // 5, 6. The key's group and billing type.
  if (!s.APIKeyGroupID.empty()) {
    // The listed group only fills blanks; a name or billing type that came with the key record
    // stays.
    for (const auto& g : groups)
      if (g.ID == s.APIKeyGroupID) {
        s.APIKeyGroupName = FirstNonEmpty({s.APIKeyGroupName, g.Name});
        s.APIKeyBillingType = FirstNonEmpty({s.APIKeyBillingType, g.BillingType});
        break;
      }
    // With no type from the key or the list, the key's group id is compared with the two groups
    // chosen above. The subscription comes first and wins if both ids are equal.
    if (s.APIKeyBillingType.empty()) {
      if (s.APIKeyGroupID == s.SubscriptionGroupID) s.APIKeyBillingType = "subscription";
      else if (s.APIKeyGroupID == s.BalanceGroupID) s.APIKeyBillingType = "standard";
    }
  }
  // 7.
  s.APIKeyBillingLabel = apiKeyBillingLabel(s.APIKeyBillingType);
  // 8, 9. The switch the page may offer.
  if (!sub || !standard || !(s.Balance > 0)) return;
  // A local copy, so the type assumed for a missing key steers the switch but is not stored in the
  // state or its label.
  std::string type = s.APIKeyBillingType;
  if (type.empty() && s.APIKeyGroupID.empty()) type = "subscription";  // no key yet: the first target is standard
  if (type == "standard") {
    // The target and its name are filled even when the flag stays false, for example when the key
    // is already in the target group.
    s.CanSwitchAPIKeyBillingGroup = !sub->ID.empty() && sub->ID != s.APIKeyGroupID;
    s.SwitchAPIKeyBillingTarget = "subscription";
    s.SwitchAPIKeyBillingTargetName = FirstNonEmpty({sub->Name, "订阅组"});
  } else if (type == "subscription") {
    s.CanSwitchAPIKeyBillingGroup = !standard->ID.empty() && standard->ID != s.APIKeyGroupID;
    s.SwitchAPIKeyBillingTarget = "standard";
    s.SwitchAPIKeyBillingTargetName = FirstNonEmpty({standard->Name, "标准组"});
  }
}

core::Result<AccountState> Service::fetchAIAccountState(const std::string& token, const std::string& rememberedKeyName) {
  // The base address is taken once for the whole fetch.
  const merovant::Client c = Client();
  const std::string zone = merovantTimezone();
  // 1. The profile: the one answer the fetch cannot do without.
  auto profile = c.Profile(token);
  if (!profile) return core::Fail(profile.error());
  // 2. The avatar.
  auto me = c.AuthMe(token, zone);
  // 3. The subscribed groups.
  std::set<std::string> subscribed;
  // A failed answer leaves the set empty, so no group is marked as a subscription and the
  // allowance step near the end is skipped.
  if (auto subs = c.Subscriptions(token, zone)) subscribed = activeSubscriptionGroupIDs(*subs);
  // 4. The groups and the managed key; the remembered name stands in for a key not found.
  std::vector<merovantGroupInfo> groups;
  // The nested braces build an object with the single member name. If no key record replaces it,
  // the status reads as "" and the quota and usage figures as 0.
  Value key = {{"name", rememberedKeyName}};
  if (auto answer = c.AvailableGroups(token)) {
    groups = availableGroupInfos(*answer);
    // The search can succeed without finding a key, so both are tested before the remembered name
    // is replaced.
    if (auto found = findManagedMerovantAPIKey(token, "anthropic", groups, subscribed); found && found->key) {
      key = *found->key;
      annotateAPIKeyRecord(key, found->total, found->group);
    }
  }
  // 5. The agents.
  const CodexSource codex = detectCodexSource();
  const ClaudeSource claude = detectClaudeCodeSource();
  // A failed capture ends the whole fetch, unlike a failed avatar, subscription, group, quota or
  // dashboard answer, which just leaves its fields at their defaults.
  if (claude.mode == "other")
    if (auto st = captureClaudeCodeOtherSource(); !st) return core::Fail(st.error());
  // 6. The state, from the top level of each answer.
  AccountState s = FetchedState();
  const Value& p = *profile;
  s.UserID = accountValueString(member(p, "id"));
  s.Username = accountValueString(member(p, "username"));
  s.Email = accountValueString(member(p, "email"));
  s.Role = accountValueString(member(p, "role"));
  s.AccountStatus = accountValueString(member(p, "status"));
  s.Balance = valueNumber(member(p, "balance"));
  s.FrozenBalance = valueNumber(member(p, "frozen_balance"));
  s.Concurrency = WholePart(valueNumber(member(p, "concurrency")));
  if (me) s.AvatarURL = accountValueString(member(*me, "avatar_url"));
  s.APIKeyName = accountValueString(member(key, "name"));
  s.APIKeyStatus = accountValueString(member(key, "status"));
  s.APIKeyQuota = valueNumber(member(key, "quota"));
  s.APIKeyQuotaUsed = valueNumber(member(key, "quota_used"));
  s.Usage5h = valueNumber(member(key, "usage_5h"));
  s.Usage1d = valueNumber(member(key, "usage_1d"));
  s.Usage7d = valueNumber(member(key, "usage_7d"));
  // The underscore names are tried first, and the plain ones serve when those are blank or absent.
  s.APIKeyGroupID = firstNonEmptyString({&member(key, "_group_id"), &member(key, "group_id")});
  s.APIKeyGroupName = firstNonEmptyString({&member(key, "_group_name"), &member(key, "group_name")});
  s.APIKeyBillingType = accountValueString(member(key, "_billing_type"));
  s.CodexMode = codex.mode;
  s.CodexProviderDomain = codex.domain;
  s.CodexMessage = CodexMessage(codex.mode, codex.domain);
  s.ClaudeMode = claude.mode;
  s.ClaudeMessage = claude.message;
  s.ClaudeModel = claude.model;
  s.ClaudeOtherAvailable = claudeCodeOtherSourceAvailable();
  s.LastUpdatedAt = core::NowRFC3339();
  // 7. The platform quotas.
  if (auto quotas = c.PlatformQuotas(token))
    if (const Value& list = member(*quotas, "platform_quotas"); list.is_array())
      s.PlatformQuotaCount = static_cast<int64_t>(list.size());
  // 8. The dashboard and the tiles.
  if (auto dash = c.Dashboard(token)) {
    // All the names are tried in the dashboard answer, nested objects included, before the key
    // record is searched.
    s.APIKeyCount = WholePart(
        firstMetricNumber(&*dash, &key, {"api_key_count", "api_keys", "key_count", "total_api_keys", "_total_keys"}));
    s.Usage = DashboardAccountMetrics(p, key, &*dash);
  } else {
    s.Usage = DashboardAccountMetrics(p, key, nullptr);
  }
  // 9. The subscription allowance.
  if (!subscribed.empty())
    if (auto subs = c.Subscriptions(token, zone)) applySubscriptionSummary(s, *subs);
  // 10. Groups, billing and the switch.
  applyAPIKeyBillingSummary(s, groups, subscribed);
  return s;
}

}  // namespace merovant
