// The user's preferences file, <install root>\config\preferences.json. It is always read, changed
// and written back whole; keys the record does not know are dropped on the next write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace settings {

/// The content of preferences.json. In the file every field is left out when it is empty
/// (empty text, empty list, false, 0); the keys follow the order of the fields.
struct Preferences {
  std::string DefaultProjectRoot;                 // defaultProjectRoot
  std::string VSCodeProfileSettingsPath;          // vscodeProfileSettingsPath
  std::string UITheme;                            // uiTheme
  std::vector<std::string> IgnoredHealthItemIDs;  // ignoredHealthItemIds
  bool OnboardingCompleted = false;               // onboardingCompleted
  int64_t OnboardingVersion = 0;                  // onboardingVersion
  bool SuppressAIProviderWarning = false;         // suppressAIProviderWarning
  std::string IgnoredAppUpdateVersion;            // ignoredAppUpdateVersion

  bool operator==(const Preferences&) const = default;
};

/// <install root>\config\preferences.json.
std::string PreferencesPath(std::string_view installRoot);

/// The stored preferences. Never fails: a missing or unreadable file gives the empty record, a
/// file that is not JSON gives the empty record, and a field of the wrong type stays empty while
/// the others are kept. Takes the lock of UpdatePreferences, so a read never holds the file open
/// while a change replaces it.
Preferences ReadPreferences(std::string_view installRoot);

/// The one way to change the file: reads the preferences of `installRoot`, lets `change` edit them
/// and writes the whole record back, all under one lock of the process, so two changes made at the
/// same time (page calls run on threads of their own) never undo each other. The file is replaced
/// with exactly the record, creating the config folder when needed; the bytes go to a temporary
/// file beside it that is then moved over the old one, so a failed write leaves the previous
/// preferences whole. Folder and write errors are returned unchanged. `change` must not read or
/// change the preferences itself.
core::Status UpdatePreferences(std::string_view installRoot, const std::function<void(Preferences&)>& change);

/// The file's bytes for a record: two-blank indent and one final line feed; "{}\n" when empty.
std::string EncodePreferences(const Preferences& prefs);
/// The record a file's bytes give, by the tolerant rules of ReadPreferences.
Preferences DecodePreferences(std::string_view bytes);

}  // namespace settings
