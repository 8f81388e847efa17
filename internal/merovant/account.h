// The account state that every account, sign-in and switch operation returns to the pages and that
// ai-account.json holds, its fixed states and messages, and the readers that turn the platform's
// loosely typed answers into texts and numbers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/merovant/client.h"
#include "internal/merovant/metrics.h"

namespace merovant {

struct AccountState {
  bool LoggedIn = false;
  std::string Status;
  std::string Message;
  std::string Error;
  std::string UserID;
  std::string Username;
  std::string Email;
  std::string AvatarURL;
  std::string Role;
  double Balance = 0;
  double FrozenBalance = 0;
  int64_t Concurrency = 0;
  std::string AccountStatus;
  std::string APIKeyName;
  std::string APIKeyStatus;
  double APIKeyQuota = 0;
  double APIKeyQuotaUsed = 0;
  double Usage5h = 0;
  double Usage1d = 0;
  double Usage7d = 0;
  int64_t PlatformQuotaCount = 0;
  int64_t APIKeyCount = 0;
  double SubscriptionRemaining = 0;
  double SubscriptionLimit = 0;
  double SubscriptionUsed = 0;
  std::string SubscriptionExpiresAt;
  std::string SubscriptionGroupName;
  std::string SubscriptionGroupID;
  std::string BalanceGroupName;
  std::string BalanceGroupID;
  std::string APIKeyGroupID;
  std::string APIKeyGroupName;
  std::string APIKeyBillingType;
  std::string APIKeyBillingLabel;
  bool CanSwitchAPIKeyBillingGroup = false;
  std::string SwitchAPIKeyBillingTarget;
  std::string SwitchAPIKeyBillingTargetName;
  std::vector<UsageMetric> Usage;
  std::string CodexMode;
  std::string CodexProviderDomain;
  std::string CodexMessage;
  std::string ClaudeMode;
  std::string ClaudeMessage;
  std::string ClaudeModel;
  bool ClaudeOtherAvailable = false;
  std::string LastUpdatedAt;
};

/// The record as JSON: the 46 keys in table order, the omitted ones left out when empty, zero or
/// false, `usage` null without tiles, integral numbers without a fraction, non-finite ones as 0.
nlohmann::ordered_json AccountStateJSON(const AccountState& s);
/// Decodes a file's JSON over `into`; false (and `into` untouched) when any member has the wrong
/// type or the text is not a JSON object. Member names match ignoring letter case.
bool DecodeAccountState(std::string_view text, AccountState& into);
void to_json(nlohmann::ordered_json& j, const AccountState& s);

// Fixed states.
/// Not signed in: what reading a missing or broken file gives.
AccountState LoggedOutDefaultState();
/// After a logout.
AccountState LogoutState();
/// The fetched state before it is filled.
AccountState FetchedState();
/// A sign-in whose token is saved but whose account could not be fetched.
AccountState AuthorizedUnfetchedState();

/// The sentence about Codex's service source.
std::string CodexMessage(const std::string& mode, const std::string& domain);
/// "标准组", "订阅组" or "".
std::string apiKeyBillingLabel(const std::string& billingType);

// Value readers for decoded answers. An absent value is a JSON null.
/// The shortest decimal of a number without exponent, a text itself, true/false, "" for null.
std::string accountValueString(const Value& v);
/// A number itself, a text's decimal number (0 when it holds none, blanks included), else 0.
double valueNumber(const Value& v);
/// The first value whose text, trimmed, is not empty, trimmed; "".
std::string firstNonEmptyString(std::initializer_list<const Value*> values);
/// The member `key` of an object (null when absent or when `obj` is not an object).
const Value& member(const Value& obj, std::string_view key);
/// The records of a list answer: the answer itself when it is an array, else the first member
/// among `names` that is one; null when there is none.
const Value* answerList(const Value& answer, std::initializer_list<const char*> names);
/// The object's own member, else the first match depth first in its object members (sorted by
/// name); null when nothing matches. A member holding JSON null is found.
const Value* findMapValue(const Value* obj, std::string_view key);
/// For the first object, then the second, each key in order: the first key found gives its
/// number (0 when it is not one); 0 when none is found. Either object may be null.
double firstMetricNumber(const Value* first, const Value* second, std::initializer_list<std::string_view> keys);
/// The subscription entries of an answer that count: active objects, in order.
std::vector<const Value*> activeSubscriptionEntries(const Value& answer);
/// The group ids of the active subscriptions.
std::set<std::string> activeSubscriptionGroupIDs(const Value& answer);
/// A version 4 UUID in its usual text form; "quillmere-<nanoseconds>" when the random source fails.
std::string randomUUID();

/// The JSON value of a number as this program writes it: integral values without a fraction,
/// non-finite ones as 0.
nlohmann::ordered_json JSONNumber(double v);

}  // namespace merovant
