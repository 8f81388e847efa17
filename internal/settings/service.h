// The settings service: the settings page, the theme, the onboarding overlay, the AI provider
// warning, and the values other services remember through it (default project root, ignored
// health items, the VS Code profile settings path). Everything lives in preferences.json, read
// afresh by every operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/process/process.h"
#include "internal/settings/preferences.h"
#include "internal/settings/runtime.h"
#include "internal/settings/update.h"

namespace settings {

/// The settings page record.
struct QuillmereState {
  RuntimeConfig Config;  // config
  std::string UITheme;   // uiTheme
  std::string Message;   // message, left out when empty
  std::string Error;     // error, left out when empty

  bool operator==(const QuillmereState&) const = default;
};

/// The onboarding overlay record.
struct OnboardingState {
  bool Show = false;    // show
  bool Hidden = false;  // hidden
  int64_t Version = 0;  // version
  std::string Error;    // error, left out when empty

  bool operator==(const OnboardingState&) const = default;
};

/// "dark" and "light" (after trimming and lower-casing) stay; everything else is "classic".
std::string NormalizeUITheme(std::string_view theme);

/// The check of a new default project root: trimmed, not empty ("默认工程目录不能为空。"),
/// absolute ("默认工程目录必须是绝对路径。"), cleaned, and the folder created
/// ("无法创建默认工程目录：<cause>"). Returns the cleaned path.
core::Result<std::string> CheckDefaultProjectRoot(std::string_view path);

/// Checks the path (its error unchanged), then stores the cleaned path as the default project
/// root of that install root's preferences ("保存设置失败：<cause>"). Returns the cleaned path.
core::Result<std::string> SaveDefaultProjectRoot(std::string_view installRoot, std::string_view path);

/// Built once by the application object. Holds no state of its own: every change of
/// preferences.json goes through settings::UpdatePreferences, whose lock keeps one change from
/// overwriting another made at the same time (page calls run on threads of their own).
struct Service {
  /// The shared client: the manifest requests use it as it is, the package download a copy of it
  /// without its overall limit.
  httpclient::Client httpClient;
  std::string currentVersion;       // normalised build version
  std::string softwareManifestURL;  // trimmed
  std::function<std::string()> installRoot;
  std::function<std::string()> localAppData;
  std::function<core::Result<std::string>()> executable;
  std::function<void(std::string_view line)> log;
  /// The updater program as this executable carries it; "" (or no function) when it carries none.
  std::function<std::string()> updaterBytes;
  /// Starts a child without waiting for it or reading its output (the updater).
  std::function<core::Status(const process::Command& cmd)> startProcess;
  /// Unpacks a downloaded package (PrepareDownloadedAppUpdate); tests add what another program
  /// does to the unpacked files.
  std::function<core::Result<std::string>(const std::string& packageFile, const std::string& stagingDir,
                                          const download::ManifestApplication& entry)>
      preparePackage;
  /// Reads the preferences of `root`, lets `change` edit them and writes them back
  /// (settings::UpdatePreferences). The only way to change preferences: the write's error is
  /// returned unchanged.
  core::Status UpdatePreferences(std::string_view root, const std::function<void(settings::Preferences&)>& change) const;

  settings::Preferences Preferences() const;

  std::string DefaultProjectRootForInstallRoot(std::string_view root) const;
  std::vector<std::string> IgnoredHealthItemIDsForInstallRoot(std::string_view root) const;
  /// Stores the list as passed in; an empty list removes the key.
  core::Status WriteIgnoredHealthItemIDsForInstallRoot(std::string_view root, const std::vector<std::string>& ids) const;

  QuillmereState QuillmereSettingsState(const RuntimeConfig& config) const;
  QuillmereState SaveQuillmereSettings(const RuntimeConfig& config, std::string_view root) const;
  /// The result carries an empty config: the page must not take folders from it.
  QuillmereState SaveUITheme(std::string_view theme) const;

  settings::OnboardingState OnboardingState(int64_t version) const;
  settings::OnboardingState SetOnboardingHidden(int64_t version, bool hidden) const;

  bool IsAIProviderWarningSuppressed() const;
  /// "" on success, else the error text for the page.
  std::string SetAIProviderWarningSuppressed(bool suppressed) const;

  core::Status RememberDefaultProjectRoot(std::string_view path) const;
  /// Exactly as stored.
  std::string VSCodeProfileSettingsPath() const;
  /// Stores the path exactly as passed in.
  core::Status RememberVSCodeProfileSettingsPath(std::string_view path) const;

  // Self-update (update.cpp). Every operation builds its record afresh; the only thing stored
  // is the version whose reminder the user turned off.

  /// The running version and "当前已是本地版本。", without network.
  AppUpdateState CurrentAppUpdateState() const;
  /// Asks the update server whether a newer version is published.
  AppUpdateState CheckAppUpdate(const core::Ctx& ctx) const;
  /// Turns the reminder off for exactly this version (normalised).
  AppUpdateState SuppressAppUpdateReminder(std::string_view version) const;
  /// Checks, downloads and unpacks the new version and hands it to the updater. A record with
  /// Restarting set means the updater runs and waits for this process: the caller must quit.
  AppUpdateState InstallAppUpdate(const core::Ctx& ctx) const;

  /// One GET of the software source manifest and its Quillmere entry.
  core::Result<FetchedApplication> FetchQuillmereApplication(const core::Ctx& ctx) const;
  /// Places the updater when needed and starts it detached, to replace `runningExecutable` with
  /// `newExecutable` once this process has ended, provided that file's SHA-256 is still
  /// `newDigest` (64 hexadecimal digits) when the updater takes it.
  core::Status ScheduleReplace(const std::string& stagingDir, const std::string& newExecutable,
                               const std::string& runningExecutable, const std::string& newDigest) const;
  /// <install root>\QuillmereUpdater.exe holding exactly the carried bytes; a file that already
  /// holds them is left untouched. Returns its path.
  core::Result<std::string> EnsureUpdaterExecutable() const;
};

/// Fills the defaults of empty arguments: a client with a 60-second limit, LOCALAPPDATA for the
/// local-app-data function, its value joined with "Quillmere" for the install root, the process's
/// own path for the executable, and a log that discards; children start through process::Start.
/// Normalises the version and trims the manifest address. Carries no updater (set updaterBytes).
/// Does no I/O.
Service NewService(std::optional<httpclient::Client> client, std::string_view version,
                   std::string_view softwareManifestURL, std::function<std::string()> installRoot,
                   std::function<std::string()> localAppData,
                   std::function<core::Result<std::string>()> executable,
                   std::function<void(std::string_view line)> log);

/// The path of the running executable.
core::Result<std::string> OwnExecutablePath();

}  // namespace settings
