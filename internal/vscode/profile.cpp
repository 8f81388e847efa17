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

// Whether `dir` lies strictly inside `parent` (both cleaned, case ignored).
bool StrictlyInside(std::string_view dir, std::string_view parent) {
  const std::string d = core::ToLowerASCII(winpath::Clean(dir));
  const std::string p = core::ToLowerASCII(winpath::Clean(parent));
  return d.size() > p.size() + 1 && core::HasPrefix(d, p) && d[p.size()] == '\\';
}

}  // namespace

std::string stableVSCodeProfileLocation(std::string_view name) {
  return "-" + SHA1Hex(ToLowerUnicode(core::TrimSpace(name))).substr(0, 8);
}

std::vector<std::string> ProjectOpenArgs(std::string_view profileName, std::string_view folder) {
  return {"--profile", std::string(profileName), "--disable-workspace-trust", "--new-window", std::string(folder)};
}

core::Status removeVSCodeProfileFromStorage(std::string_view storagePath, std::string_view name) {
  auto bytes = core::ReadFile(storagePath);
  if (!bytes) return core::IsNotFound(bytes.error()) ? core::Status() : core::Fail(bytes.error());
  if (core::IsBlank(*bytes)) return {};
  auto storage = jsonfile::Parse(*bytes);
  if (!storage) return core::Fail(core::Wrapf(storage.error(), "read VS Code profile registry: {}"));
  if (!storage->is_object())
    return core::Fail(core::NewError("read VS Code profile registry: the file is not a JSON object"));
  auto profiles = storage->find("userDataProfiles");
  if (profiles == storage->end() || !profiles->is_array()) return {};
  const std::string want = core::TrimSpace(name);
  nlohmann::json kept = nlohmann::json::array();
  bool removed = false;
  for (auto& entry : *profiles) {
    if (entry.is_object() && core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), want)) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  if (!removed) return {};
  *profiles = std::move(kept);
  return jsonfile::WriteIndented(storagePath, *storage);
}

core::Status ClearDefaultUserNewWindowProfile(std::string_view userSettingsPath) {
  auto settings = readSettingsFile(userSettingsPath);
  if (!settings) return core::Fail(settings.error());
  if (!settings->contains("window.newWindowProfile")) return {};
  settings->erase("window.newWindowProfile");
  return writeSettingsFile(userSettingsPath, *settings);
}

// ---- Methods of the profile service ----

std::string ProfileService::vscodeProfileLocation(std::string_view name) const {
  auto storage = ReadStorage(VSCodeProfileStoragePath(appData()));
  if (!storage || !*storage) return "";  // a storage VS Code cannot read either registers nothing
  auto profiles = (*storage)->find("userDataProfiles");
  if (profiles == (*storage)->end() || !profiles->is_array()) return "";
  const std::string want = core::TrimSpace(name);
  for (const auto& entry : *profiles) {
    if (!entry.is_object() || !core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), want)) continue;
    return core::TrimSpace(jsonfile::Text(entry, "location"));
  }
  return "";
}

ProfileFolder ProfileService::vscodeProfileDir(std::string_view name) const {
  const std::string location = vscodeProfileLocation(name);
  if (location.empty() || location == kDefaultProfileLocation) return {};
  return ProfileFolder{winpath::Join(VSCodeProfilesDir(appData()), winpath::FromSlash(location)), true};
}

core::Result<std::string> ProfileService::ensureVSCodeProfileDir(std::string_view name) const {
  if (auto folder = vscodeProfileDir(name); folder.registered) {
    if (auto st = core::MakeDirs(folder.dir); !st) return core::Fail(st.error());
    return folder.dir;
  }
  const std::string storagePath = VSCodeProfileStoragePath(appData());
  auto read = ReadStorage(storagePath);
  if (!read) return core::Fail(read.error());
  nlohmann::json storage = *read ? std::move(**read) : nlohmann::json::object();

  const std::string want = core::TrimSpace(name);
  const std::string stable = stableVSCodeProfileLocation(name);
  auto profiles = storage.find("userDataProfiles");
  if (profiles == storage.end() || !profiles->is_array()) {
    storage["userDataProfiles"] = nlohmann::json::array();
    profiles = storage.find("userDataProfiles");
  }
  nlohmann::json* existing = nullptr;
  for (auto& entry : *profiles) {
    if (entry.is_object() && core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), want)) {
      existing = &entry;
      break;
    }
  }
  std::string location;
  bool changed = false;
  if (existing == nullptr) {
    location = stable;
    profiles->push_back(nlohmann::json{{"location", location}, {"name", std::string(name)}});
    changed = true;
  } else {
    location = core::TrimSpace(jsonfile::Text(*existing, "location"));
    if (location.empty()) {
      // An entry of the name without a location leaves the profile unusable for VS Code and
      // unregistered for every check here, so repair could never succeed: give it the folder
      // the profile is made in.
      location = stable;
      (*existing)["location"] = location;
      changed = true;
    }
  }
  if (changed) {
    if (auto st = core::MakeDirs(winpath::Dir(storagePath)); !st) return core::Fail(st.error());
    if (auto st = jsonfile::WriteIndented(storagePath, storage); !st) return core::Fail(st.error());
  }
  const std::string dir = winpath::Join(VSCodeProfilesDir(appData()), winpath::FromSlash(location));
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
      for (const auto& entry : *profiles) {
        const std::string location = core::TrimSpace(jsonfile::Text(entry, "location"));
        if (!location.empty() && location != kDefaultProfileLocation)
          registered.push_back(winpath::Join(profilesDir, winpath::FromSlash(location)));
      }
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
  const std::string location = vscodeProfileLocation(name);
  if (location.empty() || location == kDefaultProfileLocation) return {};
  const std::string storagePath = VSCodeProfileStoragePath(appData());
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

core::Status ProfileService::RemoveProfile(std::string_view rawName) const {
  const std::string name = core::TrimSpace(rawName);
  if (name.empty()) return {};
  const ProfileFolder folder = vscodeProfileDir(name);  // before the entry goes
  if (auto st = removeVSCodeProfileFromStorage(VSCodeProfileStoragePath(appData()), name); !st) return st;
  if (folder.registered) {
    const std::string profilesDir = VSCodeProfilesDir(appData());
    if (StrictlyInside(folder.dir, profilesDir)) {
      if (auto st = core::RemoveAll(folder.dir); !st)
        return core::Fail(core::Wrapf(st.error(), "remove VS Code profile directory: {}"));
    } else {
      // The location comes from VS Code's storage; one such as ".." would name every profile or
      // VS Code's whole user folder.
      logf("[VS Code] profile folder {} is not inside {}; left in place", folder.dir, profilesDir);
    }
  }
  if (deps.RememberProfileSettingsPath) return deps.RememberProfileSettingsPath("");
  return {};
}

core::Status ProfileService::RemoveQuillmereIntegration(std::string_view name) const {
  if (auto st = RemoveProfile(name); !st) return st;
  return RemoveExtensions(name, {std::string(kQuillmereExtensionID)});
}

}  // namespace vscode
