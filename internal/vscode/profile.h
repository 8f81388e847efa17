// The managed VS Code profile: its registration in VS Code's profile storage, its folder and
// files, and its extension list. Every file here belongs to VS Code: it is read as generic JSON and
// written back whole with all other members unchanged, through the whole-file writer (temporary
// file, then replace), because VS Code may be running and a torn write would corrupt its storage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/error.h"

namespace vscode {

/// The location VS Code uses for its default profile; such a profile has no folder of its own.
inline constexpr std::string_view kDefaultProfileLocation = "__default__profile__";

/// Where a profile's folder is, and whether the profile is registered in VS Code's storage.
struct ProfileFolder {
  std::string dir;
  bool registered = false;
};

/// The managed profile's state for the environment's health item.
struct ProfileHealth {
  bool Exists = false;             // registered in VS Code's profile storage
  std::string Dir;                 // its folder
  std::string SettingsPath;        // <Dir>\settings.json
  std::string ExtensionsPath;      // <Dir>\extensions.json
  int InstalledExtensions = 0;     // asked extensions that have an installed folder
  int EnabledExtensions = 0;       // distinct ids in the profile's extension list
  std::vector<std::string> MissingExtensions;  // in the order asked, exactly as passed in
  std::vector<std::string> MissingSettings;    // managed settings that differ
  std::string Message;

  bool operator==(const ProfileHealth&) const = default;
};

inline constexpr std::string_view kProfileNotFoundMessage = "未检测到 VS Code Profile。";
inline constexpr std::string_view kProfileExtensionsMissingMessage = "Profile 中有插件未启用。";
inline constexpr std::string_view kProfileSettingsOutdatedMessage = "Profile 配置需要更新。";
inline constexpr std::string_view kProfileReadyMessage = "Profile 已就绪。";

/// What the profile's extension list enables: lower-case id -> version. `usable` false when the
/// profile is unregistered or the list cannot be read (a missing list is usable and empty).
struct ProfileExtensionVersions {
  std::map<std::string, std::string> versions;
  bool usable = false;
};

// ---- Paths below <AppData>\Code\User ----

std::string VSCodeUserDataDir(std::string_view appData);
std::string VSCodeProfileStoragePath(std::string_view appData);
std::string VSCodeProfilesDir(std::string_view appData);
std::string VSCodeUserSettingsPath(std::string_view appData);

// ---- Registration ----

/// "-" + the first 8 lower-case hex digits of SHA-1 of the name trimmed and lower-cased (UTF-8):
/// "-da0d49a8" for "Quillmere". The same name always gets the same folder.
std::string stableVSCodeProfileLocation(std::string_view name);

/// The folder a userDataProfiles entry's location names, as VS Code reads it: a text location is a
/// folder of the profiles folder ("/" read as "\\"); the URI object older VS Code stored
/// ({"$mid":1,"path":…,"scheme":"file"}, with an optional "authority") names the folder itself.
/// "" when the location is missing, blank, the default profile's, or no file URI. The folder may
/// lie anywhere: callers check that it is inside the profiles folder.
std::string ProfileEntryFolder(const nlohmann::json& entry, std::string_view profilesDir);
/// The Windows path of a file URI's authority and path: /c:/x -> C:\x, with an authority \\host\x.
std::string FileURIPathToWindows(std::string_view authority, std::string_view path);
/// Whether `dir` lies strictly inside `parent` (both cleaned, case ignored).
bool StrictlyInsideFolder(std::string_view dir, std::string_view parent);
/// Where a profile registered here gets its folder: the stable location, unless another profile's
/// folder is there already (VS Code keeps a profile's folder when the user renames it, so the
/// folder of a renamed managed profile now belongs to the user); then the first "<stable>-<n>"
/// (n = 2, 3, …) that no entry of the storage names and for which `occupied` (its folder) is
/// false. `stable` is "-" and lower-case hex digits, as stableVSCodeProfileLocation makes it.
/// Time linear in the entries.
std::string FreeProfileLocation(const nlohmann::json& storage, std::string_view stable, std::string_view profilesDir,
                                const std::function<bool(const std::string& dir)>& occupied);

/// Removes every userDataProfiles entry whose trimmed name equals the name ignoring case, and
/// writes the storage only when one went. Missing or blank file: success. Not a JSON object:
/// "read VS Code profile registry: %w".
core::Status removeVSCodeProfileFromStorage(std::string_view storagePath, std::string_view name);
/// The same over the storage file's bytes: the storage to write back, or nothing when no entry went
/// (or the file is blank).
core::Result<std::optional<nlohmann::json>> removeVSCodeProfileFromStorageText(std::string_view bytes,
                                                                              std::string_view name);

/// Removes `window.newWindowProfile` from the user settings file when it names the managed
/// profile (trimmed, case ignored); a file without it, or naming another profile, is not touched.
/// Read errors (not strict JSON included) are returned and nothing is written.
core::Status ClearDefaultUserNewWindowProfile(std::string_view userSettingsPath, std::string_view profileName);

/// --profile <name> --disable-workspace-trust --new-window <folder>
std::vector<std::string> ProjectOpenArgs(std::string_view profileName, std::string_view folder);

// ---- Profile extension list ----

/// The folder as VS Code writes it in a `location` URI: cleaned, "/" separators,
/// C:\x -> /c:/x (only the drive letter lower-cased), //host/share unchanged, else "/" + path.
std::string windowsPathToVSCodeURIPath(std::string_view path);

/// A strict JSON list of objects (the profile list and the global registry); anything else is an
/// error.
core::Result<nlohmann::json> decodeVSCodeProfileExtensions(std::string_view bytes);

/// identifier.id of an entry, trimmed and lower-cased; "" when absent.
std::string extensionEntryID(const nlohmann::json& entry);
/// An extension id as the lists compare it: trimmed, lower-cased.
std::string normalExtensionID(std::string_view id);
/// Puts the entry in place of the list's first entry of the same id, or at its end.
void upsertExtensionEntry(nlohmann::json& list, nlohmann::json entry);

/// The entry VS Code keeps for an installed extension, with `installedTimestamp` = nowMillis
/// (milliseconds since 1970 UTC). `pinned` true and `source` "vsix" only for the product's own
/// extension. `version` from the folder's package.json, else the folder name after "<id>-".
nlohmann::json ProfileExtensionEntryAt(std::string_view id, std::string_view installedFolder, int64_t nowMillis);

/// Serialises a list of entries in VS Code's compact form (sorted keys, no final line feed).
std::string encodeVSCodeExtensionList(const nlohmann::json& list);

/// Drops the ids from VS Code's global registry (<extension folder>\extensions.json) and from
/// its .obsolete list. An invalid registry or obsolete list is deleted; one nested deeper than
/// the reading limit is JSON we cannot read: it is left alone and "read <path>: %w" returned
/// (a deep registry ends the call before the obsolete list). Keys of .obsolete match
/// only as "<id>-" followed by a version digit, so other extensions whose id begins with a
/// managed one (ms-vscode.cpptools-extension-pack-…) keep their entries.
core::Status removeGlobalExtensionRegistrations(std::string_view extensionFolder, const std::vector<std::string>& ids);

/// Deletes the file; a missing file is success.
core::Status removeInvalidExtensionRegistry(std::string_view path);

/// The managed ids among `ids`, trimmed and lower-cased, first occurrence only, in order.
std::vector<std::string> normalizeManagedExtensionIDs(const std::vector<std::string>& ids);

/// Whether the folder name (trimmed, lower-cased) is an installed version of one of the
/// lower-case ids: "<id>-" followed by a version digit (the rule of ExtensionFolderMatches).
bool extensionDirMatches(std::string_view folderName, const std::vector<std::string>& ids);

}  // namespace vscode
