// The program's one entry point: the command-line modes, tried in a fixed order, and window mode
// for every command line that none of them accepts.
//
// The modes belong to the subsystems that do their jobs; each arrives as one row of the table that
// ProgramModes returns, built with the row builders below. An argument list that no row accepts
// opens the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/window_mode.h"
#include "internal/entry/startup.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"

namespace entry {

// The switches. Each is recognised only as the first argument, byte for byte and case-sensitive;
// there is no "=" form and no abbreviation.
inline constexpr std::string_view kEnsureTarvoxSwitch = "--ensure-tarvox";
inline constexpr std::string_view kUninstallRunSwitch = "--uninstall-run";
inline constexpr std::string_view kLaunchVSCodeInstallerSwitch = "--quillmere-launch-vscode-installer";
inline constexpr std::string_view kRunVSCodeCLISwitch = "--quillmere-run-vscode-cli";
inline constexpr std::string_view kInstallJLinkDevicesSwitch = "--quillmere-install-jlink-devices";

/// What a row is handed when it is tried.
struct ModeCall {
  /// The arguments after the program's own path.
  const std::vector<std::string>& args;
  /// The build version; resolved only for rows that ask for it (empty otherwise).
  const std::string& version;
  /// Writes the one standard-error line of a failed mode ("<local time> <message>").
  const std::function<void(std::string_view message)>& reportFailure;
};

/// One command-line mode.
struct Mode {
  std::string name;
  /// The build version is resolved once, before the first row that needs it is tried.
  bool needsVersion = false;
  /// Nothing when the row does not accept the command line; otherwise the process's exit code.
  std::function<std::optional<int>(const ModeCall&)> run;
};

/// The answer of a handler that decides for itself and returns its own exit code.
struct CodeOutcome {
  bool accepted = false;
  int code = 0;
};
/// The answer of a handler that decides for itself and returns an error.
struct ErrorOutcome {
  bool accepted = false;
  core::Status status;
};
using CodeHandler = std::function<CodeOutcome(const std::vector<std::string>& args)>;
using ErrorHandler = std::function<ErrorOutcome(const std::vector<std::string>& args)>;

// Row builders, one per mode, in the order in which the modes are tried. Each row checks its
// switch and argument count before it calls the handler, and the handlers of the first four also
// decide for themselves (their "accepted" counts too). Handlers receive all arguments, the
// switch included, unless stated otherwise.

/// Exactly 2 arguments, the first "--ensure-tarvox"; the exit code is the handler's.
Mode EnsureTarvoxMode(CodeHandler handle);
/// Exactly 2 arguments, the first "--uninstall-run"; the exit code is the handler's.
Mode UninstallRunMode(CodeHandler handle);
/// Exactly 2 arguments, the first "--quillmere-launch-vscode-installer"; a failure is reported as
/// "Could not launch VS Code setup: <error>" with exit code 1.
Mode VSCodeInstallerLauncherMode(ErrorHandler handle);
/// At least 4 arguments, the first "--quillmere-run-vscode-cli"; a failure (only a result file
/// that cannot be written) is reported as "Could not run VS Code CLI command: <error>", exit 1.
Mode VSCodeCLIRunnerMode(ErrorHandler handle);
/// Exactly 3 arguments, the first "--quillmere-install-jlink-devices"; the job gets the J-Link
/// folder and the device-support folder. Failure: "Could not install J-Link devices: <error>".
Mode InstallJLinkDevicesMode(std::function<core::Status(const std::string& jlinkDir, const std::string& supportDir)> job);
/// Exactly 1 argument for which isProjectFile holds (the file need not exist). The job gets the
/// path and the build version; it builds the application object without a window and opens the
/// project. Failure: "Could not open associated project: <error>".
Mode ProjectFileMode(std::function<bool(std::string_view path)> isProjectFile,
                     std::function<core::Status(const std::string& path, const std::string& version)> open);

/// What window mode is handed (the window mode's own record): the marks of the start-up timing
/// are those of a StartupTimer.
using WindowCall = app::WindowCall;
using WindowMode = std::function<core::Status(const WindowCall&)>;

/// The entry point's collaborators.
struct Entry {
  std::vector<Mode> modes;
  WindowMode window;
  /// The build-time version setting (may be empty).
  std::string buildVersion;
  /// The version text carried inside the executable (may be empty).
  std::function<std::string()> embeddedVersion;
  std::function<std::string()> localAppData;
  /// Writes bytes to standard error.
  std::function<void(std::string_view bytes)> writeStderr;
  /// The application log.
  std::function<void(std::string_view line)> log;
  std::function<SteadyClock::time_point()> now;
  std::function<core::Clock::time_point()> wallNow;
};

/// The project-file mode's job: builds the whole application object with the version, without a
/// window, and opens the file with projectassoc::Open, its VS Code opening and its chip tool
/// project opener.
core::Status OpenAssociatedProject(const std::string& path, const std::string& version);

/// The modes built into this program, in the order in which they are tried.
std::vector<Mode> ProgramModes();
/// The program's own table and collaborators. Does no I/O.
Entry NewEntry();

/// Tries the modes in order. Nothing when none accepts the command line (window mode).
std::optional<int> DispatchModes(const Entry& e, const std::vector<std::string>& args);
/// The whole entry point: the modes, else window mode. Returns the process's exit code.
/// `processStart` is taken before anything else happens, the start-up timing lines measure from it.
int Run(const Entry& e, const std::vector<std::string>& args, SteadyClock::time_point processStart);

/// The build version: the build setting trimmed when not empty, else the embedded text trimmed
/// when not empty, else "v0.0.0.0".
std::string CurrentAppVersion(std::string_view buildVersion, const std::function<std::string()>& embeddedVersion);
/// <LOCALAPPDATA>\Quillmere\webview from the trimmed value; "" when it is blank.
std::string StableWebviewUserDataPath(std::string_view localAppData);
/// "YYYY/MM/DD HH:MM:SS <message>\n" for the instant in the zone of the given offset.
std::string FormatStderrLine(int64_t unixSeconds, int offsetSeconds, std::string_view message);

}  // namespace entry
