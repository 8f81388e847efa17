// Questions answered from the Windows registry (installed programs, single string values) and the
// one change made to it directly: the user's PATH.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/elevate/elevate.h"

// The registry key handle type as <windows.h> declares it, so this header does not need it.
struct HKEY__;

namespace winregistry {

/// What one installed program offers to remove it.
struct UninstallInfo {
  std::string displayName;
  std::string uninstallString;
  std::string quietUninstallString;
};

/// The first installed program whose display name contains `namePart` (case ignored) and that has a
/// non-blank uninstall command. The texts come back as stored; all empty when none matches.
UninstallInfo FindUninstallInfo(const std::string& namePart);

/// As FindUninstallInfo, for the first program whose display name `accept` takes (it gets the name
/// as stored). `machineOnly` searches only the machine-wide lists, which only an administrator can
/// write: what runs elevated must never come from a list any program of the user can change.
UninstallInfo FindUninstallEntry(const std::function<bool(std::string_view displayName)>& accept, bool machineOnly);

/// The install folder of the first matching program whose icon (or, when it has no icon, its
/// install location) leads to an existing path; "" when none does.
std::string InstallPath(const std::string& namePart);

/// The folders of every matching program, in list order: the folder of its icon, then its install
/// location, each where it leads to an existing path. `machineOnly` as in FindUninstallEntry.
std::vector<std::string> InstallFolders(const std::string& namePart, bool machineOnly);

/// The trimmed display version of the first matching program that has one; "" when none does.
std::string InstallVersion(const std::string& namePart);

/// The string value (REG_SZ or REG_EXPAND_SZ, not expanded) at "HKLM\<sub key>" or "HKCU\<sub
/// key>"; any other path is a sub key of HKEY_CURRENT_USER. A value name equal to "Path" (case
/// ignored) reads the PATH value under its stored spelling. "" when anything fails.
std::string ReadValue(const std::string& keyPath, const std::string& valueName);

/// As ReadValue, but a value that exists and cannot be read is an error: nothing (no error) when
/// the key or the value is not there; an error when the key cannot be opened for another reason,
/// the value is not a string, reading it fails, or its text does not survive the conversion to
/// UTF-8 unchanged (an unpaired UTF-16 surrogate). Callers that write the value back must not
/// mistake an unreadable value for an empty one, nor write back a changed one.
core::Result<std::optional<std::string>> ReadValueChecked(const std::string& keyPath, const std::string& valueName);

/// The stored spelling of the PATH value in the key ("PATH", "Path", ...); "Path" when the key
/// cannot be read or has no such value.
std::string ReadPathValueName(const std::string& keyPath);

/// Writes the user's PATH. Without a stand-in, this is NewUserPathSetter().Set(value).
core::Status SetUserPath(const std::string& value);

/// The steps of writing the user's PATH, as values so tests can stand in for a refused write and
/// for the elevation prompt.
struct UserPathSetter {
  /// Writes `value` as REG_EXPAND_SZ under `name` in the opened HKCU\Environment key.
  std::function<core::Status(HKEY__* key, const std::string& name, const std::string& value)> setValue;
  /// Runs a program elevated and waits for it (elevate::RunAndWait).
  elevate::RunAndWaitFunc runElevated;
  /// Tells running programs that the environment changed, so that what the user starts from
  /// Explorer afterwards sees the new PATH. Best effort.
  std::function<void()> broadcastChange;
  /// How long the elevated retry may take, counted from its start.
  std::chrono::milliseconds elevatedLimit{std::chrono::seconds(30)};

  /// Writes the value under the stored name of the PATH value. When the direct write is refused it
  /// retries through an elevated `reg add`; when that fails too the error names both failures.
  core::Status Set(const std::string& value) const;
};

/// The real registry, the real elevation and a WM_SETTINGCHANGE broadcast.
UserPathSetter NewUserPathSetter();

/// The arguments of the elevated `reg add` that writes the value under `name`.
std::vector<std::string> ElevatedPathArgs(const std::string& name, const std::string& value);

/// Full path of the system's reg.exe (in the system folder, never a copy found elsewhere on the
/// search path or in the working folder).
std::string SystemRegExe();

/// Sends WM_SETTINGCHANGE with "Environment" to all top-level windows, waiting at most a short
/// time for each. Returns false when the broadcast failed or timed out.
bool BroadcastEnvironmentChange();

}  // namespace winregistry
