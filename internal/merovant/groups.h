// Billing groups and the managed API key: the platform's groups as this program sees them, the
// choice of a group for a purpose and a billing preference, and the look-up of the one key the
// program keeps on the platform ("quillmere_managed_key").
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/merovant/client.h"
#include "internal/platform/core/error.h"

namespace merovant {

inline constexpr const char* kManagedAPIKeyName = "quillmere_managed_key";
inline constexpr const char* kAPIKeyNamePrefix = "quillmere_";

struct merovantGroupInfo {
  std::string ID;
  std::string Name;
  /// "anthropic", "openai", "composite" or "".
  std::string Platform;
  /// "subscription", "standard" or "".
  std::string BillingType;
  /// The group's record as the platform sent it.
  Value Raw;
};

/// The group records of a groups answer: a list, or the first list among "items", "groups", "data".
std::vector<Value> groupItems(const Value& answer);
std::vector<merovantGroupInfo> availableGroupInfos(const Value& answer);
/// A group field as trimmed text ("" for absent or null; numbers without exponent).
std::string valueString(const Value& v);
std::string normalizeGroupPlatform(const Value& record);
std::string normalizeGroupBillingType(const Value& record);
bool groupMatchesPurpose(const merovantGroupInfo& group, const std::string& purpose);
/// The group for a purpose and a preference ("subscription", "standard" or ""), with its fallbacks.
std::optional<merovantGroupInfo> selectAPIKeyGroup(const std::vector<merovantGroupInfo>& groups,
                                                   const std::string& purpose, const std::set<std::string>& subscribed,
                                                   const std::string& preference);
/// "standard", "subscription" or "".
std::string normalizeAPIKeyBillingPreference(const std::string& text);
/// Adds a key unless a key of the same identity is there already.
void appendUniqueAPIKeyCandidate(std::vector<Value>& candidates, std::set<std::string>& seen, const Value& key);
/// id:platform:billing:"name" of each group, joined by ",".
std::string debugGroupIDs(const std::vector<merovantGroupInfo>& groups);
std::string debugStringSet(const std::set<std::string>& set);
/// Whether the error, or one it wraps, is the platform refusing the sign-in token (401 or 403).
bool isMerovantTokenInvalid(const core::Error& e);

// A key record's fields.
std::string apiKeyID(const Value& key);
std::string apiKeyGroupID(const Value& key);
std::string apiKeyName(const Value& key);
std::string apiKeySecret(const Value& key);
bool isManagedAPIKeyName(const std::string& name);
bool hasAPIKeyNamePrefix(const std::string& name);

/// Adds what the program knows of a found key to its record: the listing's total and its group.
void annotateAPIKeyRecord(Value& key, double total, const merovantGroupInfo& group);

/// What the managed key's look-up found.
struct ManagedKeyLookup {
  std::optional<Value> key;
  merovantGroupInfo group;
  double total = 0;
};

}  // namespace merovant
