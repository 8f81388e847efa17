// The development environment service: the one background job (full setup, repair of chosen
// health items, or the user PATH), its state as the pages poll it, and the setters through which
// the job's steps report.
//
// Lock rule: `mu` guards the job state, the retry record, the tracked child and the cancel
// function. Every operation takes it only for its own change and never calls out while holding it
// (the VS Code profile service holds its own lock while it calls DownloadFile, whose setters take
// `mu`; the other order would deadlock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/devenv/discovery.h"
#include "internal/devenv/tasklist.h"
#include "internal/devenv/tools.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/download/manifest.h"
#include "internal/platform/elevate/elevate.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/process/process.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/vscode/cli_runner.h"
#include "internal/vscode/extensions.h"

namespace vscode {
struct ProfileService;
}

namespace ownedtree {
class Folder;
}

namespace devenv {

/// One step of a job. Status: "pending", "running", "done", "error" or "skipped".
struct SetupStep {
  int ID = 0;
  std::string Title;
  std::string Status;

  bool operator==(const SetupStep&) const = default;
};

/// The state of the running or last job, as the pages receive it.
struct SetupState {
  bool Running = false;
  bool StopRequested = false;  // StopSetup was called during this job; stays set after its end
  std::string InstallDir;
  std::string CurrentStep;
  std::string ProgressText;
  int ProgressPct = 0;
  int64_t SpeedBytesPerSecond = 0;
  bool CanRetry = false;
  /// Oldest first, at most 500 lines; none (JSON null) before the first job.
  std::optional<std::vector<std::string>> Logs;
  std::vector<SetupStep> Steps;
  int ExitCode = -1;  // -1 until the job ends; 0 success, 1 failure, 130 stopped
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;
};

/// What RetrySetup repeats. Kind: "setup", "repair", "path", or empty before the first job.
struct setupRetry {
  std::string kind;
  std::string installDir;
  std::vector<std::string> ids;
};

inline constexpr size_t kMaxSetupLogLines = 500;
/// A longer log line is cut there (at a character boundary) and ends with "…".
inline constexpr size_t kMaxSetupLogLineBytes = 4096;
/// What a hidden command of the job may leave of its output; the rest is dropped.
inline constexpr size_t kMaxSetupCommandOutputBytes = 1 << 20;

/// The ten steps of a full setup, all pending.
std::vector<SetupStep> DefaultSetupSteps();
/// The id of sub-step `index` (from 1) of a step: parent × 1000 + index.
int envSetupSubStepID(int parent, int index);
/// A deep copy (the lists are copied).
SetupState CloneSetupState(const SetupState& s);

// State changes that the service makes under its lock; pure functions of the state.
/// Appends "HH:MM:SS <text>" (`clock` is the local time of day), the text cut to
/// kMaxSetupLogLineBytes, and keeps the last 500 lines.
void AppendLogLocked(SetupState& s, const std::string& clock, const std::string& text);
/// Sets the status of the first step with that id; none found changes nothing.
void UpdateSetupStepLocked(SetupState& s, int id, const std::string& status);
/// Replaces the step with that id, in place, by one pending sub-step per title.
void ExpandSetupStepLocked(SetupState& s, int id, const std::vector<std::string>& titles);
/// Every "running" step becomes `status`.
void MarkRunningSetupStepsLocked(SetupState& s, const std::string& status);
/// Records the end of a job: stopped first, then an error, else success.
void SetupFinished(SetupState& s, const std::optional<core::Error>& err, bool stopped, const std::string& finishedAt,
                   const std::string& clock);

/// The bodies of the three kinds of job, run on the job's background task. Tests replace them.
struct JobBodies {
  std::function<core::Status(const core::Ctx&, const std::string& installDir)> setup;
  std::function<core::Status(const core::Ctx&, const std::string& installDir, const std::vector<std::string>& ids)>
      repair;
  std::function<core::Status(const core::Ctx&, const std::string& installDir)> path;
};

/// The child process a job waits for right now (held so a stop can end it by handle).
struct trackedChild;

/// A downloaded file opened so that nobody can change or replace it until it is released, after
/// its bytes were found to be those that the download verified.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(void* handle) : handle_(handle) {}
  HeldFile(HeldFile&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  HeldFile& operator=(HeldFile&& o) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

 private:
  void* handle_ = nullptr;
};

/// What the source manifest says about one file of the software folder.
struct manifestDownloadEntry {
  std::string file;
  std::string sha256;
  int64_t size = 0;
  std::vector<download::Source> sources;
  std::string fallbackUrl;
};

/// What the managed profile's check says: whether the profile exists, and which of the asked ids
/// are not enabled in it.
struct ProfileHealthAnswer {
  bool exists = false;
  std::vector<std::string> notEnabled;
};

/// The VS Code profile service's operations that the extension steps use. An empty
/// InstalledExtensionPath counts as "no profile service"; the application object joins these to
/// its profile service.
struct VSCodeProfileOps {
  std::function<core::Status(const core::Ctx&, const std::string& command, const std::string& profile)>
      EnsureProfileForInstall;
  std::function<std::string(const std::string& id)> InstalledExtensionPath;
  std::function<std::string(const std::string& id)> InstalledExtensionVersion;
  /// Whether the product's own extension at that installed version is the carried one.
  std::function<bool(const std::string& installedVersion)> QuillmereExtensionIsInstalledAndCurrent;
  /// The version of the product's own extension that the program carries.
  std::function<std::string()> QuillmereExtensionVersion;
  /// What --install-extension gets: a VSIX path or the marketplace id.
  std::function<core::Result<std::string>(const core::Ctx&, const vscode::vscodeExtensionSpec&)> ExtensionInstallTarget;
  std::function<vscode::CLIOutput(const core::Ctx&, const std::string& command, const vscode::vscodeExtensionSpec&,
                                  const std::string& target)>
      RunInstallExtensionCommon;
  /// Removes the temporary folders an interrupted extraction left; the number removed.
  std::function<int()> CleanupTemporaryExtensionDirs;
  std::function<core::Status(const core::Ctx&, const std::string& command, const std::string& profile,
                             const vscode::vscodeExtensionSpec&)>
      RunEnableExtensionForProfile;
  std::function<vscode::CLIOutput(const core::Ctx&, const std::string& command, const std::string& profile,
                                  const std::string& id)>
      RunUninstallExtension;
  std::function<ProfileHealthAnswer(const std::string& profile, const std::vector<std::string>& ids)> ProfileHealth;
};

/// The time limits of the wait for the VS Code installer.
struct VSCodeInstallWait {
  std::chrono::milliseconds overall = std::chrono::minutes(15);
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  std::chrono::milliseconds unseenReady = std::chrono::seconds(10);
  std::chrono::milliseconds unseenGiveUp = std::chrono::seconds(45);
  std::chrono::milliseconds goneReady = std::chrono::seconds(2);
  std::chrono::milliseconds goneGiveUp = std::chrono::seconds(10);
  std::chrono::milliseconds note = std::chrono::seconds(15);
  /// The pause before the installer is opened, so the user can read what comes.
  std::chrono::milliseconds launchPause = std::chrono::seconds(5);
};

/// What the pre-install snapshot records.
struct InstallSnapshot {
  int Schema = 1;
  std::string CreatedAt;
  std::string InstallDir;
  std::string UserPath;
  bool HadToolchainRoot = false;
  bool HadTarvoxRoot = false;
  std::string VSCodeProfile;
  std::map<std::string, bool> Extensions;
};
/// The snapshot's file text: two-blank indent, "<", ">" and "&" escaped, a final line feed.
std::string EncodeInstallSnapshot(const InstallSnapshot& s);
/// <install root>\config\env-install-snapshot.json.
std::string InstallSnapshotPath(const std::string& installRoot);

/// The machine's processes as `tasklist /FO CSV /NH` lists them (run hidden, for at most 15 s);
/// nothing when the run fails. Where tasklist lists no process at all, the system's snapshot.
std::optional<std::vector<process::ProcessEntry>> ListProcessesWithTasklist();
/// Whether one of them is the VS Code installer: vscodesetup.exe, vscodesetup.tmp or codesetup*.
bool IsVSCodeInstallerImage(std::string_view lowerImage);

/// What one look at the machine's processes tells of the VS Code installer.
struct VSCodeInstallerLook {
  /// An installer process runs now (or the process list could not be read).
  bool running = false;
  /// None runs: the exit code of the installer process seen first, when it was held.
  std::optional<uint32_t> exitCode;
};
/// The looks of one wait for the installer: each call is one look.
using VSCodeInstallerWatch = std::function<VSCodeInstallerLook()>;
/// A watch over the processes that `list` gives (nothing when it could not be read) whose
/// lower-cased image name `isInstaller` accepts: every one it finds is held open (HoldProcess), so
/// that its exit code can still be read when it has ended between two looks.
VSCodeInstallerWatch NewVSCodeInstallerWatch(
    std::function<std::optional<std::vector<process::ProcessEntry>>()> list,
    std::function<bool(std::string_view lowerImage)> isInstaller = IsVSCodeInstallerImage);
/// The wait's failure once the installer was seen and has ended without a usable VS Code: what its
/// exit code says (unknown, 0, a cancelled wizard or a failure) and what to do.
std::string VSCodeInstallerEndedMessage(const std::string& installerName, std::optional<uint32_t> exitCode);
/// The command the tool checks run: the verification file when it exists, else the bare name
/// looked up on PATH ("" when not found there either).
std::string VerifyCommandPath(const std::string& file, const std::string& bareName);

/// The command-line mode --quillmere-launch-vscode-installer: opens the installer through the
/// Windows Explorer, so that it is no child of the program, and returns without waiting.
core::Status HandleVSCodeInstallerLauncher(const std::string& installer);
core::Status launchVSCodeInstallerViaExplorer(const std::string& installer);
/// Starts a second copy of `executable` in that mode and lets it go.
core::Status LaunchVSCodeInstallerChild(const std::string& executable, const std::string& installer);

struct Service : std::enable_shared_from_this<Service> {
  httpclient::Client httpClient;
  /// The software folder on the update server, ending with "/".
  std::string softwareBaseURL;
  std::function<std::string()> profileName;
  std::function<std::string()> installRoot;
  std::function<std::string()> localAppData;
  std::function<std::string()> userHome;
  /// Path of the running executable (what the file association opens, what elevated copies run).
  std::function<core::Result<std::string>()> executable;
  /// The VS Code profile service; may be absent (detection then reports the VS Code items without
  /// the profile).
  std::shared_ptr<vscode::ProfileService> vscodeService;

  // Collaborators that are not parts of the record the page sees; NewService fills the real ones.
  JobBodies bodies;
  /// The VS Code folder, "" when VS Code is not installed.
  std::function<std::string()> vscodeFolder;
  /// Whether a process runs an executable of that image name.
  std::function<bool(const std::string& image)> isExecutableRunning;
  /// Ends a process tree by its id (taskkill /PID n /T /F); the outcome does not matter.
  std::function<void(uint32_t pid)> killProcessTree;
  std::function<core::Clock::time_point()> now;
  /// Starts a program with administrator rights and waits for it (elevate::RunAndWait).
  elevate::RunAndWaitFunc runElevated;
  /// The display version of the installed J-Link ("" when none is registered).
  std::function<std::string()> jlinkVersion;
  /// `reg query` for the installed-program search.
  RegQueryRunner regQuery;
  /// Renames the entry `from` of a held folder to `to` in a held folder of the same tree
  /// (ownedtree::Folder::Move; a stand-in lets tests refuse the move of a folder in use).
  std::function<core::Status(const ownedtree::Folder& in, const std::string& from, const ownedtree::Folder& dest,
                             const std::string& to)>
      renamePath;
  /// Told of the moments of a zipped tool's install, in their order: "downloaded" (the archive is
  /// there, nothing of the install made yet), "entry <n>" just before the archive's n-th entry
  /// (from 0) is extracted, "layout" before the unpacked tool is laid out, "commit" before it takes
  /// the tool folder's place, "committed" once it has. Nothing by default; tests change the
  /// folders at the moment they name.
  std::function<void(const std::string& moment)> installMoment;
  /// Writes the project file association for the executable (fileassoc::Register) and tells
  /// whether it is in place (fileassoc::IsRegistered).
  std::function<core::Status(const std::string& executable)> writeFileAssociation;
  std::function<bool(const std::string& executable)> fileAssociationRegistered;
  /// The VS Code answers of the profile and extension items.
  VSCodeDetectionQueries vscodeQueries;

  // ---- Detection: reads only, takes no lock, caches nothing.
  /// The health items in their fixed order: 11, or 12 with the managed profile.
  std::vector<ToolStatus> DetectTools();
  /// VS Code, the agent extensions and the chip tool (at the relative tools\veskexe\Drom.exe).
  EnvironmentStatus GetEnvironmentStatus();
  ToolStatus detectJLinkMerovantDevices(const std::string& toolchainDir);
  ToolStatus detectProjectFileAssociationTool();
  /// Registers the association of the project files with this program and checks it; logs the
  /// success into the job log. A step of the setup and repair runs.
  core::Status registerProjectFileAssociation();
  /// Whether the profile item is reported: VS Code is installed or the managed environment is.
  bool shouldDetectVSCodeProfile(const std::string& vscodeDir);
  /// The profile service is present and some version of the product's own extension is installed.
  bool hasManagedVSCodeEnvironment();
  ToolStatus detectVSCodeProfileTool();
  /// The four extension bundles in bundle order.
  std::vector<ToolStatus> detectVSCodeExtensionTools();
  ToolStatus detectVSCodeExtensionBundleTool(const std::string& leadID, const std::string& name,
                                             const std::vector<std::string>& memberIDs,
                                             const std::map<std::string, std::string>& installed,
                                             const std::string& command,
                                             const std::map<std::string, std::string>& enabled);

  /// The profile service's operations for the extension steps.
  VSCodeProfileOps vscodeOps;
  /// The user's PATH as stored in HKCU\Environment: nothing when not there, an error when it
  /// cannot be read.
  std::function<core::Result<std::optional<std::string>>()> readUserPath;
  /// Writes the user's PATH (direct, then elevated; tells running programs).
  winregistry::UserPathSetter userPathSetter;
  /// The chip tool's install root (its existence goes into the snapshot).
  std::function<std::string()> tarvoxRoot;
  /// Registers the project file association (a step of both runs).
  std::function<core::Status(const core::Ctx&)> registerFileAssociation;
  std::function<std::chrono::steady_clock::time_point()> steadyNow;
  /// Waits for the time or the end of the context (the context's error then).
  std::function<core::Status(const core::Ctx&, std::chrono::milliseconds)> sleepFor;
  VSCodeInstallWait vscodeWait;
  /// Starts a watch of the VS Code installer's processes for one wait (the process list of
  /// tasklist; a failed run counts as a running installer).
  std::function<VSCodeInstallerWatch()> watchVSCodeInstaller;
  /// Opens the downloaded VS Code installer outside the program's own process tree.
  std::function<core::Status(const std::string& installer)> launchVSCodeInstaller;
  /// The processes of an image name, and ending one of them.
  std::function<std::vector<process::ProcessEntry>(std::string_view image)> listProcesses;
  std::function<core::Status(const process::ProcessEntry&)> endProcess;
  std::function<uint64_t()> systemTimeNow;
  /// When the VS Code installer was opened (process start-time units); 0 before.
  uint64_t vscodeInstallerLaunchedAt = 0;

  // ---- Page-facing operations: none fails; each returns a copy of the state.
  SetupState GetSetupState();
  bool IsVSCodeRunningForRepair(const std::vector<std::string>& ids);
  SetupState StartSetup(const std::string& installDir);
  SetupState RepairHealthItems(const std::vector<std::string>& ids);
  SetupState ConfigureUserToolchainPath();
  SetupState RetrySetup();
  SetupState StopSetup();
  /// Waits until no job runs, at most `limit`; whether none runs then. After StopSetup the job
  /// ends at its next safe point (downloads, unpacking and waits look at the stop between reads).
  bool WaitJobEnded(std::chrono::milliseconds limit);

  // ---- Setters of the job's steps; each takes `mu` for its own change only.
  void logEnvSetup(const std::string& text);
  void setEnvSetupStep(int id, const std::string& status, const std::string& text = "");
  void expandEnvSetupStep(int id, const std::vector<std::string>& titles);
  void setSetupRetryIDs(const std::vector<std::string>& ids);
  void setEnvSetupActivity(const std::string& text);
  void setEnvSetupProgress(int pct, const std::string& text);
  void setEnvSetupDownloadProgress(int pct, const std::string& text, int64_t speed);
  /// Bytes per second since `start`, truncated; 0 when no time has passed or nothing was moved.
  static int64_t downloadSpeedBytesPerSecond(int64_t bytes, std::chrono::steady_clock::time_point start,
                                             std::chrono::steady_clock::time_point now);
  /// The managed extension's display name, or the id itself.
  static std::string extensionStepTitle(const std::string& id);

  /// Records the started child as the one a stop ends; returns the record to pass to untrack.
  std::shared_ptr<trackedChild> trackChild(void* processHandle, uint32_t pid);
  /// Forgets the record, but only when it is still the tracked one.
  void untrackChild(const std::shared_ptr<trackedChild>& child);

  std::string DefaultToolchainDir() const;

  // ---- Software downloads from the update server's software folder.
  /// Fetches one file to `target`: through the source manifest's mirrors when it lists the file,
  /// else (or when that fails) from its fixed address. The file is used only when it matches a
  /// published digest or came from the update server itself with none published.
  core::Status DownloadFile(const core::Ctx& ctx, const std::string& url, const std::string& target);
  /// Makes sure `checkFile` exists: downloads the zipped tool and installs it as
  /// <parent>\<toolFolderName> in the normalised layout, swapping the old folder out.
  core::Status downloadAndExtractEnvTool(const core::Ctx& ctx, const std::string& name, const std::string& url,
                                         const std::string& archivePath, const std::string& parent,
                                         const std::string& toolFolderName, const std::string& checkFile);
  /// Makes sure <folder>\make.exe exists.
  core::Status downloadMake(const core::Ctx& ctx, const std::string& url, const std::string& folder);
  /// Opens a file that DownloadFile delivered, denying writes and deletion, and checks that its
  /// bytes are still the verified ones. Hold the result until the program has been started.
  core::Result<HeldFile> HoldDownloadedFile(const std::string& path);

  // ---- J-Link device support.
  /// Brings the Vesk device support into the J-Link folder: downloads and unpacks the support
  /// package when something is missing, copies it (elevated when the folder is protected) and
  /// checks the result.
  core::Status syncJLinkDevices(const core::Ctx& ctx, const std::string& downloadDir, const std::string& jlinkDir);
  /// Runs this program elevated in its device-copy mode and waits for it.
  core::Status installJLinkDevicesElevated(const core::Ctx& ctx, const std::string& jlinkDir,
                                           const std::string& supportDir);

  // ---- User PATH and the install snapshot.
  core::Status configureUserToolchainPathSteps(const core::Ctx& ctx, const std::string& toolchainDir,
                                               const std::string& jlinkDir);
  core::Status configureToolchainPath(const std::string& toolchainDir, const std::string& jlinkDir);
  core::Status syncUserPathEntries(const std::vector<std::string>& add, const std::vector<std::string>& remove);
  core::Status ensureEnvInstallSnapshot(const core::Ctx& ctx, const std::string& toolchainDir);

  // ---- Installers, verification commands and extension steps.
  /// Runs an installer with administrator rights and waits for it; a stop ends the wait only.
  core::Status runInstaller(const core::Ctx& ctx, const std::string& installer, const std::string& arguments);
  /// Runs the command hidden as the job's tracked child: its standard output and standard error
  /// together, decoded, and the run's error (start failure, non-zero exit, end of the context).
  struct CommandOutcome {
    std::string output;
    core::Status status;
  };
  CommandOutcome runSetupCommand(process::Command cmd, const core::Ctx& ctx);
  /// runSetupCommand under verifyLimit; running past it fails with "<program> 在 N 秒内没有结束".
  CommandOutcome runVerifyCommand(process::Command cmd, const core::Ctx& ctx);
  /// How long one tool check (a --version run) may take before it counts as failed.
  std::chrono::milliseconds verifyLimit = std::chrono::seconds(30);
  core::Status verifyCommand(const core::Ctx& ctx, const std::string& name, const std::string& executable,
                             const std::string& argument);
  core::Status verifyJLinkCommand(const core::Ctx& ctx);
  core::Status installVSCodeExtension(const core::Ctx& ctx, const std::string& command, const std::string& id);
  core::Status verifyVSCodeExtensionInstalled(const std::string& id, const std::string& title);
  core::Status verifyVSCodeProfileExtensions(const std::vector<std::string>& ids);
  core::Status enableVSCodeExtensionForProfile(const core::Ctx& ctx, const std::string& command, const std::string& id);
  core::Status uninstallVSCodeExtension(const core::Ctx& ctx, const std::string& command, const std::string& id);
  core::Status uninstallVSCodeExtensionWithProfile(const core::Ctx& ctx, const std::string& command,
                                                   const std::string& profile, const std::string& id);

  // ---- The VS Code installer hand-off.
  core::Result<std::string> runVSCodeUserVisibleInstaller(const core::Ctx& ctx, const std::string& installer,
                                                          const std::string& expected);
  core::Result<std::string> waitForVSCodeInstall(const core::Ctx& ctx, const std::string& installerName,
                                                 const std::string& expected);
  bool vscodeInstallLooksReady(const std::string& folder) const;
  bool vscodeInstallerProcessRunning();
  /// Ends the Code.exe processes that started after the installer was opened (the window the
  /// installer opens when it finishes); VS Code windows the user had open before are left alone.
  void closeVSCodeStartedBySetup();

  // ---- The run bodies.
  core::Status runEnvSetupSteps(const core::Ctx& ctx, const std::string& installDir);
  core::Status runEnvRepairSteps(const core::Ctx& ctx, const std::string& installDir,
                                 const std::vector<std::string>& ids);
  /// Without a profile service the ids unchanged; else those whose installed version is blank.
  std::vector<std::string> profileOnlyExtensionInstallIDs(const std::vector<std::string>& ids);

  // Internal steps of DownloadFile, public for tests.
  std::optional<manifestDownloadEntry> sourceManifestDownloadEntry(const core::Ctx& ctx, const std::string& url);
  std::optional<download::SourceManifest> sourceManifest(const core::Ctx& ctx);
  std::string softwareRelativePath(const std::string& url) const;

 private:
  SetupState StartJob(const std::string& kind, const std::string& dir, const std::vector<std::string>& ids,
                      std::vector<SetupStep> steps, const std::string& currentStep, const std::string& firstLine);
  void RunJob(core::CancelContext job, std::string kind, std::string dir, std::vector<std::string> ids);
  std::string ClockNow() const;
  std::string StampNow() const;
  core::Status downloadFileFromSourceManifest(const core::Ctx& ctx, const std::string& target,
                                              const manifestDownloadEntry& entry);
  core::Status downloadFixed(const core::Ctx& ctx, const std::string& url, const std::string& target,
                             const std::string& expectedSHA256);
  core::Status copyEnvDownload(const core::Ctx& ctx, void* file, httpclient::Response& body,
                               const std::string& fileName, int64_t length);
  void RecordVerified(const std::string& path, const std::string& sha256);
  bool FromUpdateServer(const std::string& url) const;


 public:
  // Guarded by `mu`; read and changed only through the operations above.
  std::mutex mu;
  std::condition_variable jobEnded;  // with `mu`: notified when a job's end is recorded
  std::shared_ptr<trackedChild> cmd;
  std::function<void()> cancel;
  SetupState state;
  setupRetry retry;

 public:
  // The cached software source manifest; its own lock, never held together with `mu`.
  std::mutex sourceManifestMu;
  std::optional<download::SourceManifest> sourceManifestCache;
  bool sourceManifestLoaded = false;

 private:
  // Digests of the files DownloadFile delivered, by cleaned lower-case path.
  std::mutex verifiedMu;
  std::map<std::string, std::string> verifiedDigests;
};

/// Waits for a fresh J-Link installation: the first of FindJLinkInstallRoot(toolchain) and the
/// preferred folder that holds JLink.exe and JLinkDevices.xml, checked at once and every tick.
core::Result<std::string> WaitForJLinkInstall(const core::Ctx& ctx, const std::string& preferredDir,
                                              const std::string& toolchainDir,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30),
                                              std::chrono::milliseconds tick = std::chrono::milliseconds(500),
                                              const RegQueryRunner& run = RunRegQuery);

/// Lifts a tool that an archive unpacked below the held folder `root` into <root>\<toolFolderName>
/// so that bin\<executable> lies directly inside it, through held folders only (the moves by
/// Folder::Move, a copy by ownedtree::CopyMissing where a folder cannot move, the removals by
/// Folder::Remove). Returns the tool folder's path when it moved something, "" when there was
/// nothing to do or nothing was found.
core::Result<std::string> NormalizeExtractedToolDir(const ownedtree::Folder& root, const std::string& toolFolderName,
                                                    const std::string& executable);

/// The service with its defaults: no client gives one with a 60-second limit; no profile name gives
/// "Quillmere"; no install root or home gives ""; no local application data gives the value
/// LOCALAPPDATA has now (read once); no executable gives the running program's path.
std::shared_ptr<Service> NewService(httpclient::Client* httpClient, std::shared_ptr<vscode::ProfileService> vscodeService,
                                    std::string softwareBaseURL,
                                    std::function<std::string()> profileName, std::function<std::string()> installRoot,
                                    std::function<std::string()> localAppData, std::function<std::string()> userHome,
                                    std::function<core::Result<std::string>()> executable);

}  // namespace devenv
