#include "internal/settings/preferences.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/settings_json.h"

namespace settings {
namespace {

using Json = nlohmann::ordered_json;

// The decoding rules follow a lenient reader: null leaves a text, flag or number as it is (and
// empties a list), a value of the wrong type is skipped, and list elements of the wrong type
// become empty texts.
void AssignText(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

void AssignFlag(const Json& v, bool& out) {
  if (v.is_boolean()) out = v.get<bool>();
}

void AssignInt64(const Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
  }
  // Floats (1.5, 1e2) and values out of range do not fit the field and are skipped.
}

void AssignTextList(const Json& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) return;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& item : v) list.push_back(item.is_string() ? item.get<std::string>() : std::string());
  out = std::move(list);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Preferences& p) {
  j = Json::object();
  if (!p.DefaultProjectRoot.empty()) j["defaultProjectRoot"] = p.DefaultProjectRoot;
  if (!p.VSCodeProfileSettingsPath.empty()) j["vscodeProfileSettingsPath"] = p.VSCodeProfileSettingsPath;
  if (!p.UITheme.empty()) j["uiTheme"] = p.UITheme;
  if (!p.IgnoredHealthItemIDs.empty()) j["ignoredHealthItemIds"] = p.IgnoredHealthItemIDs;
  if (p.OnboardingCompleted) j["onboardingCompleted"] = true;
  if (p.OnboardingVersion != 0) j["onboardingVersion"] = p.OnboardingVersion;
  if (p.SuppressAIProviderWarning) j["suppressAIProviderWarning"] = true;
  if (!p.IgnoredAppUpdateVersion.empty()) j["ignoredAppUpdateVersion"] = p.IgnoredAppUpdateVersion;
}

std::string PreferencesPath(std::string_view installRoot) {
  return winpath::Join(installRoot, "config", "preferences.json");
}

std::string EncodePreferences(const Preferences& prefs) {
  Json j = prefs;
  return core::DumpJSON(j, 2) + "\n";
}

Preferences DecodePreferences(std::string_view bytes) {
  Preferences p;
  // Invalid UTF-8 inside a string is replaced rather than failing the whole file.
  const std::string text = core::ReplaceInvalidUTF8(bytes);
  const auto parsed = core::ParseJSON<Json>(text);
  if (!parsed || !parsed->is_object()) return p;
  const Json& doc = *parsed;
  // Keys in file order, matched without regard to ASCII case; a later duplicate wins.
  for (const auto& [rawKey, v] : doc.items()) {
    const std::string key = core::ToLowerASCII(rawKey);
    if (key == "defaultprojectroot") AssignText(v, p.DefaultProjectRoot);
    else if (key == "vscodeprofilesettingspath") AssignText(v, p.VSCodeProfileSettingsPath);
    else if (key == "uitheme") AssignText(v, p.UITheme);
    else if (key == "ignoredhealthitemids") AssignTextList(v, p.IgnoredHealthItemIDs);
    else if (key == "onboardingcompleted") AssignFlag(v, p.OnboardingCompleted);
    else if (key == "onboardingversion") AssignInt64(v, p.OnboardingVersion);
    else if (key == "suppressaiproviderwarning") AssignFlag(v, p.SuppressAIProviderWarning);
    else if (key == "ignoredappupdateversion") AssignText(v, p.IgnoredAppUpdateVersion);
  }
  return p;
}

namespace {

// One lock for every install root, held by reads as well as changes: a change replaces the file by
// moving a new one over it, and Windows refuses to replace a file that someone has open, so a read
// at that moment would make the change fail.
std::mutex& PreferencesMutex() {
  static std::mutex mu;
  return mu;
}

Preferences ReadPreferencesLocked(std::string_view installRoot) {
  auto bytes = core::ReadFile(PreferencesPath(installRoot));
  if (!bytes) return Preferences{};  // missing or unreadable: the empty record
  return DecodePreferences(*bytes);
}

}  // namespace

Preferences ReadPreferences(std::string_view installRoot) {
  std::lock_guard lock(PreferencesMutex());
  return ReadPreferencesLocked(installRoot);
}

core::Status UpdatePreferences(std::string_view installRoot, const std::function<void(Preferences&)>& change) {
  // Changes are rare, and a record read outside the lock could be written back over another change.
  std::lock_guard lock(PreferencesMutex());
  Preferences prefs = ReadPreferencesLocked(installRoot);
  change(prefs);
  const std::string path = PreferencesPath(installRoot);
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return core::WriteFileAtomic(path, EncodePreferences(prefs));
}

}  // namespace settings
