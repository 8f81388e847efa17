// The uninstall helper: what the staged copy of the program does when it is started with
// "--uninstall-run <plan>". It checks the plan, answers the program's handshake, waits until the
// program has exited, removes the chosen items in a fixed order under its own progress window,
// shows a closing box, and has its stage folder removed once it has exited itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/elevate/elevate.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/uninstall/items.h"
#include "internal/uninstall/progress.h"

namespace uninstall {

/// Everything the run reaches beyond the files of the plan. NewHelper fills in the real
/// operations; tests replace those Wine cannot stand in for (message boxes, elevation) or that
/// they record.
struct Helper {
  /// Runs the work under the progress window (showUninstallProgress).
  std::function<core::Status(const std::function<core::Status(const ProgressFunc&)>& work)> showProgress;
  MessageBoxFunc messageBox;
  /// Whether a Code.exe runs.
  std::function<bool()> vscodeRunning;
  std::function<core::Status(uint32_t pid, const std::string& expected)> verifyParent;
  /// Waits for the program to end (waitForProcess); the wait ends early once `cancelled` says yes.
  std::function<core::Status(uint32_t pid, std::chrono::milliseconds limit, const std::function<bool()>& cancelled)>
      waitForParent;
  /// The vendor's installed-program entry.
  std::function<winregistry::UninstallInfo(const VendorProduct& vendor)> findVendor;
  /// Runs a program with administrator rights and waits (elevate::RunAndWait).
  elevate::RunAndWaitFunc runElevated;
  /// Runs a program hidden and waits (runDetachedAndWait).
  std::function<core::Status(std::chrono::milliseconds limit, const std::string& program,
                             const std::vector<std::string>& args)>
      runDetached;
  /// The managed VS Code profile's removal.
  std::function<core::Status()> removeProfile;
  /// The extensions' removal from VS Code and the managed profile.
  std::function<core::Status(const std::vector<std::string>& ids)> removeExtensions;
  std::function<core::Status()> unregisterFileAssociation;
  /// The sign-in entries in the credential manager.
  std::function<core::Status()> deleteCredentials;
  /// Puts Claude Code's settings back as they were before the program switched them.
  std::function<core::Status()> restoreClaudeCode;
  std::function<core::Status()> removeDesktopShortcut;
  /// Has the stage folder removed once this process has ended; not waited for.
  std::function<void(const std::string& stageDir)> scheduleStageCleanup;
  /// The system's temporary folder.
  std::function<std::string()> tempDir;
  /// The LOCALAPPDATA variable.
  std::function<std::string()> localAppData;
  /// The file this process runs from (GetModuleFileNameW): the staged copy of the program.
  std::function<std::string()> ownImage;

  /// A deletion is tried this many times, this far apart, before its failure counts.
  int deleteAttempts = 30;
  std::chrono::milliseconds deleteRetryDelay{1000};
  /// How long the program may take to exit, and a vendor uninstaller to finish.
  std::chrono::milliseconds parentLimit{std::chrono::seconds(90)};
  std::chrono::milliseconds vendorLimit{std::chrono::minutes(20)};
};

/// The real operations.
Helper NewHelper();

struct RunOutcome {
  bool handled = false;
  int exitCode = 0;
};

/// Handles exactly ["--uninstall-run", plan path]; anything else is not this mode. Runs the plan
/// under the progress window, shows the closing box, and gives exit code 0 on success, 1 otherwise.
/// Only its own stage goes afterwards; a stage an earlier start left behind stays where it is.
RunOutcome HandleRun(const std::vector<std::string>& args);
RunOutcome HandleRunWith(const std::vector<std::string>& args, const Helper& h);

/// The whole run. `stageDir`, when given, gets the plan's stage folder once the run has succeeded:
/// the caller has it removed after it has shown the closing box.
core::Status runPlan(const std::string& planPath, const ProgressFunc& progress, const Helper& h,
                     std::string* stageDir = nullptr);
/// The plan's fields, its ids, its stage folder (directly in the temporary folder, with our name),
/// its install root (no link when an item removes below it), and, when the program itself is to go,
/// that this helper runs from the stage's copy and the file the plan names has its bytes.
core::Status validatePlan(const std::string& planPath, const Plan& plan, const Helper& h);
/// Told before a deletion that failed is tried again (a file in use): the attempt about to be made
/// and how many there are in all.
using RetryNotice = std::function<void(int attempt, int attempts)>;

/// Removes one item; `retrying`, when given, hears of each further attempt of its deletions.
core::Status runItem(std::string_view id, const Plan& plan, const Helper& h, const RetryNotice& retrying = {});

/// Deletes the path (recursive: with everything below it, never through a link) up to the
/// helper's number of attempts; a path that is not there is success. A failure that trying again
/// cannot change (a read-only file with other names, a link the system cannot remove alone, a
/// folder swapped meanwhile) is final at once.
core::Status retryDelete(const std::string& path, bool recursive, const Helper& h, const RetryNotice& retrying = {});

/// The command text that removes the stage folder once the helper's own program can be deleted
/// (everything else has gone by handle before): it tries once a second for a minute, and deletes
/// the program only while the file `marker` is beside it. "" for a folder or marker cmd.exe could
/// not be given safely.
std::string stageCleanupCommand(const std::string& stageDir, const std::string& marker);
/// When the folder is a stage folder of ours (isStageFolder, and on its handle no link and directly
/// in the temporary folder as the system resolves it): makes a marker of a random name in it by
/// handle, removes by handle all but the staged program and the marker, then starts cmd.exe hidden
/// with that command, from the temporary folder. Nothing otherwise. Not waited for; a failed start
/// is ignored.
void scheduleStageCleanup(const std::string& stageDir);

}  // namespace uninstall
