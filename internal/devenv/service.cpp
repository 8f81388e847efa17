/*
 * Runs one background job at a time and keeps the record of it that the pages poll. StartSetup,
 * RepairHealthItems and ConfigureUserToolchainPath all go through StartJob, which replaces the
 * state under `mu` and hands the work to RunJob on a background task. RunJob calls the body for
 * the job's kind, the body reports through the setters, and SetupFinished writes the outcome.
 * StopSetup only asks for the end: it marks the request, kills the tracked child and cancels the
 * context, while RunJob still records the end. NewService fills in the collaborators, which
 * callers may replace before they start a job.
 */
#include "internal/devenv/service.h"

#include <windows.h>

#include <algorithm>

#include "internal/devenv/paths.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/background.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/fileassoc/fileassoc.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/settings/service.h"
#include "internal/tarvox/paths.h"

namespace devenv {

// Shared between the job that waits for the child and a StopSetup that may end it. A `pid` of 0
// means that no handle could be kept, and then StopSetup leaves the process alone.
struct trackedChild {
  core::UniqueHandle process;  // our own duplicate: while it is open the id cannot be reused
  uint32_t pid = 0;
};

namespace {

void KillTreeWithTaskkill(uint32_t pid) {
  // "/T" takes the child's own children along and "/F" forces the end.
  process::Command cmd{osutil::SystemExecutable("taskkill.exe"), {"/PID", std::to_string(pid), "/T", "/F"}};
  process::HideWindow(&cmd);
  // The limit hangs on the background context, not on the job's. StopSetup waits for this call
  // before it cancels the job, so the 15 seconds also bound how long the stop can be held up here.
  auto limit = core::WithTimeout(core::Context::Background(), std::chrono::seconds(15));
  (void)process::Run(cmd, limit.ctx);  // the outcome is ignored: the child may have ended already
  limit.cancel();
}

}  // namespace

// A failed run counts as a running installer in the wait, so a broken process list never makes it
// give up on an installer the user is still working through. Wine's tasklist lists no process at
// all (on Windows the system's own are always there): then the system's process snapshot stands in.
std::optional<std::vector<process::ProcessEntry>> ListProcessesWithTasklist() {
  // "/NH" leaves out the header row, so the output holds process rows only.
  process::Command cmd{osutil::SystemExecutable("tasklist.exe"), {"/FO", "CSV", "/NH"}};
  process::HideWindow(&cmd);
  auto limit = core::WithTimeout(core::Context::Background(), std::chrono::seconds(15));
  auto out = process::Run(cmd, limit.ctx);
  limit.cancel();
  // Nothing at all means that the list could not be read, which callers must keep apart from a
  // list that was read and is empty.
  if (!out || out->exitCode != 0) return std::nullopt;
  std::vector<process::ProcessEntry> listed = TasklistProcesses(process::DecodeCommandOutput(out->stdoutBytes));
  if (listed.empty()) return process::ListProcesses();
  return listed;
}

// The ids are the positions from 1, and the setters address steps by these numbers. A title
// inserted in the middle shifts every later id, so the run body's numbers must change with it.
std::vector<SetupStep> DefaultSetupSteps() {
  const char* titles[] = {"准备目录",      "安装 Arm GCC",     "安装 Make",           "安装 OpenOCD",      "安装 J-Link",
                          "安装 VS Code", "安装 VS Code 插件", "配置 VS Code Profile", "注册工程文件关联", "验证工具链"};
  std::vector<SetupStep> steps;
  int id = 1;
  for (const char* t : titles) steps.push_back(SetupStep{id++, t, "pending"});
  return steps;
}

// Sub-step 4 of step 7 gets 7004. With parents from 1 to 10 the results stay clear of the
// top-level ids, and they stay unique while a step has fewer than 1000 parts.
int envSetupSubStepID(int parent, int index) { return parent * 1000 + index; }

SetupState CloneSetupState(const SetupState& s) { return s; }

void AppendLogLocked(SetupState& s, const std::string& clock, const std::string& text) {
  if (!s.Logs) s.Logs.emplace();
  // A program's output can be one endless line; every poll of the page copies the whole log.
  if (text.size() > kMaxSetupLogLineBytes) {
    // The text is longer than the limit, so `text[cut]` exists. Bytes of the form 10xxxxxx
    // continue a UTF-8 character: if one starts at 4095 and runs to 4097, the cut moves from 4096
    // back to 4095 and drops it whole.
    size_t cut = kMaxSetupLogLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    // The limit applies to the text alone; the clock, the blank and the ellipsis come on top of
    // it.
    s.Logs->push_back(clock + " " + text.substr(0, cut) + "…");
  } else {
    s.Logs->push_back(clock + " " + text);
  }
  // Drops from the front, so the newest lines survive: at 501 lines just the oldest one goes.
  if (s.Logs->size() > kMaxSetupLogLines) s.Logs->erase(s.Logs->begin(), s.Logs->end() - kMaxSetupLogLines);
}

// Once a step has been expanded its old id is gone, so a later status for 7 changes nothing and
// 7001 and up must be used.
void UpdateSetupStepLocked(SetupState& s, int id, const std::string& status) {
  for (auto& step : s.Steps) {
    if (step.ID == id) {
      step.Status = status;
      return;
    }
  }
}

void ExpandSetupStepLocked(SetupState& s, int id, const std::vector<std::string>& titles) {
  // Without this check an empty list would remove the step altogether.
  if (titles.empty()) return;
  // Builds a second list because inserting into the one being walked would invalidate the loop.
  // With eight titles, step 7 becomes 7001 to 7008 between 6 and 8.
  std::vector<SetupStep> next;
  for (const auto& step : s.Steps) {
    if (step.ID != id) {
      next.push_back(step);
      continue;
    }
    for (size_t i = 0; i < titles.size(); ++i)
      next.push_back(SetupStep{envSetupSubStepID(id, static_cast<int>(i) + 1), titles[i], "pending"});
  }
  s.Steps = std::move(next);
}

void MarkRunningSetupStepsLocked(SetupState& s, const std::string& status) {
  for (auto& step : s.Steps)
    if (step.Status == "running") step.Status = status;
}

// A stop is looked at before the error because a cancelled body usually returns an error too, and
// the user would then see a failure. Steps still "pending" stay so in all three outcomes. The
// caller holds the lock and clears `Running` itself.
void SetupFinished(SetupState& s, const std::optional<core::Error>& err, bool stopped, const std::string& finishedAt,
                   const std::string& clock) {
  s.FinishedAt = finishedAt;
  if (stopped) {
    s.CurrentStep = "已停止";
    s.ProgressText = "已停止当前安装任务。";
    s.ExitCode = 130;
    s.Error = "用户已停止当前任务。";
    AppendLogLocked(s, clock, "[停止] 当前任务已停止。");
    MarkRunningSetupStepsLocked(s, "skipped");
  } else if (err) {
    s.CurrentStep = "失败";
    s.ProgressText = "安装流程失败，请处理日志中的问题后点击“重试”。";
    s.ExitCode = 1;
    s.Error = err->Text();
    // Set for failures only; a stopped or successful job keeps the false it started with.
    s.CanRetry = true;
    AppendLogLocked(s, clock, "[失败] " + err->Text());
    MarkRunningSetupStepsLocked(s, "error");
  } else {
    s.CurrentStep = "完成";
    s.ProgressPct = 100;
    s.ProgressText = "环境搭建流程已完成。";
    s.ExitCode = 0;
    AppendLogLocked(s, clock, "[完成] 环境搭建流程已完成。");
    MarkRunningSetupStepsLocked(s, "done");
  }
}

// Every callback may be empty and then gets a default. The lambdas read their collaborators
// through the service at call time, so a test's replacement made after construction still takes
// effect.
std::shared_ptr<Service> NewService(httpclient::Client* httpClient, std::shared_ptr<vscode::ProfileService> vscodeService,
                                    std::string softwareBaseURL,
                                    std::function<std::string()> profileName, std::function<std::string()> installRoot,
                                    std::function<std::string()> localAppData, std::function<std::string()> userHome,
                                    std::function<core::Result<std::string>()> executable) {
  // StartJob calls shared_from_this, which works only when a shared_ptr owns the service.
  auto s = std::make_shared<Service>();
  if (httpClient) {
    s->httpClient = *httpClient;
  } else {
    httpclient::Options o;
    o.timeout = std::chrono::seconds(60);
    s->httpClient = httpclient::Client(o);
  }
  s->vscodeService = std::move(vscodeService);
  s->softwareBaseURL = std::move(softwareBaseURL);
  s->profileName = profileName ? std::move(profileName) : [] { return std::string("Quillmere"); };
  s->installRoot = installRoot ? std::move(installRoot) : [] { return std::string(); };
  if (localAppData) {
    s->localAppData = std::move(localAppData);
  } else {
    const std::string atStart = core::Getenv("LOCALAPPDATA");  // read once, whether used or not
    s->localAppData = [atStart] { return atStart; };
  }
  s->userHome = userHome ? std::move(userHome) : [] { return std::string(); };
  s->executable = std::move(executable);
  if (!s->executable) s->executable = settings::OwnExecutablePath;

  // The service owns these functions, so the plain pointer never outlives what it points at.
  Service* self = s.get();
  s->bodies.setup = [self](const core::Ctx& ctx, const std::string& dir) { return self->runEnvSetupSteps(ctx, dir); };
  s->bodies.repair = [self](const core::Ctx& ctx, const std::string& dir, const std::vector<std::string>& ids) {
    return self->runEnvRepairSteps(ctx, dir, ids);
  };
  // The J-Link folder is searched when the job runs, not now. That also makes it harmless that
  // `regQuery` is filled in further down.
  s->bodies.path = [self](const core::Ctx& ctx, const std::string& dir) {
    return self->configureUserToolchainPathSteps(ctx, dir, FindJLinkInstallRoot(dir, self->regQuery));
  };
  s->vscodeFolder = [self] { return FindVSCodeInstallPath(self->localAppData(), self->userHome()); };
  s->readUserPath = [] { return winregistry::ReadValueChecked("HKCU\\Environment", "Path"); };
  s->userPathSetter = winregistry::NewUserPathSetter();
  s->tarvoxRoot = tarvox::InstallRoot;
  s->registerFileAssociation = [self](const core::Ctx&) { return self->registerProjectFileAssociation(); };
  // Durations are measured with the steady clock, which a change of the system time does not move.
  // `now` below is the wall clock and serves the time stamps.
  s->steadyNow = [] { return std::chrono::steady_clock::now(); };
  s->sleepFor = [](const core::Ctx& ctx, std::chrono::milliseconds d) { return core::SleepContext(ctx, d); };
  s->watchVSCodeInstaller = [] { return NewVSCodeInstallerWatch(ListProcessesWithTasklist); };
  s->launchVSCodeInstaller = [self](const std::string& installer) -> core::Status {
    auto exe = self->executable();
    if (!exe) return core::Fail(core::Wrapf(exe.error(), "定位 Quillmere 启动器失败：{}"));
    return LaunchVSCodeInstallerChild(*exe, installer);
  };
  s->listProcesses = [](std::string_view image) { return process::ListProcesses(image); };
  s->endProcess = [](const process::ProcessEntry& p) { return process::EndProcess(p); };
  s->systemTimeNow = process::SystemTimeNow;
  s->isExecutableRunning = [](const std::string& image) { return process::IsExecutableRunning(image); };
  s->killProcessTree = KillTreeWithTaskkill;
  s->now = [] { return core::Clock::now(); };
  s->runElevated = elevate::RunAndWait;
  s->jlinkVersion = [] { return winregistry::InstallVersion("J-Link"); };
  s->regQuery = RunRegQuery;
  s->renamePath = [](const ownedtree::Folder& in, const std::string& from, const ownedtree::Folder& dest, const std::string& to) {
    return in.Move(from, dest, to);
  };
  s->writeFileAssociation = [](const std::string& exe) { return fileassoc::Register(exe); };
  s->fileAssociationRegistered = [](const std::string& exe) { return fileassoc::IsRegistered(exe); };

  // Must come after `localAppData` and `userHome` are set, because the default folder is worked
  // out from both.
  s->state.InstallDir = s->DefaultToolchainDir();
  s->state.Steps = DefaultSetupSteps();
  return s;
}

std::string Service::DefaultToolchainDir() const { return DefaultInstallDir(localAppData(), userHome()); }

std::string Service::ClockNow() const {
  const int64_t t = core::UnixSeconds(now());
  // The offset is asked for this very moment, so a change to or from daylight saving time while
  // the program runs is followed.
  return core::FormatClock(t, core::LocalOffsetSeconds(t));
}

std::string Service::StampNow() const {
  const int64_t t = core::UnixSeconds(now());
  return core::FormatRFC3339(t, core::LocalOffsetSeconds(t));
}

SetupState Service::GetSetupState() {
  std::lock_guard lock(mu);
  return CloneSetupState(state);
}

bool Service::IsVSCodeRunningForRepair(const std::vector<std::string>& ids) {
  // A running VS Code is an installed one, so the profile item that toolchain repairs bring along
  // counts here.
  return RepairNeedsVSCodeClosed(ids, true) && isExecutableRunning("Code.exe");
}

SetupState Service::StartSetup(const std::string& installDir) {
  std::string dir = core::TrimSpace(installDir);
  // A blank folder, also one of spaces only, means the default one.
  if (dir.empty()) dir = DefaultToolchainDir();
  return StartJob("setup", dir, {}, DefaultSetupSteps(), "准备环境搭建", "[启动] 已开始环境搭建流程。");
}

SetupState Service::RepairHealthItems(const std::vector<std::string>& ids) {
  // Outside the lock: the look-up of the VS Code folder may read the registry and the disk.
  const bool vscodeInstalled = !core::IsBlank(vscodeFolder());
  // The completed list feeds the shown steps, the job and the retry record alike, so the page
  // shows the steps of the items that the body works on.
  const std::vector<std::string> completed = includeVSCodeProfileRepair(ids, vscodeInstalled);
  return StartJob("repair", DefaultToolchainDir(), completed, RepairStepsForIDs(completed), "准备选择性修复",
                  "[启动] 正在按缺失项修复环境。");
}

SetupState Service::ConfigureUserToolchainPath() {
  return StartJob("path", DefaultToolchainDir(), {}, {SetupStep{1, "配置用户环境变量 PATH", "pending"}},
                  "准备配置环境变量", "[启动] 正在配置用户环境变量 PATH。");
}

// While a job runs, a further request is dropped: the caller gets the running job's state and can
// tell from it that nothing new began.
SetupState Service::StartJob(const std::string& kind, const std::string& dir, const std::vector<std::string>& ids,
                             std::vector<SetupStep> steps, const std::string& currentStep,
                             const std::string& firstLine) {
  // The clock is a replaceable callback, so it is read before the lock is taken. The other
  // operations that need a time do the same.
  const std::string startedAt = StampNow();
  core::CancelContext job;
  SetupState copy;
  {
    std::lock_guard lock(mu);
    // The check and the setting of `Running` happen under one lock, so of two simultaneous starts
    // only one gets through.
    if (state.Running) return CloneSetupState(state);
    job = core::WithCancel(core::Context::Background());
    cancel = job.cancel;
    cmd.reset();
    // Recorded before the body runs, so even a job that fails at once can be repeated. The body
    // may narrow it later through setSetupRetryIDs.
    retry = setupRetry{kind, dir, ids};
    // Starting from an empty state clears the last job's error, stop request, progress and end
    // time.
    SetupState fresh;
    fresh.Running = true;
    fresh.CurrentStep = currentStep;
    fresh.InstallDir = dir;
    fresh.Logs = std::vector<std::string>{firstLine};  // the first line carries no time
    fresh.Steps = std::move(steps);
    fresh.StartedAt = startedAt;
    fresh.ExitCode = -1;
    state = std::move(fresh);
    copy = CloneSetupState(state);
  }
  // The task holds the service, so the service outlives a job that runs on after its owner let go.
  auto started = core::Go([self = shared_from_this(), job, kind, dir, ids]() mutable {
    self->RunJob(std::move(job), std::move(kind), std::move(dir), std::move(ids));
  });
  if (!started) {
    // The job cannot run at all: end it at once with the reason, so nothing waits for it.
    const std::string finishedAt = StampNow(), clock = ClockNow();
    std::lock_guard lock(mu);
    // Ends the job the same way as RunJob does, including the wake-up, since RunJob will not run.
    // The error also makes the job retryable.
    state.Running = false;
    SetupFinished(state, started.error(), false, finishedAt, clock);
    cancel = nullptr;
    copy = CloneSetupState(state);
    jobEnded.notify_all();
  }
  return copy;
}

// Takes a started job to its recorded end, whatever the body does. This is the one place where a
// job that did start clears `Running`.
void Service::RunJob(core::CancelContext job, std::string kind, std::string dir, std::vector<std::string> ids) {
  core::Status result;
  // An exception that got past here would leave `Running` true, and StartJob would then refuse
  // every later job. It is turned into an ordinary failure instead.
  try {
    if (kind == "setup") result = bodies.setup(job.ctx, dir);
    else if (kind == "repair") result = bodies.repair(job.ctx, dir, ids);
    else result = bodies.path(job.ctx, dir);
  } catch (const std::exception& e) {
    result = core::Fail(core::Errorf("环境任务异常结束：{}", e.what()));
  } catch (...) {
    result = core::Fail(core::NewError("环境任务异常结束"));
  }
  const std::string finishedAt = StampNow(), clock = ClockNow();
  std::optional<core::Error> err;
  if (!result) err = result.error();
  {
    std::lock_guard lock(mu);
    // The flag, the outcome and the finish time change under one lock, so a poll cannot see a job
    // that has ended without its result.
    state.Running = false;
    // A stop that was asked for counts even when the body ended before the cancel reached it.
    const bool stopped = job.ctx->Done() || state.StopRequested;
    SetupFinished(state, err, stopped, finishedAt, clock);
    cmd.reset();
    cancel = nullptr;
    jobEnded.notify_all();
  }
  // Called outside the lock. After a StopSetup this is the second call of the same cancel
  // function.
  job.cancel();
}

bool Service::WaitJobEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // The condition is checked before the first wait, so an idle service answers at once. A new job
  // that starts before the waiter wakes makes it wait on for that one.
  return jobEnded.wait_for(lock, limit, [this] { return !state.Running; });
}

SetupState Service::RetrySetup() {
  // The record is copied out and the lock released, because the operations below take `mu` again.
  // If another job slips in between, StartJob notices it.
  setupRetry r;
  {
    std::lock_guard lock(mu);
    if (state.Running) return CloneSetupState(state);
    r = retry;
  }
  if (r.kind == "path") return ConfigureUserToolchainPath();
  if (r.kind == "setup") return StartSetup(r.installDir);
  if (r.kind == "repair") return RepairHealthItems(r.ids);
  // An empty kind means that no job has run yet, so a full setup is started.
  return StartSetup(DefaultToolchainDir());
}

// Returns without waiting for the end: `Running` stays true in the copy until RunJob has recorded
// the stop.
SetupState Service::StopSetup() {
  std::shared_ptr<trackedChild> child;
  std::function<void()> cancelJob;
  SetupState copy;
  const std::string clock = ClockNow();
  {
    std::lock_guard lock(mu);
    if (!state.Running) return CloneSetupState(state);
    child = cmd;  // keeps our handle open, so the id below still names that child
    cancelJob = cancel;
    // Set before the child is killed. The body may return with that child's failure before the
    // cancel reaches it, and RunJob then still counts the end as a stop.
    state.StopRequested = true;
    state.CurrentStep = "正在停止";
    AppendLogLocked(state, clock, "[停止] 正在停止当前任务。");
    copy = CloneSetupState(state);
  }
  if (child && child->pid != 0) {
    // The tree first, while the child still lives: once it is gone its children can no longer be
    // found by their parent. Then the child itself by handle, which also works where the tree
    // kill is not available.
    killProcessTree(child->pid);
    ::TerminateProcess(child->process.get(), 1);  // fails only when it has ended already
  }
  // Uses the copy taken under the lock, since RunJob may have cleared `cancel` in the meantime.
  if (cancelJob) cancelJob();
  return copy;
}

// Keeps a handle of its own, so the caller may close the original at any time. The new record
// replaces the one tracked before.
std::shared_ptr<trackedChild> Service::trackChild(void* processHandle, uint32_t pid) {
  auto t = std::make_shared<trackedChild>();
  HANDLE dup = nullptr;
  if (processHandle &&
      ::DuplicateHandle(::GetCurrentProcess(), processHandle, ::GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
    t->process.reset(dup);
  // An id without an open handle could pass to another process, so it is kept only together with
  // the duplicate.
  t->pid = t->process ? pid : 0;
  std::lock_guard lock(mu);
  cmd = t;
  return t;
}

void Service::untrackChild(const std::shared_ptr<trackedChild>& child) {
  std::lock_guard lock(mu);
  // The next child may have been tracked already; comparing the records keeps a late call from
  // forgetting that one.
  if (cmd == child) cmd.reset();
}

void Service::logEnvSetup(const std::string& text) {
  const std::string clock = ClockNow();
  std::lock_guard lock(mu);
  if (!state.Running) return;  // a finished job's record stays as it ended
  AppendLogLocked(state, clock, text);
}

// An empty text changes the status alone. With a text the step also becomes the current one, its
// progress starts again from 0 and the log gets a line.
void Service::setEnvSetupStep(int id, const std::string& status, const std::string& text) {
  const std::string clock = ClockNow();
  std::lock_guard lock(mu);
  if (!state.Running) return;  // a finished job's record stays as it ended
  UpdateSetupStepLocked(state, id, status);
  if (text.empty()) return;
  state.CurrentStep = text;
  state.ProgressText = text;
  state.ProgressPct = 0;
  state.SpeedBytesPerSecond = 0;
  AppendLogLocked(state, clock, "[步骤] " + text);
}

void Service::expandEnvSetupStep(int id, const std::vector<std::string>& titles) {
  std::lock_guard lock(mu);
  if (!state.Running) return;  // a finished job's record stays as it ended
  ExpandSetupStepLocked(state, id, titles);
}

// Also changes the kind, so a full setup that fails is retried as a repair of these items. The ids
// are brought into their canonical order first.
void Service::setSetupRetryIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> normalized = NormalizeRepairIDs(ids);
  std::lock_guard lock(mu);
  retry.kind = "repair";
  if (core::IsBlank(retry.installDir)) retry.installDir = DefaultToolchainDir();
  retry.ids = std::move(normalized);
}

void Service::setEnvSetupActivity(const std::string& text) {
  std::string t = core::TrimSpace(text);
  // A blank text keeps the activity that is shown now.
  if (t.empty()) return;
  std::lock_guard lock(mu);
  if (!state.Running) return;  // a finished job's record stays as it ended
  state.ProgressText = std::move(t);
  state.ProgressPct = 0;
  state.SpeedBytesPerSecond = 0;
}

void Service::setEnvSetupProgress(int pct, const std::string& text) { setEnvSetupDownloadProgress(pct, text, 0); }

void Service::setEnvSetupDownloadProgress(int pct, const std::string& text, int64_t speed) {
  std::lock_guard lock(mu);
  if (!state.Running) return;  // a finished job's record stays as it ended
  // Values outside the range are pulled in: 130 is shown as 100 and -5 as 0.
  state.ProgressPct = std::clamp(pct, 0, 100);
  state.ProgressText = text;
  state.SpeedBytesPerSecond = speed;
}

int64_t Service::downloadSpeedBytesPerSecond(int64_t bytes, std::chrono::steady_clock::time_point start,
                                             std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start).count();
  // Guards the division: two equal time points would otherwise divide by zero.
  if (seconds <= 0 || bytes < 1) return 0;
  // 3,000,000 bytes in 2 seconds give 1,500,000; 10 bytes in 3 seconds give 3.
  return static_cast<int64_t>(static_cast<double>(bytes) / seconds);
}

}  // namespace devenv
