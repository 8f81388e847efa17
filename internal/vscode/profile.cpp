#include "internal/vscode/profile.h"

#include <windows.h>

#include <bcrypt.h>

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/service.h"

namespace vscode {

std::string VSCodeUserDataDir(std::string_view appData) { return winpath::Join(appData, "Code", "User"); }
std::string VSCodeProfileStoragePath(std::string_view appData) {
  return winpath::Join(VSCodeUserDataDir(appData), "globalStorage", "storage.json");
}
std::string VSCodeProfilesDir(std::string_view appData) { return winpath::Join(VSCodeUserDataDir(appData), "profiles"); }
std::string VSCodeUserSettingsPath(std::string_view appData) {
  return winpath::Join(VSCodeUserDataDir(appData), "settings.json");
}

namespace {

// Unicode lower case, as the location must come out the same for any spelling of the name.
std::string ToLowerUnicode(std::string_view s) {
  std::wstring w = core::Widen(s);
  if (w.empty()) return "";
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr,
                                0, nullptr, nullptr, 0);
  if (n <= 0) return core::ToLowerASCII(s);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                  nullptr, 0);
  return core::Narrow(out);
}

// SHA-1 of the bytes as lower-case hex; "" when the system provider fails (it does not in practice).
std::string SHA1Hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) return "";
  unsigned char digest[20];
  const NTSTATUS st = ::BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                   static_cast<ULONG>(bytes.size()), digest, sizeof digest);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (st != 0) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The storage as an object; nothing when it is missing or blank. Not an object: an error.
core::Result<std::optional<nlohmann::json>> ReadStorage(std::string_view path) {
  auto value = jsonfile::Read(path);
  if (!value) return value;
  if (*value && !(*value)->is_object())
    return core::Fail(core::Errorf("{}: VS Code profile storage is not a JSON object", path));
  return value;
}

// The first userDataProfiles entry of the name (trimmed, case ignored); null when none.
template <class Json>
Json* FindProfileEntry(Json& storage, std::string_view name) {
  auto profiles = storage.find("userDataProfiles");
  if (profiles == storage.end() || !profiles->is_array()) return nullptr;
  const std::string want = core::TrimSpace(name);
  for (auto& entry : *profiles)
    if (entry.is_object() && core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), want)) return &entry;
  return nullptr;
}

// Whether the entry's location may be filled in: it is missing, null or blank text.
bool LocationMissing(const nlohmann::json& entry) {
  auto location = entry.find("location");
  if (location == entry.end() || location->is_null()) return true;
  return location->is_string() && core::IsBlank(location->get<std::string>());
}

}  // namespace

std::string stableVSCodeProfileLocation(std::string_view name) {
  return "-" + SHA1Hex(ToLowerUnicode(core::TrimSpace(name))).substr(0, 8);
}

std::vector<std::string> ProjectOpenArgs(std::string_view profileName, std::string_view folder) {
  return {"--profile", std::string(profileName), "--disable-workspace-trust", "--new-window", std::string(folder)};
}

core::Status removeVSCodeProfileFromStorage(std::string_view storagePath, std::string_view name) {
  const auto lock = jsonfile::LockFile(storagePath);
  auto bytes = core::ReadFile(storagePath);
  if (!bytes) return core::IsNotFound(bytes.error()) ? core::Status() : core::Fail(bytes.error());
  auto storage = removeVSCodeProfileFromStorageText(*bytes, name);
  if (!storage) return core::Fail(storage.error());
  if (!*storage) return {};
  return jsonfile::WriteIndented(storagePath, **storage);
}

core::Status ClearDefaultUserNewWindowProfile(std::string_view userSettingsPath, std::string_view profileName) {
  const auto lock = jsonfile::LockFile(userSettingsPath);
  auto settings = readSettingsFile(userSettingsPath);
  if (!settings) return core::Fail(settings.error());
  // Only the managed profile is kept out of new windows; a choice of the user's own profile stays.
  auto choice = settings->find("window.newWindowProfile");
  if (choice == settings->end() || !choice->is_string() ||
      !core::EqualFold(core::TrimSpace(choice->get<std::string>()), core::TrimSpace(profileName)))
    return {};
  settings->erase(choice);
  return writeSettingsFile(userSettingsPath, *settings);
}

// ---- Methods of the profile service ----

std::string ProfileService::vscodeProfileLocation(std::string_view name) const {
  auto storage = ReadStorage(VSCodeProfileStoragePath(appData()));
  if (!storage || !*storage) return "";  // a storage VS Code cannot read either registers nothing
  const nlohmann::json* entry = FindProfileEntry(**storage, name);
  if (entry == nullptr) return "";
  if (auto location = entry->find("location"); location != entry->end() && location->is_object()) {
    // VS Code names a profile by its folder's name; that is what its window associations hold.
    const std::string dir = ProfileEntryFolder(*entry, VSCodeProfilesDir(appData()));
    return dir.empty() ? "" : winpath::Base(dir);
  }
  return core::TrimSpace(jsonfile::Text(*entry, "location"));
}

ProfileFolder ProfileService::vscodeProfileDir(std::string_view name) const {
  auto storage = ReadStorage(VSCodeProfileStoragePath(appData()));
  if (!storage || !*storage) return {};
  const nlohmann::json* entry = FindProfileEntry(**storage, name);
  if (entry == nullptr) return {};
  // The location comes from VS Code's storage; one such as ".." would make the user's default
  // profile, or VS Code's whole user folder, the managed profile's: such a profile has no folder
  // here and counts as not registered.
  const std::string profilesDir = VSCodeProfilesDir(appData());
  // VS Code gives each profile a folder directly in the profiles folder, and no other: a location
  // deeper down may run through a link out of it.
  std::string dir = ProfileEntryFolder(*entry, profilesDir);
  if (dir.empty() || !StrictlyInsideFolder(dir, profilesDir) || !winpath::Equal(winpath::Dir(dir), profilesDir)) return {};
  return ProfileFolder{std::move(dir), true};
}

core::Result<std::string> ProfileService::ensureVSCodeProfileDir(std::string_view name) const {
  const std::string storagePath = VSCodeProfileStoragePath(appData());
  const auto lock = jsonfile::LockFile(storagePath);
  if (auto folder = vscodeProfileDir(name); folder.registered) {
    if (auto st = core::MakeDirs(folder.dir); !st) return core::Fail(st.error());
    return folder.dir;
  }
  auto read = ReadStorage(storagePath);
  if (!read) return core::Fail(read.error());
  nlohmann::json storage = *read ? std::move(**read) : nlohmann::json::object();

  const std::string profilesDir = VSCodeProfilesDir(appData());
  const std::string location = FreeProfileLocation(storage, stableVSCodeProfileLocation(name), profilesDir,
                                                   [](const std::string& dir) { return core::Stat(dir).has_value(); });
  std::string dir;
  bool changed = false;
  if (nlohmann::json* existing = FindProfileEntry(storage, name); existing == nullptr) {
    auto profiles = storage.find("userDataProfiles");
    if (profiles == storage.end() || !profiles->is_array()) {
      storage["userDataProfiles"] = nlohmann::json::array();
      profiles = storage.find("userDataProfiles");
    }
    profiles->push_back(nlohmann::json{{"location", location}, {"name", std::string(name)}});
    dir = winpath::Join(profilesDir, location);
    changed = true;
  } else if (LocationMissing(*existing)) {
    // An entry of the name without a location leaves the profile unusable for VS Code and
    // unregistered for every check here, so repair could never succeed: give it the folder
    // the profile is made in.
    (*existing)["location"] = location;
    dir = winpath::Join(profilesDir, location);
    changed = true;
  } else if (core::TrimSpace(jsonfile::Text(*existing, "location")) == kDefaultProfileLocation) {
    dir = winpath::Join(profilesDir, kDefaultProfileLocation);
  } else {
    // A location that names no folder inside the profiles folder is not changed (it may name a
    // folder VS Code still uses), and nothing is written outside that folder.
    return core::Fail(core::Errorf("VS Code Profile “{}” 的位置 {} 不是 {} 内的文件夹，未做更改", core::TrimSpace(name),
                                   (*existing)["location"].dump(), profilesDir));
  }
  if (changed) {
    if (auto st = core::MakeDirs(winpath::Dir(storagePath)); !st) return core::Fail(st.error());
    if (auto st = jsonfile::WriteIndented(storagePath, storage); !st) return core::Fail(st.error());
  }
  if (auto st = core::MakeDirs(dir); !st) return core::Fail(st.error());
  return dir;
}

core::Result<std::string> ProfileService::rememberVSCodeProfileSettingsPath(std::string_view path) const {
  if (auto st = rememberProfileSettingsPath(path); !st) return core::Fail(st.error());
  return std::string(path);
}

core::Result<std::string> ProfileService::ProfileSettingsPath(std::string_view name) const {
  // 1. The registered profile's own file.
  if (auto folder = vscodeProfileDir(name); folder.registered)
    return rememberVSCodeProfileSettingsPath(winpath::Join(folder.dir, "settings.json"));
  // 2. What an earlier call found.
  if (const std::string remembered = core::TrimSpace(profileSettingsPreference()); !remembered.empty())
    return remembered;
  // 3. The folder VS Code would use for the name.
  const std::string profilesDir = VSCodeProfilesDir(appData());
  const std::string fallback = winpath::Join(profilesDir, core::TrimSpace(name), "settings.json");
  if (auto info = core::Stat(fallback); info && info->isRegular) return rememberVSCodeProfileSettingsPath(fallback);
  // 4. A scan of the profiles folder.
  auto entries = core::ReadDir(profilesDir);
  if (!entries) {
    if (core::IsNotFound(entries.error())) return rememberVSCodeProfileSettingsPath(fallback);
    return core::Fail(core::Wrapf(entries.error(), "locate VS Code profile settings: {}"));
  }
  // Folders that the storage gives to other profiles are the user's own: the managed settings
  // must never be merged into them.
  std::vector<std::string> registered;
  if (auto storage = ReadStorage(VSCodeProfileStoragePath(appData())); storage && *storage) {
    auto profiles = (*storage)->find("userDataProfiles");
    if (profiles != (*storage)->end() && profiles->is_array()) {
      for (const auto& entry : *profiles)
        if (entry.is_object())
          if (std::string dir = ProfileEntryFolder(entry, profilesDir); !dir.empty()) registered.push_back(std::move(dir));
    }
  }
  std::string chosen;
  bool chosenExists = false;
  int64_t chosenTime = 0;
  // 5. The newest settings.json wins; a folder without one only while nothing else is chosen.
  for (const auto& e : *entries) {
    if (!e.isDir || e.isLink) continue;
    if (core::EqualFold(e.name, "builtin") || core::HasSuffix(core::ToLowerASCII(e.name), ".bak")) continue;
    const std::string dir = winpath::Join(profilesDir, e.name);
    bool taken = false;
    for (const auto& r : registered) taken = taken || winpath::Equal(r, dir);
    if (taken) continue;
    const std::string candidate = winpath::Join(dir, "settings.json");
    auto info = core::Stat(candidate);
    if (!info) {
      if (core::IsNotFound(info.error()) && chosen.empty()) chosen = candidate;
      continue;
    }
    if (!info->isRegular) continue;
    if (!chosenExists || info->modTime > chosenTime) {
      chosen = candidate;
      chosenExists = true;
      chosenTime = info->modTime;
    }
  }
  // 6.
  return rememberVSCodeProfileSettingsPath(chosen.empty() ? fallback : chosen);
}

core::Status ProfileService::ClearDefaultUserEmptyWindowProfileAssociations(std::string_view name) const {
  const std::string storagePath = VSCodeProfileStoragePath(appData());
  const auto lock = jsonfile::LockFile(storagePath);
  if (!vscodeProfileDir(name).registered) return {};
  const std::string location = vscodeProfileLocation(name);
  auto read = ReadStorage(storagePath);
  if (!read) return core::Fail(read.error());
  if (!*read) return {};
  nlohmann::json& storage = **read;
  auto assoc = storage.find("profileAssociations");
  if (assoc == storage.end() || !assoc->is_object()) return {};
  auto empty = assoc->find("emptyWindows");
  if (empty == assoc->end() || !empty->is_object()) return {};
  bool changed = false;
  for (auto& [key, value] : empty->items()) {
    if (value.is_string() && core::EqualFold(core::TrimSpace(value.get<std::string>()), location)) {
      value = std::string(kDefaultProfileLocation);
      changed = true;
    }
  }
  if (!changed) return {};
  return jsonfile::WriteIndented(storagePath, storage);
}

vscode::ProfileHealth ProfileService::ProfileHealth(std::string_view name, const std::vector<std::string>& ids) const {
  vscode::ProfileHealth h;
  const ProfileFolder folder = vscodeProfileDir(name);
  if (!folder.registered) {
    h.Message = std::string(kProfileNotFoundMessage);
    return h;
  }
  h.Exists = true;
  h.Dir = folder.dir;
  h.SettingsPath = winpath::Join(folder.dir, "settings.json");
  h.ExtensionsPath = winpath::Join(folder.dir, "extensions.json");
  const ProfileExtensionVersions listed = listExtensionVersionsForProfileFile(name);
  h.EnabledExtensions = static_cast<int>(listed.versions.size());
  h.MissingSettings = missingProfileSettings(h.SettingsPath, TerminalEnvironment());
  for (const auto& id : ids) {
    const std::string installed = core::TrimSpace(InstalledExtensionPath(id));
    if (!installed.empty()) {
      ++h.InstalledExtensions;
      if (!profileExtensionUsesInstalledPath(name, id, installed)) h.MissingExtensions.push_back(id);
    } else if (listed.versions.count(core::ToLowerASCII(core::TrimSpace(id)))) {
      h.MissingExtensions.push_back(id);  // listed, but its folder is gone
    }
  }
  if (!h.MissingExtensions.empty()) h.Message = std::string(kProfileExtensionsMissingMessage);
  else if (!h.MissingSettings.empty()) h.Message = std::string(kProfileSettingsOutdatedMessage);
  else h.Message = std::string(kProfileReadyMessage);
  return h;
}

namespace {

// Whether an entry of another name in the storage names the folder too, compared as the
// registration compares folders: then the folder is that profile's as well.
bool FolderOfAnotherProfile(std::string_view appData, std::string_view name, const std::string& dir) {
  auto storage = ReadStorage(VSCodeProfileStoragePath(appData));
  if (!storage || !*storage) return false;
  const auto profiles = (*storage)->find("userDataProfiles");
  if (profiles == (*storage)->end() || !profiles->is_array()) return false;
  const std::string profilesDir = VSCodeProfilesDir(appData);
  for (const auto& entry : *profiles) {
    if (!entry.is_object() || core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), name)) continue;
    if (const std::string other = ProfileEntryFolder(entry, profilesDir); !other.empty() && winpath::Equal(other, dir))
      return true;
  }
  return false;
}

}  // namespace

core::Status ProfileService::RemoveProfile(std::string_view rawName) const {
  const std::string name = core::TrimSpace(rawName);
  if (name.empty()) return {};
  ProfileFolder folder = vscodeProfileDir(name);  // before the entry goes
  // Another profile's folder as well (only a hand-edited, synced or old storage holds such a
  // pair): our entry goes, the folder stays with the other profile's files.
  if (folder.registered && FolderOfAnotherProfile(appData(), name, folder.dir)) folder.registered = false;
  // Only a folder directly in the profiles folder counts as registered (vscodeProfileDir). It goes
  // through the profiles folder, held by handle: a link in its place is removed as a link, and a
  // profiles folder that is itself a link (or lies elsewhere as the system resolves it) has
  // nothing removed through it; then nothing changes at all.
  std::optional<ownedtree::Tree> profiles;
  if (folder.registered) {
    auto tree = ownedtree::Tree::Open(VSCodeProfilesDir(appData()));
    if (tree) profiles = std::move(*tree);
    else if (!core::IsNotFound(tree.error()))
      return core::Fail(core::Wrapf(tree.error(), "remove VS Code profile directory: {}"));
  }
  if (auto st = removeVSCodeProfileFromStorage(VSCodeProfileStoragePath(appData()), name); !st) return st;
  if (profiles) {
    if (auto st = profiles->RootFolder().Remove(winpath::Base(folder.dir)); !st)
      return core::Fail(core::Wrapf(st.error(), "remove VS Code profile directory: {}"));
  }
  if (deps.RememberProfileSettingsPath) return deps.RememberProfileSettingsPath("");
  return {};
}

core::Status ProfileService::RemoveQuillmereIntegration(std::string_view name) const {
  if (auto st = RemoveProfile(name); !st) return st;
  return RemoveExtensions(name, {std::string(kQuillmereExtensionID)});
}

}  // namespace vscode
