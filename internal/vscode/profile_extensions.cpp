// The managed profile's extension list and VS Code's global extension registry.
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/global_registry.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/profile.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

std::string NormalID(std::string_view id) { return normalExtensionID(id); }

// The version VS Code shows for an installed folder: package.json's, else the folder name's.
std::string FolderVersion(std::string_view id, std::string_view folder) {
  // The manifest decides only when the read succeeds, the file has content and its version is not
  // blank. In every other case the code falls through to the folder name, so a broken package.json
  // never stops an entry from being built.
  if (auto manifest = jsonfile::Read(winpath::Join(folder, "package.json")); manifest && *manifest) {
    const std::string v = core::TrimSpace(jsonfile::Text(**manifest, "version"));
    if (!v.empty()) return v;
  }
  const std::string base = winpath::Base(folder);
  // For id ms-vscode.cpptools the folder ms-vscode.cpptools-2.0.0-win32-x64 gives 2.0.0-win32-x64,
  // platform suffix included. A folder without the prefix, such as renamed-folder, gives its whole
  // name.
  const std::string prefix = NormalID(id) + "-";
  return core::HasPrefix(base, prefix) ? base.substr(prefix.size()) : base;
}

// A list of entry objects read from a file: nothing when the file is missing or blank.
core::Result<std::optional<nlohmann::json>> ReadExtensionList(std::string_view path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) {
    // Only a missing or blank file counts as no list. Any other read error goes to the caller,
    // which would otherwise start from an empty array and write over entries it could not see.
    if (core::IsNotFound(bytes.error())) return std::optional<nlohmann::json>();
    return core::Fail(bytes.error());
  }
  if (core::IsBlank(*bytes)) return std::optional<nlohmann::json>();
  auto list = decodeVSCodeProfileExtensions(*bytes);
  if (!list) return core::Fail(list.error());
  return std::optional<nlohmann::json>(std::move(*list));
}

// A file nested deeper than we read is still JSON to VS Code, which keeps what it holds: we cannot
// read it, so it is left as it is and the step fails; only a file that is not JSON is invalid.
core::Status NotRead(const core::Error& parseError, std::string_view path) {
  return core::Fail(core::Wrapf(parseError, "read {}: {}", path));
}

}  // namespace

// The time is an argument, so the same folder and arguments give the same entry. The folder is
// still consulted on disk, because FolderVersion looks for its package.json.
nlohmann::json ProfileExtensionEntryAt(std::string_view id, std::string_view installedFolder, int64_t nowMillis) {
  const std::string normal = NormalID(id);
  // This one flag sets both pinned and source below, so the two cannot disagree.
  const bool own = core::EqualFold(normal, kQuillmereExtensionID);
  nlohmann::json entry = nlohmann::json::object();
  entry["identifier"] = nlohmann::json{{"id", normal}};
  entry["location"] = nlohmann::json{{"$mid", 1}, {"path", windowsPathToVSCodeURIPath(installedFolder)}, {"scheme", "file"}};
  entry["metadata"] = nlohmann::json{{"installedTimestamp", nowMillis},
                                     {"isApplicationScoped", false},
                                     {"isBuiltin", false},
                                     {"isMachineScoped", false},
                                     {"pinned", own},
                                     {"source", own ? "vsix" : "gallery"}};
  // The bare folder name, version included, is what profileExtensionUsesInstalledPath later
  // compares to tell whether the profile points at the current installation.
  entry["relativeLocation"] = winpath::Base(installedFolder);
  entry["version"] = FolderVersion(normal, installedFolder);
  return entry;
}

core::Status removeInvalidExtensionRegistry(std::string_view path) { return ownedtree::RemoveAll(path); }

std::vector<std::string> normalizeManagedExtensionIDs(const std::vector<std::string>& ids) {
  std::set<std::string> managed;
  // Both sides are normalised before the lookup, so the spelling in the extension table does not
  // matter.
  for (const auto& spec : MCUExtensions()) managed.insert(NormalID(spec.ID));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    const std::string n = NormalID(id);
    // The managed test comes first, so only managed ids enter the seen set. The insert reports
    // false for a repeat, which keeps the first occurrence and the caller's order.
    if (managed.count(n) && seen.insert(n).second) out.push_back(n);
  }
  return out;
}

core::Status removeGlobalExtensionRegistrations(std::string_view extensionFolder, const std::vector<std::string>& ids) {
  // Blank ids are left out because extensionEntryID also returns an empty string for an entry
  // without an id, and an empty id must not stand for such entries.
  std::vector<std::string> normal;
  for (const auto& id : ids)
    if (!core::IsBlank(id)) normal.push_back(NormalID(id));
  const std::set<std::string> set(normal.begin(), normal.end());

  // 1. The registry.
  const std::string registryPath = winpath::Join(extensionFolder, "extensions.json");
  {
    // The lock spans read, decision and write, so other holders of it cannot change the file in
    // between. The block ends its life before the lock on the obsolete list is taken, so the two
    // are not held together.
    const auto lock = jsonfile::LockFile(registryPath);
    if (auto bytes = core::ReadFile(registryPath); !bytes) {
      // A missing registry is no error and the call goes on to the obsolete list. Any other
      // failure in this step returns at once and leaves the obsolete list untouched.
      if (!core::IsNotFound(bytes.error())) return core::Fail(bytes.error());
    } else {
      // The helper works on the bytes alone and returns a decision; the disk is changed only by
      // the branches below. When none of the three actions is set, the file keeps its exact bytes.
      GlobalRegistryChange change = globalExtensionRegistryChange(*bytes, set);
      if (change.action == GlobalRegistryChange::Refuse) return NotRead(*change.readError, registryPath);
      if (change.action == GlobalRegistryChange::Remove) {
        if (auto st = removeInvalidExtensionRegistry(registryPath); !st)
          return core::Fail(core::Wrapf(st.error(), "reset invalid VS Code extension registry: {}"));
      }
      if (change.action == GlobalRegistryChange::Write) {
        if (auto st = jsonfile::WriteCompact(registryPath, change.value); !st)
          return core::Fail(core::Wrapf(st.error(), "update VS Code extension registry: {}"));
      }
    }
  }

  // 2. The obsolete list: folder name -> true.
  const std::string obsoletePath = winpath::Join(extensionFolder, ".obsolete");
  const auto lock = jsonfile::LockFile(obsoletePath);
  auto bytes = core::ReadFile(obsoletePath);
  if (!bytes) return core::IsNotFound(bytes.error()) ? core::Status() : core::Fail(bytes.error());
  // Keys here are folder names such as ms-vscode.cpptools-1.2.3, so the ids serve as prefixes and
  // are not looked up whole as in the registry.
  GlobalRegistryChange change = obsoleteExtensionListChange(*bytes, normal);
  if (change.action == GlobalRegistryChange::Refuse) return NotRead(*change.readError, obsoletePath);
  if (change.action == GlobalRegistryChange::Remove) return removeInvalidExtensionRegistry(obsoletePath);
  if (change.action == GlobalRegistryChange::Write) return jsonfile::WriteCompact(obsoletePath, change.value);
  return {};
}

// ---- Methods of the profile service ----

CLIOutput ProfileService::RunEnableExtensionForProfile(const core::Ctx&, std::string_view, std::string_view profileName,
                                                       const vscodeExtensionSpec& spec) const {
  CLIOutput out;
  // A blank profile name is a successful no-op: the output is empty and no error is set.
  if (core::IsBlank(profileName)) return out;
  logf("[VS Code] 启用 {} 到 {} Profile。", spec.Name, profileName);
  if (auto st = enableExtensionForProfileFile(profileName, spec.ID); !st) out.error = st.error();
  return out;
}

nlohmann::json ProfileService::profileExtensionEntry(std::string_view id, std::string_view installedFolder) const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ProfileExtensionEntryAt(id, installedFolder, now.count());
}

// The profile is ensured before the extension is looked up, so a call for an extension that is not
// installed can fail after the profile has been registered.
core::Status ProfileService::enableExtensionForProfileFile(std::string_view profileName, std::string_view id) const {
  auto folder = ensureVSCodeProfileDir(profileName);
  if (!folder) return core::Fail(folder.error());
  const std::string installed = InstalledExtensionPath(id);
  if (installed.empty()) return core::Fail(core::Errorf("未找到 VS Code 插件：{}", id));
  // The entry is built before the lock is taken, so reading package.json does not lengthen the
  // time the list is locked.
  nlohmann::json entry = profileExtensionEntry(id, installed);
  const std::string path = winpath::Join(*folder, "extensions.json");
  const auto lock = jsonfile::LockFile(path);
  auto read = ReadExtensionList(path);
  if (!read) return core::Fail(read.error());
  // A missing or blank list starts as an empty array. A list that does not decode has already
  // returned an error above, so it is never overwritten.
  nlohmann::json list = *read ? std::move(**read) : nlohmann::json::array();
  upsertExtensionEntry(list, std::move(entry));
  return jsonfile::WriteCompact(path, list);
}

ProfileExtensionVersions ProfileService::listExtensionVersionsForProfileFile(std::string_view profileName) const {
  ProfileExtensionVersions out;
  const ProfileFolder folder = vscodeProfileDir(profileName);
  if (!folder.registered) return out;
  auto bytes = core::ReadFile(winpath::Join(folder.dir, "extensions.json"));
  if (!bytes) {
    // A missing list is a usable, empty answer; a list that exists but cannot be read leaves
    // usable false.
    out.usable = core::IsNotFound(bytes.error());
    return out;
  }
  auto list = decodeVSCodeProfileExtensions(*bytes);
  if (!list) return out;
  for (const auto& entry : *list) {
    const std::string id = extensionEntryID(entry);
    // Entries without an id are skipped. If an id occurs twice, the later entry's version replaces
    // the earlier one.
    if (!id.empty()) out.versions[id] = core::TrimSpace(jsonfile::Text(entry, "version"));
  }
  out.usable = true;
  return out;
}

// False covers both another folder and every failure to find out, so a caller that acts on false
// will try to enable the extension again.
bool ProfileService::profileExtensionUsesInstalledPath(std::string_view profileName, std::string_view id,
                                                       std::string_view installedFolder) const {
  if (core::IsBlank(installedFolder)) return false;
  const ProfileFolder folder = vscodeProfileDir(profileName);
  if (!folder.registered) return false;
  auto bytes = core::ReadFile(winpath::Join(folder.dir, "extensions.json"));
  if (!bytes) return false;
  auto list = decodeVSCodeProfileExtensions(*bytes);
  if (!list) return false;
  const std::string want = NormalID(id);
  // Cleaning comes before Base so that a trailing separator or a dot segment does not hide the
  // folder's own name.
  const std::string base = winpath::Base(winpath::Clean(core::TrimSpace(installedFolder)));
  // The first entry with the id decides, even when a later one would match. It is also the one
  // upsertExtensionEntry replaces, so check and update look at the same entry.
  for (const auto& entry : *list)
    if (extensionEntryID(entry) == want) return core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "relativeLocation")), base);
  return false;
}

int ProfileService::enableInstalledExtensionsForProfile(std::string_view profileName) const {
  // This check must come first: enableExtensionForProfileFile would register a missing profile,
  // while this method only refreshes one that is already there.
  if (!vscodeProfileDir(profileName).registered) return 0;
  int count = 0;
  for (const auto& spec : MCUExtensions()) {
    if (core::EqualFold(spec.ID, kQuillmereExtensionID)) continue;  // the own extension has its own update
    const std::string installed = core::TrimSpace(InstalledExtensionPath(spec.ID));
    if (installed.empty() || profileExtensionUsesInstalledPath(profileName, spec.ID, installed)) continue;
    // A failure is logged and the loop goes on, so one extension cannot hold back the others. The
    // result counts only entries that were written.
    if (auto st = enableExtensionForProfileFile(profileName, spec.ID); !st) {
      logf("[VS Code] re-enable {} for profile failed: {}", spec.ID, st.error().text);
      continue;
    }
    ++count;
  }
  return count;
}

core::Status ProfileService::removeExtensionsFromProfileFile(std::string_view profileName,
                                                             const std::vector<std::string>& ids) const {
  const ProfileFolder folder = vscodeProfileDir(profileName);
  if (!folder.registered) return {};
  const std::string path = winpath::Join(folder.dir, "extensions.json");
  const auto lock = jsonfile::LockFile(path);
  auto bytes = core::ReadFile(path);
  if (!bytes) return core::IsNotFound(bytes.error()) ? core::Status() : core::Fail(bytes.error());
  // A blank file is treated as an empty list and is written back as an empty JSON array.
  nlohmann::json list = nlohmann::json::array();
  if (!core::IsBlank(*bytes)) {
    auto decoded = decodeVSCodeProfileExtensions(*bytes);
    if (!decoded) return core::Fail(decoded.error());
    list = std::move(*decoded);
  }
  // The ids are compared as given with the trimmed, lower-case id of each entry, so callers must
  // pass them in that form.
  const std::set<std::string> drop(ids.begin(), ids.end());
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : list)
    if (!drop.count(extensionEntryID(entry))) kept.push_back(std::move(entry));
  return jsonfile::WriteCompact(path, kept);
}

core::Status ProfileService::repairMissingExtensionRegistration(std::string_view id) const {
  const std::string normal = NormalID(id);
  if (normal.empty()) return {};
  // An installed folder means the registration is still valid, so the global lists are cleared
  // only when no folder is found.
  if (!InstalledExtensionPath(normal).empty()) return {};
  return removeGlobalExtensionRegistrations(ExtensionsDirectory(userHome()), {normal});
}

}  // namespace vscode
