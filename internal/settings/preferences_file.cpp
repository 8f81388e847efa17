// The preferences file on disk: read and changed whole under one lock of the process.
#include <mutex>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/preferences.h"

namespace settings {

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
