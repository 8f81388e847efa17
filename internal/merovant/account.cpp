/*
 * Maps AccountState to and from JSON and reads loosely typed answers. One table pairs JSON names
 * with member pointers, and both the writer and the decoder visit it, so the type of a field picks
 * its conversion in both directions. The value readers give a shared null for an absent member
 * instead of an error, which lets callers nest them without checks. The list and subscription
 * readers build on these and partly return pointers into the answer, so the answer must outlive
 * what they return.
 */
#include "internal/merovant/account.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/utf.h"

namespace merovant {
namespace {

using OJ = nlohmann::ordered_json;
using Usage = std::vector<UsageMetric> AccountState::*;
using Field = std::variant<bool AccountState::*, std::string AccountState::*, double AccountState::*,
                           int64_t AccountState::*, Usage>;

// One row of the table. omitEmpty matters for writing alone, and the usage list ignores it; a
// field added to AccountState is neither saved nor read until it has a row.
struct Key {
  const char* name;
  Field field;
  bool omitEmpty;
};

// The keys of the state in the order of the file.
const std::vector<Key>& Keys() {
  // Built once, on the first call. OJ keeps insertion order, so moving a row moves its key in the
  // written JSON.
  static const std::vector<Key> keys = {
      {"loggedIn", &AccountState::LoggedIn, false},
      {"status", &AccountState::Status, false},
      {"message", &AccountState::Message, false},
      {"error", &AccountState::Error, true},
      {"userId", &AccountState::UserID, true},
      {"username", &AccountState::Username, true},
      {"email", &AccountState::Email, true},
      {"avatarUrl", &AccountState::AvatarURL, true},
      {"role", &AccountState::Role, true},
      {"balance", &AccountState::Balance, false},
      {"frozenBalance", &AccountState::FrozenBalance, false},
      {"concurrency", &AccountState::Concurrency, false},
      {"accountStatus", &AccountState::AccountStatus, true},
      {"apiKeyName", &AccountState::APIKeyName, true},
      {"apiKeyStatus", &AccountState::APIKeyStatus, true},
      {"apiKeyQuota", &AccountState::APIKeyQuota, false},
      {"apiKeyQuotaUsed", &AccountState::APIKeyQuotaUsed, false},
      {"usage5h", &AccountState::Usage5h, false},
      {"usage1d", &AccountState::Usage1d, false},
      {"usage7d", &AccountState::Usage7d, false},
      {"platformQuotaCount", &AccountState::PlatformQuotaCount, false},
      {"apiKeyCount", &AccountState::APIKeyCount, false},
      {"subscriptionRemaining", &AccountState::SubscriptionRemaining, true},
      {"subscriptionLimit", &AccountState::SubscriptionLimit, true},
      {"subscriptionUsed", &AccountState::SubscriptionUsed, true},
      {"subscriptionExpiresAt", &AccountState::SubscriptionExpiresAt, true},
      {"subscriptionGroupName", &AccountState::SubscriptionGroupName, true},
      {"subscriptionGroupId", &AccountState::SubscriptionGroupID, true},
      {"balanceGroupName", &AccountState::BalanceGroupName, true},
      {"balanceGroupId", &AccountState::BalanceGroupID, true},
      {"apiKeyGroupId", &AccountState::APIKeyGroupID, true},
      {"apiKeyGroupName", &AccountState::APIKeyGroupName, true},
      {"apiKeyBillingType", &AccountState::APIKeyBillingType, true},
      {"apiKeyBillingLabel", &AccountState::APIKeyBillingLabel, true},
      {"canSwitchAPIKeyBillingGroup", &AccountState::CanSwitchAPIKeyBillingGroup, true},
      {"switchApiKeyBillingTarget", &AccountState::SwitchAPIKeyBillingTarget, true},
      {"switchApiKeyBillingTargetName", &AccountState::SwitchAPIKeyBillingTargetName, true},
      {"usage", Usage(&AccountState::Usage), false},
      {"codexMode", &AccountState::CodexMode, false},
      {"codexProviderDomain", &AccountState::CodexProviderDomain, true},
      {"codexMessage", &AccountState::CodexMessage, false},
      {"claudeMode", &AccountState::ClaudeMode, false},
      {"claudeMessage", &AccountState::ClaudeMessage, false},
      {"claudeModel", &AccountState::ClaudeModel, true},
      {"claudeOtherAvailable", &AccountState::ClaudeOtherAvailable, false},
      {"lastUpdatedAt", &AccountState::LastUpdatedAt, true},
  };
  return keys;
}

// The whole table is searched for the exact spelling before letter case is ignored. An unknown
// name gives null, and DecodeAccountState then skips that member instead of failing.
const Key* FindKey(const std::string& name) {
  for (const auto& k : Keys())
    if (name == k.name) return &k;
  for (const auto& k : Keys())
    if (core::EqualFold(name, k.name)) return &k;
  return nullptr;
}

// An integer field takes only an integral JSON number.
bool IntegerOf(const nlohmann::json& v, int64_t& out) {
  // The test is on how the number is held, not on its value: 3 passes, while 3.0 is held as
  // floating point and is refused.
  if (v.is_number_integer()) {
    out = v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
    return true;
  }
  return false;
}

// A null element succeeds and leaves the metric at its defaults. Null members and unknown names
// are skipped, but a known name with the wrong type fails the metric, and with it the whole
// decode. On failure m may be half filled; the caller drops it.
bool DecodeMetric(const nlohmann::json& v, UsageMetric& m) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& x = it.value();
    if (x.is_null()) continue;
    std::string* text = nullptr;
    if (core::EqualFold(it.key(), "id")) text = &m.ID;
    else if (core::EqualFold(it.key(), "label")) text = &m.Label;
    else if (core::EqualFold(it.key(), "valueText")) text = &m.ValueText;
    else if (core::EqualFold(it.key(), "detail")) text = &m.Detail;
    if (text) {
      if (!x.is_string()) return false;
      *text = x.get<std::string>();
    } else if (core::EqualFold(it.key(), "value")) {
      if (!x.is_number()) return false;
      m.Value = x.get<double>();
    }
  }
  return true;
}

// member returns a reference, so its null result must be an object that outlives the call.
const nlohmann::json kNull;

}  // namespace

OJ JSONNumber(double v) {
  if (!std::isfinite(v)) return 0;
  // Below 2^53 a whole double converts to int64_t exactly, so 12.0 is written as 12. Fractions
  // such as 12.5 and larger magnitudes stay doubles.
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

// The JSON library calls this for each element when AccountStateJSON converts the usage list. The
// two texts are left out when empty, and DecodeMetric then leaves them at their defaults.
void to_json(OJ& j, const UsageMetric& m) {
  j = OJ::object();
  j["id"] = m.ID;
  j["label"] = m.Label;
  j["value"] = JSONNumber(m.Value);
  if (!m.ValueText.empty()) j["valueText"] = m.ValueText;
  if (!m.Detail.empty()) j["detail"] = m.Detail;
}

OJ AccountStateJSON(const AccountState& s) {
  OJ j = OJ::object();
  for (const auto& k : Keys()) {
    std::visit(
        [&](auto field) {
          using F = decltype(field);
          const auto& v = s.*field;
          if constexpr (std::is_same_v<F, Usage>) {
            // The decoder skips nulls, so an empty list read back leaves the target's own list in
            // place instead of clearing it.
            j[k.name] = v.empty() ? OJ(nullptr) : OJ(v);
          } else if constexpr (std::is_same_v<F, double AccountState::*>) {
            // In an omitted field a NaN or infinity counts as empty and the key is dropped; in the
            // other fields JSONNumber writes it as 0.
            if (!k.omitEmpty || (v != 0 && std::isfinite(v))) j[k.name] = JSONNumber(v);
          } else if constexpr (std::is_same_v<F, std::string AccountState::*>) {
            if (!k.omitEmpty || !v.empty()) j[k.name] = v;
          } else {
            // This branch serves both bool and int64_t, where false and 0 are the empty values.
            if (!k.omitEmpty || v) j[k.name] = v;
          }
        },
        k.field);
  }
  return j;
}

void to_json(OJ& j, const AccountState& s) { j = AccountStateJSON(s); }

bool DecodeAccountState(std::string_view text, AccountState& into) {
  // Members in the file's order, so that a later spelling of the same key wins.
  auto parsed = core::ParseJSON<nlohmann::ordered_json>(core::ReplaceInvalidUTF8(text));
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::ordered_json& ordered = *parsed;
  // Decoding works on a copy that is moved back at the end, so a wrong type halfway through
  // changes nothing for the caller. Fields the text does not name keep the values they had in
  // into.
  AccountState s = into;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) {
    const Key* k = FindKey(it.key());
    const nlohmann::json v = it.value();
    // A null is passed over before the type checks, so it keeps the current value and cannot fail
    // the decode.
    if (!k || v.is_null()) continue;
    const bool ok = std::visit(
        [&](auto field) -> bool {
          using F = decltype(field);
          auto& dst = s.*field;
          if constexpr (std::is_same_v<F, Usage>) {
            if (!v.is_array()) return false;
            // The list is collected apart and then moved in, so the array replaces the old tiles
            // instead of adding to them.
            std::vector<UsageMetric> out;
            for (const auto& e : v) {
              UsageMetric m;
              if (!DecodeMetric(e, m)) return false;
              out.push_back(std::move(m));
            }
            dst = std::move(out);
            return true;
          } else if constexpr (std::is_same_v<F, double AccountState::*>) {
            if (!v.is_number()) return false;
            dst = v.get<double>();
            return true;
          } else if constexpr (std::is_same_v<F, int64_t AccountState::*>) {
            return IntegerOf(v, dst);
          } else if constexpr (std::is_same_v<F, std::string AccountState::*>) {
            if (!v.is_string()) return false;
            dst = v.get<std::string>();
            return true;
          } else {
            if (!v.is_boolean()) return false;
            dst = v.get<bool>();
            return true;
          }
        },
        k->field);
    if (!ok) return false;
  }
  into = std::move(s);
  return true;
}

AccountState LoggedOutDefaultState() {
  AccountState s;
  s.Status = "logged-out";
  s.Message = "尚未登录 Calverion AI。";
  return s;
}

// Has the same status as LoggedOutDefaultState but also fills the Codex mode and message, with a
// sentence that CodexMessage does not produce.
AccountState LogoutState() {
  AccountState s;
  s.Status = "logged-out";
  s.Message = "已退出 Calverion AI。";
  s.CodexMode = "official";
  s.CodexMessage = "Codex 项目配置由工程内 .codex/config.toml 提供。";
  return s;
}

AccountState FetchedState() {
  AccountState s;
  s.LoggedIn = true;
  s.Status = "ready";
  return s;
}

AccountState AuthorizedUnfetchedState() {
  AccountState s;
  s.LoggedIn = true;
  s.Status = "authorized";
  s.Message = "登录已保存，账户信息稍后可刷新。";
  return s;
}

// A mode other than "other" and "merovant", the empty one included, gets the sentence for the
// official sign-in. The domain is used for "other" alone.
std::string CodexMessage(const std::string& mode, const std::string& domain) {
  if (mode == "other")
    return domain.empty() ? "Codex 当前使用其他提供商。Quillmere 只显示，不修改。"
                          : "Codex 当前使用其他提供商：" + domain + "。Quillmere 只显示，不修改。";
  if (mode == "merovant") return "Codex 当前使用 Calverion AI 后台。";
  return "Codex 当前使用官方登录和原有配置。";
}

std::string apiKeyBillingLabel(const std::string& billingType) {
  if (billingType == "standard") return "标准组";
  if (billingType == "subscription") return "订阅组";
  return "";
}

std::string accountValueString(const Value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // Every number of an answer counts as a 64-bit floating-point value.
  if (v.is_number()) return core::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Arrays and objects end up here and give their JSON text, so even an empty object counts as
  // non-empty for firstNonEmptyString.
  return core::DumpJSON(v);
}

double valueNumber(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::ParseFloat(v.get<std::string>()).value_or(0);
  return 0;
}

std::string firstNonEmptyString(std::initializer_list<const Value*> values) {
  for (const Value* v : values) {
    // Null pointers are skipped, and a JSON null reads as "" and passes the turn to the next
    // value. The number 0 reads as a text and therefore wins.
    if (!v) continue;
    std::string t = core::TrimSpace(accountValueString(*v));
    if (!t.empty()) return t;
  }
  return "";
}

// The result refers into obj or to kNull, so obj must stay alive as long as the result is used;
// passing a temporary would leave it dangling.
const Value& member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return kNull;
  const auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

const Value* answerList(const Value& answer, std::initializer_list<const char*> names) {
  if (answer.is_array()) return &answer;
  // A named member that is present but is not an array does not end the search; the next name is
  // tried.
  for (const char* name : names)
    if (const Value& v = member(answer, name); v.is_array()) return &v;
  return nullptr;
}

const Value* findMapValue(const Value* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  // The object's own member is tested before going deeper: in {"a":{"k":1},"k":2} the key k gives
  // 2, although a sorts first. Arrays are not entered.
  if (const auto it = obj->find(key); it != obj->end()) return &*it;
  for (const auto& [k, v] : obj->items())
    if (v.is_object())
      if (const Value* found = findMapValue(&v, key)) return found;
  return nullptr;
}

double firstMetricNumber(const Value* first, const Value* second, std::initializer_list<std::string_view> keys) {
  // Since findMapValue goes into nested objects, an earlier key found deep down beats a later one
  // at the top: with the keys a, b and {"b":1,"x":{"a":5}} the result is 5. A key that is found
  // ends the search even when its value reads as 0.
  for (const Value* obj : {first, second})
    for (std::string_view k : keys)
      if (const Value* v = findMapValue(obj, k)) return valueNumber(*v);
  return 0;
}

// The entries are not copied: the pointers are valid only while answer lives unchanged. An entry
// without a status reads as "" and is left out, and an answer without a list gives an empty
// vector.
std::vector<const Value*> activeSubscriptionEntries(const Value& answer) {
  const Value* list = answerList(answer, {"subscriptions", "items", "data"});
  std::vector<const Value*> out;
  if (!list) return out;
  for (const auto& e : *list)
    if (e.is_object() && core::EqualFold(accountValueString(member(e, "status")), "active")) out.push_back(&e);
  return out;
}

std::set<std::string> activeSubscriptionGroupIDs(const Value& answer) {
  std::set<std::string> ids;
  for (const Value* e : activeSubscriptionEntries(answer)) {
    // A group that is absent or not an object becomes null, so both of its ids read as "" and the
    // entry's own group_id is used. Entries without an id are dropped, and the set merges repeated
    // ones.
    const Value& group = member(*e, "group").is_object() ? member(*e, "group") : kNull;
    std::string id = firstNonEmptyString({&member(group, "id"), &member(group, "group_id"), &member(*e, "group_id")});
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace merovant
