// The entry point's own logic: the rows of the command-line modes, their dispatch in order, and
// window mode for every other command line. Pure code: no Windows headers; the program's table of
// modes and its collaborators are built in entry.cpp.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/entry/entry.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/winpath.h"

namespace entry {
namespace {

// The count includes the switch itself: "--ensure-tarvox" with "M71x" makes 2, and the bare switch
// does not match. The size is compared first, so args[0] is not read from an empty list.
bool SwitchWithCount(const std::vector<std::string>& args, std::string_view sw, size_t count) {
  return args.size() == count && args[0] == sw;
}

// A row whose handler decides for itself and returns the exit code.
Mode CodeRow(std::string name, std::string_view sw, CodeHandler handle) {
  // The false says that the row needs no version, so Dispatch does not resolve one for it. The
  // switch is kept as a view, and its text must live as long as the row.
  return Mode{std::move(name), false,
              [sw, handle = std::move(handle)](const ModeCall& call) -> std::optional<int> {
                if (!SwitchWithCount(call.args, sw, 2)) return std::nullopt;
                const CodeOutcome out = handle(call.args);
                // The handler has already run by now; declining only means that the later rows,
                // and in the end the window, get their turn.
                if (!out.accepted) return std::nullopt;
                return out.code;
              }};
}

// A row whose handler decides for itself and returns an error, reported under `failure`.
Mode ErrorRow(std::string name, std::function<bool(const std::vector<std::string>&)> matches, ErrorHandler handle,
              std::string failure) {
  return Mode{std::move(name), false,
              [matches = std::move(matches), handle = std::move(handle),
               failure = std::move(failure)](const ModeCall& call) -> std::optional<int> {
                if (!matches(call.args)) return std::nullopt;
                ErrorOutcome out = handle(call.args);
                // Acceptance is looked at before the status, so an error from a handler that
                // declines is dropped without a report.
                if (!out.accepted) return std::nullopt;
                if (!out.status) {
                  // The prefix brings its own colon and space, so the two texts are simply joined.
                  call.reportFailure(failure + out.status.error().text);
                  return 1;
                }
                return 0;
              }};
}

// Until the window layer joins the program, window mode says so and fails.
core::Status WindowNotBuilt(const WindowCall&) {
  return core::Fail(core::NewError("the main window is not part of this build of Quillmere"));
}

}  // namespace

Mode EnsureTarvoxMode(CodeHandler handle) {
  return CodeRow("ensure-tarvox", kEnsureTarvoxSwitch, std::move(handle));
}

Mode UninstallRunMode(CodeHandler handle) {
  return CodeRow("uninstall-run", kUninstallRunSwitch, std::move(handle));
}

Mode VSCodeInstallerLauncherMode(ErrorHandler handle) {
  return ErrorRow(
      "launch-vscode-installer",
      [](const std::vector<std::string>& args) { return SwitchWithCount(args, kLaunchVSCodeInstallerSwitch, 2); },
      std::move(handle), "Could not launch VS Code setup: ");
}

// Takes three values or more after the switch, since the command to run may bring arguments of its
// own. With "r.json" and "C:\w" alone the list has 3 items and does not match.
Mode VSCodeCLIRunnerMode(ErrorHandler handle) {
  return ErrorRow(
      "run-vscode-cli",
      [](const std::vector<std::string>& args) { return args.size() >= 4 && args[0] == kRunVSCodeCLISwitch; },
      std::move(handle), "Could not run VS Code CLI command: ");
}

Mode InstallJLinkDevicesMode(
    std::function<core::Status(const std::string& jlinkDir, const std::string& supportDir)> job) {
  return ErrorRow(
      "install-jlink-devices",
      [](const std::vector<std::string>& args) { return SwitchWithCount(args, kInstallJLinkDevicesSwitch, 3); },
      [job = std::move(job)](const std::vector<std::string>& args) {
        // The row's test demands exactly three arguments, so both indexes exist. The job has no
        // way to decline, hence the fixed true.
        return ErrorOutcome{true, job(args[1], args[2])};
      },
      "Could not install J-Link devices: ");
}

Mode ProjectFileMode(std::function<bool(std::string_view path)> isProjectFile,
                     std::function<core::Status(const std::string& path, const std::string& version)> open) {
  // The true makes Dispatch resolve the version before this row runs, even when the path then
  // turns out not to be a project file.
  return Mode{"open-project-file", true,
              [isProjectFile = std::move(isProjectFile),
               open = std::move(open)](const ModeCall& call) -> std::optional<int> {
                if (call.args.size() != 1 || !isProjectFile(call.args[0])) return std::nullopt;
                if (auto st = open(call.args[0], call.version); !st) {
                  call.reportFailure("Could not open associated project: " + st.error().text);
                  return 1;
                }
                return 0;
              }};
}

// The first source that is not blank after trimming wins, and the embedded text is not read when
// the build setting is enough. The result is never empty.
std::string CurrentAppVersion(std::string_view buildVersion, const std::function<std::string()>& embeddedVersion) {
  if (std::string v = core::TrimSpace(buildVersion); !v.empty()) return v;
  if (embeddedVersion) {
    if (std::string v = core::TrimSpace(embeddedVersion()); !v.empty()) return v;
  }
  return "v0.0.0.0";
}

std::string StableWebviewUserDataPath(std::string_view localAppData) {
  const std::string base = core::TrimSpace(localAppData);
  // Joining onto a blank base would give a path that no longer starts at the user's folder. Run
  // takes the empty result as a sign to skip the profile line.
  if (base.empty()) return "";
  return winpath::Join(base, "Quillmere", "webview");
}

std::string FormatStderrLine(int64_t unixSeconds, int offsetSeconds, std::string_view message) {
  return fmt::format("{} {}\n", core::FormatLogStamp(unixSeconds, offsetSeconds), message);
}

namespace {

// Tries the rows in order; `version` resolves the build version on first use.
std::optional<int> Dispatch(const Entry& e, const std::vector<std::string>& args,
                            const std::function<const std::string&()>& version,
                            const std::function<void(std::string_view)>& reportFailure) {
  // A named empty string lets both arms of the conditional below be references, so no temporary
  // string is made.
  static const std::string kNoVersion;
  for (const Mode& m : e.modes) {
    const ModeCall call{args, m.needsVersion ? version() : kNoVersion, reportFailure};
    // This tests whether there is a code, not its value: 0 ends the search just as 1 does.
    if (auto code = m.run(call)) return code;
  }
  return std::nullopt;
}

// The returned function refers to the entry and must not outlive it.
std::function<void(std::string_view)> StderrReporter(const Entry& e) {
  return [&e](std::string_view message) {
    // The stamp is local wall-clock time, as the process-wide standard logger writes it.
    const int64_t now = core::UnixSeconds(e.wallNow ? e.wallNow() : core::Clock::now());
    // The offset is asked for the same instant that is printed, so the two agree around a clock
    // change. Without a writer the message is dropped, while the exit code stays as it is.
    if (e.writeStderr) e.writeStderr(FormatStderrLine(now, core::LocalOffsetSeconds(now), message));
  };
}

}  // namespace

// Does the first half of Run and leaves unmatched arguments to the caller. The version is cached
// for this one call only.
std::optional<int> DispatchModes(const Entry& e, const std::vector<std::string>& args) {
  std::optional<std::string> version;
  const auto resolve = [&]() -> const std::string& {
    if (!version) version = CurrentAppVersion(e.buildVersion, e.embeddedVersion);
    return *version;
  };
  return Dispatch(e, args, resolve, StderrReporter(e));
}

int Run(const Entry& e, const std::vector<std::string>& args, SteadyClock::time_point processStart) {
  // The version is resolved before the first row that needs it (the project-file test), so that
  // row and window mode share one resolution.
  std::optional<std::string> version;
  const auto resolve = [&]() -> const std::string& {
    if (!version) version = CurrentAppVersion(e.buildVersion, e.embeddedVersion);
    return *version;
  };
  const auto report = StderrReporter(e);
  if (auto code = Dispatch(e, args, resolve, report)) return *code;

  // Log, clock, folder and window may each be left unset; a substitute is used, so the code below
  // need not test for them again.
  const auto log = e.log ? e.log : [](std::string_view) {};
  WindowCall call;
  call.version = resolve();
  call.webviewDir = StableWebviewUserDataPath(e.localAppData ? e.localAppData() : std::string());
  if (!call.webviewDir.empty()) log(fmt::format("[Startup] WebView2 profile: {}", call.webviewDir));
  // The three callbacks share one timer, which lives as long as a copy of one of them is held,
  // even after this function has let go of its own.
  const auto timer =
      std::make_shared<StartupTimer>(processStart, e.now ? e.now : [] { return SteadyClock::now(); }, log);
  call.appReady = [timer] { timer->AppReady(); };
  call.startHookReached = [timer] { timer->StartHookReached(); };
  call.pagesLoaded = [timer] { timer->PagesLoaded(); };
  const WindowMode window = e.window ? e.window : WindowNotBuilt;
  // The window's status decides the exit code, and its error is reported without a prefix.
  if (auto st = window(call); !st) {
    report(st.error().text);
    return 1;
  }
  return 0;
}

}  // namespace entry
