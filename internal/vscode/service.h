// The VS Code profile service: the one object through which the program works with VS Code's user
// data (the managed profile, the common extension folder, the extension mirror and VS Code's
// command line), and the start-up maintenance state the pages see.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/vscode/cli_runner.h"
#include "internal/vscode/extensions.h"
#include "internal/vscode/mirror.h"
#include "internal/vscode/own_extension.h"
#include "internal/vscode/profile.h"
#include "internal/vscode/profile_settings.h"

namespace vscode {

/// One change the start-up maintenance made, for the health item it belongs to.
struct MaintenanceNote {
  std::string itemId;
  std::string message;

  bool operator==(const MaintenanceNote&) const = default;
};

/// The start-up maintenance as the pages see it.
struct MaintenanceState {
  bool running = false;
  std::string message;
  std::vector<MaintenanceNote> notes;

  bool operator==(const MaintenanceState&) const = default;
};

/// {"running","message","notes"}; notes is null when there are none.
void to_json(nlohmann::ordered_json& j, const MaintenanceState& s);
void to_json(nlohmann::ordered_json& j, const MaintenanceNote& n);

inline constexpr std::string_view kMaintenanceRunningMessage = "正在自动更新 VS Code 插件和 Profile。";
/// The health item of the managed profile.
inline constexpr std::string_view kProfileHealthItemID = "vscode-profile";

/// The service's collaborators. Every field may be empty; each is read through an accessor of the
/// service that applies its default, and each function is called anew on every use.
struct ProfileDependencies {
  /// Client for the extension mirror list; empty: a client without an overall time limit.
  std::optional<httpclient::Client> HTTP;
  /// The program's install root; empty: "" (paths below it become relative).
  std::function<std::string()> InstallRoot;
  /// The toolchain folder; empty: "".
  std::function<std::string()> ToolchainRoot;
  /// The J-Link install folder; empty: "".
  std::function<std::string()> JLinkRoot;
  /// The managed profile's name; empty: "Quillmere".
  std::function<std::string()> ProfileName;
  /// The user's home folder (extension folders live below it); empty: the system's home folder.
  std::function<std::string()> UserHome;
  /// The roaming application-data folder (VS Code's Code\User); empty: the APPDATA variable.
  std::function<std::string()> AppData;
  /// The update server's software folder, ending in "/"; blank: "".
  std::string SoftwareBaseURL;
  /// The profile settings path remembered in the preferences; empty: "".
  std::function<std::string()> ProfileSettingsPath;
  /// Stores that path in the preferences; empty: nothing is stored.
  std::function<core::Status(std::string_view path)> RememberProfileSettingsPath;
  /// Downloads one file to the target path; empty: mirror downloads fail with
  /// "VS Code extension downloader is not configured".
  std::function<core::Status(const core::Ctx& ctx, const std::string& url, const std::string& target)> DownloadFile;
  /// VS Code's install folder; empty: only `code` on the process PATH is tried.
  std::function<std::string()> FindInstallPath;
  /// Decodes console output of VS Code's command line; empty: invalid UTF-8 sequences removed.
  std::function<std::string(std::string_view bytes)> DecodeOutput;
  /// The application log, one line per call; empty: nothing is logged.
  std::function<void(std::string_view line)> Log;
};

/// Built once by the application object (the uninstaller builds one of its own with every
/// dependency empty). Not copyable: callers share it through the pointer NewProfileService gives.
struct ProfileService {
  ProfileDependencies deps;
  /// Held by the two ensure operations for their whole run, command-line runs included, so that
  /// the start-up maintenance and the environment job's profile step never overlap.
  std::mutex mu;
  /// Guards the two maintenance fields only. The maintenance holds `mu` for minutes; the pages ask
  /// for the state during that time and must get an answer at once.
  mutable std::mutex stateMu;
  bool maintenanceRunning = false;
  std::vector<MaintenanceNote> maintenanceNotes;

  /// The own extension's package this service installs; empty: the one the program carries.
  /// Set once, before the service is shared (tests give their own package).
  std::shared_ptr<const CarriedExtension> carriedPackage;

  explicit ProfileService(ProfileDependencies d) : deps(std::move(d)) {}
  ProfileService(const ProfileService&) = delete;
  ProfileService& operator=(const ProfileService&) = delete;

  // ---- Start-up maintenance state ----

  /// Sets the flag; true first empties the notes of the previous run.
  void SetMaintenanceRunning(bool running);
  /// A copy of the state; never waits for a running maintenance.
  vscode::MaintenanceState MaintenanceState() const;
  /// VS Code's command line is found, and the managed profile is registered or some version of
  /// the product's own extension is installed.
  bool StartupMaintenanceNeeded() const;
  /// The start-up maintenance body: EnsureProfile with VS Code's command line and the managed
  /// profile's name; success without VS Code. The caller sets ctx's deadline.
  core::Status MaintainPreviouslyInstalledProfile(const core::Ctx& ctx);
  /// Start-up (update) mode, holding `mu` throughout: nothing for a user who never set up; the
  /// settings only for a registered profile without the own extension; otherwise the profile, the
  /// own extension's update, re-enabling the installed managed extensions and the settings, with
  /// notes of what changed. A settings failure is only logged.
  core::Status EnsureProfile(const core::Ctx& ctx, std::string_view cliPath, std::string_view name);
  /// Install mode for setup and repair, holding `mu` throughout: the profile, the own extension and
  /// the settings; a settings failure is the operation's error.
  core::Status EnsureProfileForInstall(const core::Ctx& ctx, std::string_view cliPath, std::string_view name);
  /// Registers the profile and makes its folder, then installs (or, in update mode, updates an
  /// installed) own extension. The caller holds `mu`.
  core::Status ensureVSCodeProfileExists(const core::Ctx& ctx, std::string_view cliPath, std::string_view name,
                                         bool install);
  /// Profile, the unwanted extensions removed, and all managed extensions installed and enabled in
  /// one call with an 8-minute limit; answers with a sentence for the user, never an error.
  std::string EnsureMCUProfile();
  /// Appends a note when its message is not blank.
  void recordMaintenanceNote(std::string_view itemID, std::string_view message);

  // ---- VS Code's command line ----

  /// VS Code's Code.exe or bin\code.cmd in its install folder, else `code` on PATH; "" when none.
  std::string FindCLICommand() const;
  /// Runs one command through the hidden runner copy and gives its decoded output and error. The
  /// result file is removed on every way out; when the context ends the runner copy is ended.
  CLIOutput runVSCodeCLICommand(const core::Ctx& ctx, std::string_view executable,
                                const std::vector<std::string>& args) const;
  /// A fresh empty result file in <install root>\temp\vscode-cli, created exclusively.
  core::Result<std::string> newVSCodeCLIResultPath() const;
  /// <install root>\temp\vscode-cli when it can be made and is no network path, else the
  /// trimmed SystemRoot when it is no network path, else "" (the runner's own folder).
  std::string vscodeCLIWorkingDirectory() const;

  // ---- Managed profile registration ----

  /// The trimmed location registered for the name (trimmed, case ignored) in VS Code's profile
  /// storage (for the URI object form older VS Code stored, the name of the folder it names); ""
  /// when none or when the storage cannot be read.
  std::string vscodeProfileLocation(std::string_view name) const;
  /// The profile's folder: <profiles folder>\<location>, or the folder a URI object location
  /// names. Unregistered for a missing, blank or default location, and for one whose folder is
  /// not strictly inside the profiles folder. Whether the folder exists is not tested.
  ProfileFolder vscodeProfileDir(std::string_view name) const;
  /// Registers the profile when it is not and creates its folder; gives the folder. A new entry,
  /// or an entry of the name whose location is missing or blank text, gets the stable location,
  /// or a free one beside it when another profile's folder is there (a renamed managed profile
  /// keeps its folder). An entry whose location names no folder inside the profiles folder is
  /// refused and left as it was, as is a storage that is not strict JSON (its parse error).
  core::Result<std::string> ensureVSCodeProfileDir(std::string_view name) const;
  /// The managed profile's settings.json: the registered folder's, else the remembered
  /// preference, else <profiles>\<name>\settings.json, else the newest settings.json of an
  /// unregistered profile folder. A folder that the storage registers to another profile is never
  /// chosen. A derived path is remembered through the preferences.
  core::Result<std::string> ProfileSettingsPath(std::string_view name) const;
  /// Remembers the path through the preferences and gives it back.
  core::Result<std::string> rememberVSCodeProfileSettingsPath(std::string_view path) const;
  /// Empty-window associations to the managed profile go back to VS Code's default profile.
  core::Status ClearDefaultUserEmptyWindowProfileAssociations(std::string_view name) const;
  /// Registration, folder, extension list and settings of the profile against the asked ids.
  vscode::ProfileHealth ProfileHealth(std::string_view name, const std::vector<std::string>& ids) const;
  /// Drops the profile's registration (every case variant) and its folder, and clears the
  /// remembered settings path. Only a folder strictly inside the profiles folder is removed.
  core::Status RemoveProfile(std::string_view name) const;
  /// RemoveProfile, then RemoveExtensions of the product's own extension.
  core::Status RemoveQuillmereIntegration(std::string_view name) const;

  // ---- Profile extension list ----

  /// Enables the extension in the profile by writing the profile's extensions.json; the output is
  /// always empty, ctx and cliPath are not used. A blank profile name does nothing.
  CLIOutput RunEnableExtensionForProfile(const core::Ctx& ctx, std::string_view cliPath, std::string_view profileName,
                                         const vscodeExtensionSpec& spec) const;
  /// Registers the profile when needed, then replaces (in place) or appends the extension's entry
  /// built from its installed folder. "未找到 VS Code 插件：%s" when it has none.
  core::Status enableExtensionForProfileFile(std::string_view profileName, std::string_view id) const;
  /// ProfileExtensionEntryAt with the current time.
  nlohmann::json profileExtensionEntry(std::string_view id, std::string_view installedFolder) const;
  ProfileExtensionVersions listExtensionVersionsForProfileFile(std::string_view profileName) const;
  /// The profile's entry for the id names the installed folder (relativeLocation, case ignored).
  bool profileExtensionUsesInstalledPath(std::string_view profileName, std::string_view id,
                                         std::string_view installedFolder) const;
  /// Enables every installed managed extension (not the product's own) that the profile lacks or
  /// lists with another folder; gives how many were enabled.
  int enableInstalledExtensionsForProfile(std::string_view profileName) const;
  /// Drops the entries of the (normalised) ids from the profile's list.
  core::Status removeExtensionsFromProfileFile(std::string_view profileName, const std::vector<std::string>& ids) const;
  /// Clears VS Code's global registrations of an extension whose folder is gone.
  core::Status repairMissingExtensionRegistration(std::string_view id) const;

  // ---- Settings ----

  /// The terminal environment for toolchainRoot() and jlinkRoot().
  EnvironmentMap TerminalEnvironment() const;
  /// Clears the new-window and empty-window profile choices (failures logged), then merges the
  /// managed settings into ProfileSettingsPath(name); true when the file was written.
  core::Result<bool> configureProfileTerminalEnvironment(std::string_view profileName) const;
  core::Status ConfigureProfileTerminalEnvironment(std::string_view profileName) const;

  // ---- Installed extensions ----

  /// The best installed folder of the id below the user's home, or "".
  std::string InstalledExtensionPath(std::string_view id) const;
  /// The installed folder's version suffix (such as 1.2.3-win32-x64), or "".
  std::string InstalledExtensionVersion(std::string_view id) const;

  // ---- Managed extensions through VS Code's command line ----

  /// Installs into the common extension folder (never into a profile): `--install-extension
  /// <target>`, with `--force` unless it is the carried VSIX. A marketplace extension that is
  /// installed in any version is skipped with a log line: the program never updates those.
  CLIOutput RunInstallExtensionCommon(const core::Ctx& ctx, std::string_view cliPath, const vscodeExtensionSpec& spec,
                                      std::string_view target) const;
  /// `[--profile <profile>] --install-extension <target> --force`.
  CLIOutput RunInstallExtension(const core::Ctx& ctx, std::string_view cliPath, std::string_view profile,
                                std::string_view target) const;
  /// `--uninstall-extension <id> --force`; the profile is not used (extensions are common).
  CLIOutput RunUninstallExtension(const core::Ctx& ctx, std::string_view cliPath, std::string_view profile,
                                  std::string_view id) const;
  /// Removes managed extensions (other ids are ignored) with everything that names them: VS Code's
  /// own uninstall when VS Code is found (all of them within 45 s together; a failure falls back to
  /// the file clean-up), then the profile's list entries, VS Code's global registrations and the
  /// extension folders. Used by the uninstaller; stops at the first file error.
  core::Status RemoveExtensions(std::string_view profile, const std::vector<std::string>& ids) const;
  /// Removes the folders whose names begin with "." from the common extension folder (what an
  /// interrupted extraction leaves); gives the folders removed.
  std::vector<std::string> CleanupTemporaryExtensionDirs() const;
  /// Removes every folder of the own extension but the one of this version; gives those removed.
  std::vector<std::string> CleanupQuillmereExtensionDirs(std::string_view currentVersion) const;
  /// Lower-case id -> version of the profile's extensions, from the profile's extension list when
  /// it is usable, else from VS Code's command line (8 s); empty when neither answers.
  std::map<std::string, std::string> ListExtensionVersionsForProfile(const core::Ctx& ctx, std::string_view cliPath,
                                                                     std::string_view profile) const;
  /// The ids of ListExtensionVersionsForProfile, else those VS Code's plain listing gives (20 s).
  std::set<std::string> ListExtensionsForProfile(const core::Ctx& ctx, std::string_view cliPath,
                                                 std::string_view profile) const;
  /// Whether VS Code's command line can use the profile: false (with VS Code's words as the error)
  /// only when VS Code says the profile does not exist; another failure is (true, its error).
  std::pair<bool, std::optional<core::Error>> VSCodeProfileCLIReady(const core::Ctx& ctx, std::string_view cliPath,
                                                                    std::string_view profile) const;
  /// Runs the command line directly (not through the runner copy), hidden, in the command working
  /// folder, bounded by `limit` within ctx; standard output only, or both streams together.
  CLIOutput runVSCodeCLIListing(const core::Ctx& ctx, std::string_view cliPath, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit, bool withStderr) const;
  /// The command line's `--list-extensions --show-versions` lines: id (lower-cased) -> version.
  std::map<std::string, std::string> listExtensionVersionsFromCLI(const core::Ctx& ctx, std::string_view cliPath,
                                                                  std::string_view profile) const;

  // ---- Extension mirror ----

  /// What to hand to `--install-extension`: the carried VSIX for the own extension, the mirrored
  /// package, or the marketplace id when the mirror has none (or, for Claude Code, one without its
  /// Windows x64 program).
  core::Result<std::string> ExtensionInstallTarget(const core::Ctx& ctx, const vscodeExtensionSpec& spec);
  /// Downloads the mirrored package of the id into the cache and gives its path.
  core::Result<std::string> downloadVSCodeExtensionVSIX(const core::Ctx& ctx, std::string_view id);
  /// The package's path below vscode-extensions/ from the mirror's versions.json; "" when the server
  /// keeps no list (404).
  core::Result<std::string> vscodeExtensionMirrorFile(const core::Ctx& ctx, std::string_view id);
  /// <install root>\temp\downloads\vscode-extensions.
  std::string vscodeExtensionCacheDir() const;
  /// Moves the former cache <install root>\downloads\vscode-extensions to its place once.
  void migrateLegacyVSIXCache() const;

  // ---- The product's own extension ----

  /// carriedPackage, else the program's carried package.
  const CarriedExtension& carriedExtension() const;
  /// <home>\.vscode\extensions\quillmere.quillmere-vscode-<version> (the version trimmed).
  std::string QuillmereExtensionDirectory(std::string_view version) const;
  /// The version is current (at least the carried one) and its folder in the stable extension
  /// folder exists; a copy found only in the Insiders folder does not count.
  bool QuillmereExtensionIsInstalledAndCurrent(std::string_view version) const;
  /// Writes the carried VSIX to <install root>\vscode\quillmere-vscode.vsix and gives that path.
  core::Result<std::string> PackageQuillmereExtension();
  /// Install mode, called with `mu` held: nothing when the installed copy is current and enabled;
  /// the profile entry only when it is current but not enabled; otherwise one `--install-extension`
  /// run of the written package (no --force, no --profile), the profile entry, a maintenance note
  /// for an update, and the other version folders removed once the new one is in place. A restart
  /// VS Code asks for is no error; every other failure is an error for the user.
  core::Status ensureQuillmereVSCodeExtension(const core::Ctx& ctx, std::string_view cliPath, std::string_view profile);
  /// Update mode of the start-up maintenance: the install mode only when some version is installed
  /// already; it never installs the extension afresh.
  core::Status updateInstalledQuillmereVSCodeExtension(const core::Ctx& ctx, std::string_view cliPath,
                                                       std::string_view profile);

  // ---- Dependency accessors (defaults applied) ----

  httpclient::Client http() const;
  std::string installRoot() const;
  std::string toolchainRoot() const;
  std::string jlinkRoot() const;
  std::string profileName() const;
  std::string userHome() const;
  std::string appData() const;
  std::string softwareBaseURL() const;
  std::string profileSettingsPreference() const;
  core::Status rememberProfileSettingsPath(std::string_view path) const;
  std::string decodeOutput(std::string_view bytes) const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (deps.Log) deps.Log(fmt::format(f, std::forward<Args>(args)...));
  }
};

/// Stores the dependencies unchanged; nothing is filled in.
std::shared_ptr<ProfileService> NewProfileService(ProfileDependencies deps);

}  // namespace vscode
