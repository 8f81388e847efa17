/*
 * Exercises the environment-setup job of `devenv::Service`: starting, stopping, failing, retrying,
 * logging and step progress. A job test puts a lambda into `s->bodies` in place of the real work,
 * starts the job, and polls `GetSetupState` until `Running` is false before it checks the
 * snapshot. The body runs while the test thread goes on, so values it writes into captured locals
 * are read after the job has ended, or go through an atomic or a mutex. Helpers ending in `Locked`
 * are also tested directly on a bare `SetupState`, with no service or job.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/devenv/devenv_json.h"
#include "internal/devenv/service.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

using devenv::SetupState;
using devenv::SetupStep;

// The first folder callback supplies the root of the default install folder: `C:\L` becomes
// `C:\L\Quillmere\Toolchain` in the tests below. The download address is on loopback, so a body
// that did try to download would not leave the machine.
std::shared_ptr<devenv::Service> NewTestService() {
  auto s = devenv::NewService(nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, nullptr,
                              [] { return std::string("C:\\L"); }, [] { return std::string("C:\\H"); }, nullptr);
  s->vscodeFolder = [] { return std::string(); };
  return s;
}

// Polls about 3000 times with 10 ms between, so roughly 30 seconds. On timeout it records a
// failure and still returns the latest snapshot, so the caller's own checks run on a job that may
// be unfinished.
SetupState WaitEnded(devenv::Service& s) {
  for (int i = 0; i < 3000; ++i) {
    SetupState st = s.GetSetupState();
    if (!st.Running) return st;
    ::Sleep(10);
  }
  ADD_FAILURE() << "the job did not end";
  return s.GetSetupState();
}

// A job body that runs one step and then waits until it is released or the job is stopped.
struct Gate {
  // Guards `open` and `entered`, which the job and the test thread both touch. `result` is set
  // before the job starts and needs no lock.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  std::optional<core::Error> result;

  // Marks the step as running before it sets `entered`, so once `WaitEntered` returns, a snapshot
  // already shows "step N". `result` is returned after a stop as well as after a release, which is
  // how a stopped body can also report an error.
  core::Status Run(devenv::Service& s, const core::Ctx& ctx, int step) {
    s.setEnvSetupStep(step, "running", "step " + std::to_string(step));
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    while (!open && !ctx->Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
    if (result) return core::Fail(*result);
    return {};
  }
  // The fatal assertion leaves only this helper, not the calling test, which continues after a
  // timeout.
  void WaitEntered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // `open` is never reset, so a later `Run` on the same gate would pass straight through.
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

std::vector<std::string> Statuses(const SetupState& s) {
  std::vector<std::string> out;
  for (const auto& step : s.Steps) out.push_back(std::to_string(step.ID) + ":" + step.Status);
  return out;
}

// Compares the exact text, so key order counts as well as values. Logs are `null` rather than an
// empty list, the exit code is -1 before any job, and fields such as the error, the times and the
// progress do not appear at all.
TEST(EnvJob, FreshStateAsThePagesReceiveIt) {
  auto s = NewTestService();
  const SetupState st = s->GetSetupState();
  const std::string j = core::DumpJSON(nlohmann::ordered_json(st));
  EXPECT_EQ(j,
            R"({"running":false,"stopRequested":false,"installDir":"C:\\L\\Quillmere\\Toolchain","currentStep":"",)"
            R"("logs":null,"steps":[{"id":1,"title":"准备目录","status":"pending"},)"
            R"({"id":2,"title":"安装 Arm GCC","status":"pending"},{"id":3,"title":"安装 Make","status":"pending"},)"
            R"({"id":4,"title":"安装 OpenOCD","status":"pending"},{"id":5,"title":"安装 J-Link","status":"pending"},)"
            R"({"id":6,"title":"安装 VS Code","status":"pending"},)"
            R"({"id":7,"title":"安装 VS Code 插件","status":"pending"},)"
            R"({"id":8,"title":"配置 VS Code Profile","status":"pending"},)"
            R"({"id":9,"title":"注册工程文件关联","status":"pending"},)"
            R"({"id":10,"title":"验证工具链","status":"pending"}],"exitCode":-1})");
  // Stopping without a job changes nothing, not even the stop flag.
  EXPECT_EQ(core::DumpJSON(nlohmann::ordered_json(s->StopSetup())), j);
}

// A stop gives exit code 130 whether the body then returns success or an error; without a stop the
// body's result decides between 0 and 1.
TEST(EnvJob, EndingsStopWinsOverTheBodysOutcome) {
  struct Case {
    const char* name;
    std::optional<core::Error> bodyError;
    bool stop;
    int exitCode;
    const char* currentStep;
    const char* lastLog;
    // Expected final status of step 3, the one the gate leaves running.
    const char* runningStepBecomes;
  };
  const Case cases[] = {
      {"success", std::nullopt, false, 0, "完成", "[完成] 环境搭建流程已完成。", "done"},
      {"failure", core::NewError("下载失败：404 Not Found"), false, 1, "失败", "[失败] 下载失败：404 Not Found", "error"},
      {"stopped", std::nullopt, true, 130, "已停止", "[停止] 当前任务已停止。", "skipped"},
      {"stopped, then failed", core::NewError("context canceled"), true, 130, "已停止", "[停止] 当前任务已停止。",
       "skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewTestService();
    Gate gate;
    gate.result = c.bodyError;
    // The lambda refers to locals of this iteration, so the job has to end before they go out of
    // scope; `WaitEnded` below provides that.
    s->bodies.setup = [&](const core::Ctx& ctx, const std::string&) { return gate.Run(*s, ctx, 3); };
    // A folder of only blanks counts as none given, and the default is used.
    const SetupState started = s->StartSetup("  ");
    EXPECT_TRUE(started.Running);
    EXPECT_EQ(started.InstallDir, "C:\\L\\Quillmere\\Toolchain");
    EXPECT_EQ(started.CurrentStep, "准备环境搭建");
    ASSERT_TRUE(started.Logs);
    EXPECT_EQ(started.Logs->size(), 1u);
    EXPECT_TRUE(core::HasPrefix(started.Logs->front(), "[启动]")) << "the first line has no time";
    EXPECT_FALSE(started.StartedAt.empty());
    gate.WaitEntered();
    if (c.stop) {
      // The gate stays closed here: the body gets out through its cancelled context. The returned
      // snapshot still says running, because the job ends only when the body returns.
      const SetupState stopping = s->StopSetup();
      EXPECT_TRUE(stopping.Running);
      EXPECT_TRUE(stopping.StopRequested);
      EXPECT_EQ(stopping.CurrentStep, "正在停止");
    } else {
      gate.Release();
    }
    const SetupState end = WaitEnded(*s);
    EXPECT_EQ(end.ExitCode, c.exitCode);
    EXPECT_EQ(end.CurrentStep, c.currentStep);
    // Skips the eight characters of `HH:MM:SS` and the space after them.
    EXPECT_EQ(end.Logs->back().substr(9), c.lastLog);
    EXPECT_EQ(end.Steps[2].Status, c.runningStepBecomes);
    EXPECT_EQ(end.Steps[3].Status, "pending") << "later steps stay pending";
    // Only the failed ending offers a retry; success and a stop do not.
    EXPECT_EQ(end.CanRetry, c.exitCode == 1);
    EXPECT_EQ(end.ProgressPct, c.exitCode == 0 ? 100 : 0);
    EXPECT_FALSE(end.FinishedAt.empty());
    EXPECT_EQ(end.StopRequested, c.stop) << "stays set after the end";
  }
}

TEST(EnvJob, ABodyThatThrowsEndsTheJobAsFailedWithTheReason) {
  auto s = NewTestService();
  s->bodies.setup = [&](const core::Ctx&, const std::string&) -> core::Status {
    // Leaves step 2 running when the exception comes, so the test can see that step turned into
    // "error" just as with a returned failure.
    s->setEnvSetupStep(2, "running", "step 2");
    throw std::runtime_error("disk on fire");
  };
  s->StartSetup("");
  const SetupState end = WaitEnded(*s);
  EXPECT_FALSE(end.Running);
  EXPECT_EQ(end.ExitCode, 1);
  EXPECT_EQ(end.Error, "环境任务异常结束：disk on fire");
  EXPECT_EQ(end.Steps[1].Status, "error");
  EXPECT_TRUE(end.CanRetry);
}

TEST(EnvJob, StartWhileRunningReturnsTheRunningJobAndRetryFollowsTheRecord) {
  auto s = NewTestService();
  Gate gate;
  std::atomic<int> setups{0}, paths{0};
  std::vector<std::vector<std::string>> repairs;
  std::mutex mu;
  s->bodies.setup = [&](const core::Ctx& ctx, const std::string& dir) -> core::Status {
    ++setups;
    // Only the first setup waits at the gate and fails; a second one would succeed at once and
    // show up in the `setups` count.
    if (setups == 1) {
      auto st = gate.Run(*s, ctx, 2);
      // The run moves the retry point forward before it fails, as a step would.
      s->setSetupRetryIDs({" make ", "openocd", "make"});
      if (!st) return st;
      return core::Fail(core::NewError("Make 安装失败"));
    }
    return {};
  };
  s->bodies.repair = [&](const core::Ctx&, const std::string& dir, const std::vector<std::string>& ids) {
    std::lock_guard lock(mu);
    repairs.push_back(ids);
    EXPECT_EQ(dir, "C:\\L\\Quillmere\\Toolchain");
    return core::Status{};
  };
  s->bodies.path = [&](const core::Ctx&, const std::string&) {
    ++paths;
    return core::Status{};
  };

  // Before any job a retry is a full setup into the default folder.
  EXPECT_TRUE(s->RetrySetup().Running);
  // Without this wait the checks below could still see the starting text instead of "step 2".
  gate.WaitEntered();
  // While it runs, nothing starts a second job, and the retry record stays.
  EXPECT_EQ(s->RepairHealthItems({"arm-gcc"}).CurrentStep, "step 2");
  EXPECT_EQ(s->ConfigureUserToolchainPath().CurrentStep, "step 2");
  EXPECT_EQ(s->RetrySetup().CurrentStep, "step 2");
  gate.Release();
  EXPECT_EQ(WaitEnded(*s).ExitCode, 1);
  EXPECT_EQ(setups.load(), 1);
  // Read without the mutex, which is fine once the job has ended and no body is running.
  EXPECT_TRUE(repairs.empty());

  // After the failed setup, a retry repairs what was left, into the default folder.
  EXPECT_EQ(s->RetrySetup().CurrentStep, "准备选择性修复");
  EXPECT_EQ(WaitEnded(*s).ExitCode, 0);
  ASSERT_EQ(repairs.size(), 1u);
  // The recorded ids come back trimmed, without the repeat and in first-seen order: " make ",
  // "openocd", "make" gives "make", "openocd".
  EXPECT_EQ(repairs[0], (std::vector<std::string>{"make", "openocd"}));

  // After a PATH job a retry is a PATH job again.
  s->ConfigureUserToolchainPath();
  WaitEnded(*s);
  s->RetrySetup();
  // The PATH job replaces the ten setup steps with a single one. It stays pending after success
  // because this body never marks it running, so ending a job does not complete untouched steps.
  EXPECT_EQ(WaitEnded(*s).Steps, (std::vector<SetupStep>{{1, "配置用户环境变量 PATH", "pending"}}));
  // One run from the direct call and one from the retry.
  EXPECT_EQ(paths.load(), 2);
}

TEST(EnvJob, TheLogKeepsTheLast500LinesWithTheirTime) {
  SetupState st;
  st.Logs = std::vector<std::string>{"first"};
  // With "first" already there, this makes 501 lines, one over the limit, so exactly the oldest is
  // dropped.
  for (int i = 1; i <= 500; ++i) devenv::AppendLogLocked(st, "09:05:07", "[下载] line " + std::to_string(i));
  ASSERT_EQ(st.Logs->size(), 500u);
  EXPECT_EQ(st.Logs->front(), "09:05:07 [下载] line 1");
  EXPECT_EQ(st.Logs->back(), "09:05:07 [下载] line 500");

  auto s = NewTestService();
  s->bodies.setup = [&](const core::Ctx&, const std::string&) {
    s->logEnvSetup("[目录] 安装目录：C:\\x");
    return core::Status{};
  };
  s->StartSetup("D:\\tools");
  const SetupState end = WaitEnded(*s);
  EXPECT_EQ(end.InstallDir, "D:\\tools");
  // The start line, the body's line and the closing line.
  ASSERT_EQ(end.Logs->size(), 3u);
  const std::string& line = (*end.Logs)[1];
  ASSERT_GE(line.size(), 9u);
  // Digit positions in `HH:MM:SS`; the colons at 2 and 5 are checked together with the rest of the
  // line below.
  for (int i : {0, 1, 3, 4, 6, 7}) EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
  EXPECT_EQ(line.substr(2, 1) + line.substr(5, 1) + line.substr(8), ":: [目录] 安装目录：C:\\x");
}

// One line of any length stays one bounded line, cut between characters.
TEST(EnvJob, ALongLogLineIsCut) {
  SetupState st;
  const std::string huge(30 << 20, 'x');
  const std::string han = "汉";  // three bytes: the cut falls inside one of them
  const std::pair<std::string, std::string> cases[] = {
      {huge, std::string(devenv::kMaxSetupLogLineBytes, 'x') + "…"},
      {"a" + std::string(2000, 'x') + [&] { std::string h; for (int i = 0; i < 1000; ++i) h += han; return h; }(),
       [&] {
         // The text is 1 + 2000 + 3000 = 5001 bytes. The expected value adds whole three-byte
         // characters while they fit, so it may end a byte or two under the limit before the
         // ellipsis, which is not counted in it.
         std::string t = "a" + std::string(2000, 'x');
         while (t.size() + han.size() <= devenv::kMaxSetupLogLineBytes) t += han;
         return t + "…";
       }()},
      {std::string(devenv::kMaxSetupLogLineBytes, 'y'), std::string(devenv::kMaxSetupLogLineBytes, 'y')},
  };
  for (const auto& [text, want] : cases) {
    devenv::AppendLogLocked(st, "09:05:07", text);
    // Compares inside `EXPECT_TRUE` and prints only the size, since `EXPECT_EQ` would dump both
    // strings on failure.
    EXPECT_TRUE(st.Logs->back() == "09:05:07 " + want) << st.Logs->back().size();
  }
}

TEST(EnvJob, SettersShapeStepsAndProgress) {
  SetupState st;
  st.Steps = devenv::DefaultSetupSteps();
  // Step 7 is replaced in place by eight steps numbered 7 * 1000 + position, 7001 to 7008, which
  // gives 10 - 1 + 8 = 17 steps and leaves the other ids alone.
  devenv::ExpandSetupStepLocked(st, 7, {"a", "b", "c", "d", "e", "f", "g", "h"});
  std::vector<int> ids;
  for (const auto& step : st.Steps) ids.push_back(step.ID);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7001, 7002, 7003, 7004, 7005, 7006, 7007, 7008, 8, 9, 10}));
  devenv::ExpandSetupStepLocked(st, 8, {});
  EXPECT_EQ(st.Steps.size(), 17u) << "an empty list changes nothing";

  auto s = NewTestService();
  SetupState seen;
  s->bodies.setup = [&](const core::Ctx&, const std::string&) {
    // Out of range on purpose, with a speed that must be gone by the time the snapshot is taken.
    s->setEnvSetupDownloadProgress(150, "下载 x", 2048);
    s->setEnvSetupStep(4, "running", "检测 OpenOCD");
    // A negative percentage is held at 0, and the blank activity after it leaves the current step
    // text as it was.
    s->setEnvSetupProgress(-3, "p");
    s->setEnvSetupActivity("   ");
    // Taken inside the job, because a successful end sets the progress to 100.
    seen = s->GetSetupState();
    // An id that no step has is ignored, and the job still ends normally.
    s->setEnvSetupStep(99, "done");
    s->setEnvSetupStep(4, "done");
    return core::Status{};
  };
  s->StartSetup("");
  const SetupState ended = WaitEnded(*s);
  EXPECT_EQ(seen.CurrentStep, "检测 OpenOCD");
  // A download outside a job (the VS Code maintenance's) leaves the finished job's record alone.
  s->logEnvSetup("[下载] late");
  s->setEnvSetupDownloadProgress(40, "下载 late", 10);
  s->setEnvSetupStep(1, "running", "late");
  const SetupState after = s->GetSetupState();
  EXPECT_EQ(*after.Logs, *ended.Logs);
  EXPECT_EQ(after.ProgressPct, 100);
  EXPECT_EQ(after.Steps, ended.Steps);
  EXPECT_EQ(seen.ProgressText, "p");
  EXPECT_EQ(seen.ProgressPct, 0);
  EXPECT_EQ(seen.SpeedBytesPerSecond, 0);
  EXPECT_EQ(Statuses(seen)[3], "4:running");
  // Still the last line, so neither the progress call nor the blank activity wrote to the log.
  EXPECT_EQ(seen.Logs->back().substr(9), "[步骤] 检测 OpenOCD");

  const auto t0 = std::chrono::steady_clock::now();
  // 3000 bytes in 1.5 seconds is 2000 per second. No bytes, or no time elapsed, gives 0, so equal
  // times never cause a division by zero.
  EXPECT_EQ(devenv::Service::downloadSpeedBytesPerSecond(3000, t0, t0 + std::chrono::milliseconds(1500)), 2000);
  EXPECT_EQ(devenv::Service::downloadSpeedBytesPerSecond(0, t0, t0 + std::chrono::seconds(1)), 0);
  EXPECT_EQ(devenv::Service::downloadSpeedBytesPerSecond(10, t0, t0), 0);
}

// A stop ends the child the job waits for by its handle, also where the process-tree kill does
// nothing (as under Wine, whose taskkill has no /T).
TEST(EnvJob, StopEndsTheTrackedChildByHandle) {
  auto s = NewTestService();
  std::atomic<int> treeKills{0};
  // Only counts the calls and kills nothing, so the child can end early only through its tracked
  // handle.
  s->killProcessTree = [&](uint32_t) { ++treeKills; };
  std::atomic<bool> childStarted{false};
  std::optional<uint32_t> childExit;
  const std::string ready = winpath::Join(testutil::TestTempDir(), "ready");
  s->bodies.setup = [&](const core::Ctx&, const std::string&) -> core::Status {
    process::Command cmd{testutil::HelperProgram("qm_child"), {"sleep", "60000", ready}};
    process::HideWindow(&cmd);
    auto child = testutil::StartProgram(cmd);
    if (!child) return core::Fail(child.error());
    // Registered before `childStarted` is set, so the stop below is sure to find the child.
    auto tracked = s->trackChild(child->Handle(), child->Pid());
    // Stopped only once it runs: Wine may leave a process it ends while still starting half alive,
    // with a console host that keeps the test's output open.
    for (int i = 0; i < 1000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
    childStarted = true;
    // Waits without the job's context: only the stop's own kill can end it.
    auto code = child->Wait();
    s->untrackChild(tracked);
    if (code) childExit = *code;
    // Reports success although the child was killed; the stop still makes the exit code 130.
    return {};
  };
  s->StartSetup("");
  for (int i = 0; i < 3000 && !childStarted; ++i) ::Sleep(10);
  ASSERT_TRUE(childStarted);
  s->StopSetup();
  const SetupState end = WaitEnded(*s);
  EXPECT_EQ(end.ExitCode, 130);
  EXPECT_EQ(treeKills.load(), 1);
  ASSERT_TRUE(childExit);
  // The sleeping child was ended from outside with exit code 1.
  EXPECT_EQ(*childExit, 1u);
}

}  // namespace
