/*
 * Connects the subsystems to the entry point by building the table of command-line modes and the
 * collaborators that Run works with. Most rows adapt a subsystem's handler to one of two answers,
 * an exit code or an error status. Rows are tried in table order, and the project-file row, which
 * tests a path instead of a switch, comes last. NewEntry stores callbacks, so environment, clocks
 * and embedded text are read only when these are called.
 */
#include "internal/entry/entry.h"

#include "internal/app/app.h"
#include "internal/app/window_mode.h"
#include "internal/devenv/jlink_support.h"
#include "internal/devenv/service.h"
#include "internal/window/assets.h"

#include <utility>


#include "internal/entry/console.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/fileassoc/fileassoc.h"
#include "internal/projectassoc/association.h"
#include "internal/tarvox/ensure.h"
#include "internal/uninstall/run.h"
#include "internal/vscode/cli_runner.h"

#ifndef QUILLMERE_BUILD_VERSION
#define QUILLMERE_BUILD_VERSION ""
#endif

namespace entry {
core::Status OpenAssociatedProject(const std::string& path, const std::string& version) {
  const std::unique_ptr<app::App> a = app::NewAppWithBuildVersion(version);
  // The callbacks below hold this raw pointer, so they must not be run after this function returns
  // and the App is destroyed.
  const app::App* self = a.get();
  return projectassoc::Open(
      path, [self](const std::string& folder) { return self->OpenProjectInVSCode(folder); },
      [self](const std::string& file) { return self->OpenDromProjectFile(file); },
      [self](const std::string& folder) { return self->projectsService->CheckProjectFolder(folder); });
}

std::vector<Mode> ProgramModes() {
  // Each subsystem adds its row here, in this order, when its handler is built:
  //   EnsureTarvoxMode (chip tool manager), UninstallRunMode (uninstaller),
  //   VSCodeInstallerLauncherMode (development environment), VSCodeCLIRunnerMode (VS Code),
  //   InstallJLinkDevicesMode (development environment), ProjectFileMode (projects).
  return {
      EnsureTarvoxMode([](const std::vector<std::string>& args) {
        tarvox::EnsureCommandOptions opts;
        opts.writeStdout = [](std::string_view bytes) { WriteStandardOutput(bytes); };
        const tarvox::EnsureCommandOutcome out = tarvox::HandleEnsureSeriesCommand(args, opts);
        // With handled false the row declines although its switch matched, and the next rows are
        // tried.
        return CodeOutcome{out.handled, out.exitCode};
      }),
      UninstallRunMode([](const std::vector<std::string>& args) {
        const uninstall::RunOutcome out = uninstall::HandleRun(args);
        return CodeOutcome{out.handled, out.exitCode};
      }),
      VSCodeInstallerLauncherMode([](const std::vector<std::string>& args) {
        // The row has already checked for exactly 2 arguments, so args[1] exists. Accepted is
        // fixed at true: a failed launch ends with exit code 1 instead of falling through to
        // window mode.
        return ErrorOutcome{true, devenv::HandleVSCodeInstallerLauncher(args[1])};
      }),
      VSCodeCLIRunnerMode([](const std::vector<std::string>& args) {
        vscode::RunnerOutcome out = vscode::HandleVSCodeCLIRunner(args);
        return ErrorOutcome{out.handled, std::move(out.status)};
      }),
      InstallJLinkDevicesMode(devenv::HandleInstallJLinkDevices),
      ProjectFileMode(fileassoc::IsProjectFile, OpenAssociatedProject),
  };
}

Entry NewEntry() {
  Entry e;
  e.modes = ProgramModes();
  e.window = app::RunWindowMode;
  // Stored untrimmed, like the embedded text; CurrentAppVersion trims both, and a missing
  // version.txt counts as empty.
  e.buildVersion = QUILLMERE_BUILD_VERSION;
  // The version text carried inside the executable ("v1.0.0.0" and CR LF).
  e.embeddedVersion = [] { return window::EmbeddedFile("version.txt").value_or(""); };
  e.localAppData = [] { return core::Getenv("LOCALAPPDATA"); };
  e.writeStderr = [](std::string_view bytes) { WriteStandardError(bytes); };
  e.log = [](std::string_view line) { applog::Write(line); };
  // The same clock as Run's processStart, so the two can be subtracted.
  e.now = [] { return SteadyClock::now(); };
  e.wallNow = [] { return core::Clock::now(); };
  return e;
}

}  // namespace entry
