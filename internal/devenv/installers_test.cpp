/*
 * Runs the install, check and extension steps inside real environment jobs and compares their
 * errors, log lines and progress texts. Helper programs stand in for the command-line tools, a
 * local server for the download source, and FakeProfile or single lambdas for the VS Code
 * operations. Each test builds a service, replaces the hooks it needs and then starts the job, so
 * the hooks are in place before the job reads them. Errors are mostly copied out of the job body
 * as text and compared after the job has ended.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

// The two folder callbacks return fixed paths that need not exist. Null arguments are enough here
// because the tests using this helper replace the hooks they depend on.
std::shared_ptr<devenv::Service> NewSvc() {
  return devenv::NewService(nullptr, nullptr, "", nullptr, nullptr, [] { return std::string("C:\\L"); },
                            [] { return std::string("C:\\H"); }, nullptr);
}

// Copies of the multi-call fake under the names the checks run.
std::string FakeTools(const std::vector<std::string>& names) {
  // A fresh folder for each call, so only the requested names are found there when it is put on
  // PATH.
  const std::string dir = testutil::MakeTempSubdir("tools");
  for (const auto& n : names)
    EXPECT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_fake_tool")).c_str(),
                            core::Widen(winpath::Join(dir, n)).c_str(), FALSE));
  return dir;
}

// Swaps the PATH of the whole test process for the life of the object. The member initialiser
// reads the old value before the constructor body overwrites it. Nested objects undo themselves in
// reverse order, so the inner one restores the outer one's value and the outer one the original.
struct ProcessPath {
  std::string saved = core::Getenv("PATH");
  explicit ProcessPath(const std::string& value) { ::SetEnvironmentVariableW(L"PATH", core::Widen(value).c_str()); }
  ~ProcessPath() { ::SetEnvironmentVariableW(L"PATH", core::Widen(saved).c_str()); }
};

// Drives verifyCommand and verifyJLinkCommand with copies of one fake program. The failing checks
// are recorded by name and the body still returns success, so one failure does not keep the later
// checks from running.
TEST(VerifyCommands, OutputStreamsExitCodesAndTheJLinkBanner) {
  const std::string dir = FakeTools({"make.exe", "openocd.exe", "quiet.exe", "JLink.exe"});
  auto svc = NewSvc();
  // The fake folder goes in front, so its JLink.exe is found even on a machine with a real J-Link
  // on PATH.
  ProcessPath path(dir + ";" + core::Getenv("PATH"));
  std::map<std::string, std::string> errors;
  const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) {
    const auto text = [](const core::Status& st) { return st ? std::string() : st.error().text; };
    errors["make"] = text(svc->verifyCommand(ctx, "Make", winpath::Join(dir, "make.exe"), "--version"));
    errors["openocd"] = text(svc->verifyCommand(ctx, "OpenOCD", winpath::Join(dir, "openocd.exe"), "--version"));
    errors["quiet"] = text(svc->verifyCommand(ctx, "Quiet", winpath::Join(dir, "quiet.exe"), "--version"));
    errors["jlink"] = text(svc->verifyJLinkCommand(ctx));
    return core::Status{};
  });
  EXPECT_EQ(errors["make"], "");
  EXPECT_TRUE(out.Logged("[验证] Make：GNU Make 4.4.1\n")) << out.log;
  EXPECT_EQ(errors["openocd"], "");
  EXPECT_TRUE(out.Logged("[验证] OpenOCD：Open On-Chip Debugger 0.12.0 (2023-01-14-23:37)\n")) << "standard error counts";
  // A silent failure: the exit code is all there is to report, and the error carries it.
  EXPECT_EQ(errors["quiet"], "exit status 100");
  EXPECT_FALSE(out.Logged("[验证] Quiet")) << "no output, no line";
  EXPECT_EQ(errors["jlink"], "") << "the Commander banner passes whatever the exit code";
  EXPECT_TRUE(out.Logged("[verify] J-Link: SEGGER J-Link Commander V7.94e (Compiled Jan 15 2024 15:19:01)"));

  // Replaces PATH completely, so neither the fake nor an installed J-Link can be found and the
  // lookup must fail before any program starts.
  ProcessPath none(testutil::MakeTempSubdir("empty"));
  std::string noJLink;
  testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) {
    auto st = svc->verifyJLinkCommand(ctx);
    noJLink = st ? "" : st.error().text;
    return core::Status{};
  });
  EXPECT_NE(noJLink, "") << "JLink.exe is looked for on PATH only";
}

// Every check has its limits: one that never ends fails after its time (the run logs a warning and
// goes on), a flood of output is kept only up to its cap, and its line in the log is cut.
TEST(VerifyCommands, AHangingOrFloodingCheckIsBounded) {
  auto svc = NewSvc();
  // Short, so that the two endless children cost about one second each.
  svc->verifyLimit = std::chrono::seconds(1);
  const std::string child = testutil::HelperProgram("qm_child");
  std::string hang, endless, flood;
  size_t kept = 0;
  const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) {
    // The test's own guard: a check without its limit would end only here, with another text.
    auto guard = core::WithTimeout(ctx, std::chrono::seconds(60));
    const auto text = [](const core::Status& st) { return st ? std::string() : st.error().text; };
    // The first child is silent and the second writes without end. Both must be cut off by time,
    // which shows that steady output does not extend the limit.
    hang = text(svc->runVerifyCommand(process::Command{child, {"sleep", "600000"}}, guard.ctx).status);
    endless = text(svc->runVerifyCommand(process::Command{child, {"flood", "-1"}}, guard.ctx).status);
    // Raised so that time does not cut these runs short and only the output cap is measured. It
    // stays below the guard's 60 seconds.
    svc->verifyLimit = std::chrono::seconds(50);  // the floods end by themselves
    auto run = svc->runVerifyCommand(process::Command{child, {"flood"}}, guard.ctx);  // 4 MiB on one line
    // The size is taken from the direct run, because verifyCommand returns only a status and logs
    // only a first line.
    kept = run.output.size();
    flood = text(svc->verifyCommand(guard.ctx, "Flood", child, "flood"));
    guard.cancel();
    return core::Status{};
  });
  EXPECT_EQ(out.error, "");
  // The text names the program by its base name and gives the limit in seconds. The guard's own
  // expiry would not be reworded like this.
  EXPECT_EQ(hang, "qm_child.exe 在 1 秒内没有结束");
  EXPECT_EQ(endless, "qm_child.exe 在 1 秒内没有结束");
  EXPECT_EQ(flood, "");
  // Equality rather than an upper bound: the flood is larger than the cap, so a smaller size would
  // mean that output was lost.
  EXPECT_EQ(kept, devenv::kMaxSetupCommandOutputBytes);
  EXPECT_TRUE(out.Logged("[验证] Flood：xxx")) << out.log.substr(0, 300);
  // The flood is one single line, so cutting at the first newline does not shorten it; the log's
  // own cap has to. The 16 bytes leave a little room beyond that cap.
  for (const auto& line : *out.state.Logs) EXPECT_LE(line.size(), devenv::kMaxSetupLogLineBytes + 16);
}

// Follows one child from start to stop: wait until it is tracked, open a handle to it, wait until
// it reports ready, stop the job, then see that both the process and its registration are gone.
TEST(RunSetupCommand, AStopEndsTheTrackedChild) {
  auto svc = NewSvc();
  // With the tree kill doing nothing, the test can pass only if the stop reaches the child through
  // the tracked handle.
  svc->killProcessTree = [](uint32_t) {};  // the stop's own handle kill has to do it
  std::atomic<bool> tracked{false};
  HANDLE child = nullptr;
  const std::string ready = winpath::Join(testutil::TestTempDir(), "ready");
  // Replaces the whole setup with one long command. Its status becomes the job's result, so an
  // ended child ends the job as well.
  svc->bodies.setup = [&](const core::Ctx& ctx, const std::string&) {
    auto run =
        svc->runSetupCommand(process::Command{testutil::HelperProgram("qm_child"), {"sleep", "120000", ready}}, ctx);
    return run.status;
  };
  svc->StartSetup("");
  // Polls for at least 30 seconds, 3000 rounds of 10 ms, since the job starts the child on its own
  // time.
  for (int i = 0; i < 3000 && !tracked; ++i) {
    {
      // The job changes cmd while this loop runs, so it is read under the service's lock. The
      // inner scope releases the lock before the sleep; holding it would block the job from
      // registering the child.
      std::lock_guard lock(svc->mu);
      tracked = svc->cmd != nullptr;
    }
    if (tracked) {
      // The child the job started (the only one of that name this test starts).
      for (const auto& p : process::ListProcesses("qm_child.exe"))
        if (!child) child = ::OpenProcess(SYNCHRONIZE, FALSE, p.pid);
    }
    ::Sleep(10);
  }
  ASSERT_TRUE(tracked) << "the running command is the job's tracked child";
  // Stopped only once it runs: Wine may leave a process it ends while still starting half alive.
  for (int i = 0; i < 6000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
  // The child would sleep two minutes; the stop ends it within a fraction of that, however long
  // a busy machine took to start it.
  const auto stopped = std::chrono::steady_clock::now();
  svc->StopSetup();
  const auto end = testutil::WaitJobEnded(*svc);
  // 130 is the exit code the job reports for a run that was stopped.
  EXPECT_EQ(end.ExitCode, 130);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
  ASSERT_NE(child, nullptr);
  // A process handle is signalled when its process ends, so this checks the child itself and not
  // just the job's bookkeeping.
  EXPECT_EQ(::WaitForSingleObject(child, 60000), WAIT_OBJECT_0) << "the child has ended";
  ::CloseHandle(child);
  // Locked as above; a null cmd shows that the child was untracked on the stopped path too.
  std::lock_guard lock(svc->mu);
  EXPECT_EQ(svc->cmd, nullptr);
}

// The profile service stand-in of the extension steps.
struct FakeProfile {
  std::map<std::string, std::string> installed;  // id -> folder
  vscode::CLIOutput installAnswer;
  // Whether an install run leaves a folder behind. It is independent of the answer, so a test can
  // pair a success message with an empty disk.
  bool installCreates = true;
  int installRuns = 0, cleaned = 0;
  // An empty ownVersion stands for an extension that is not installed; carried is the version the
  // application would install.
  std::string ownVersion, carried = "1.4.0";

  // The lambdas keep a pointer to this object, so it must outlive the service's use of them. Hooks
  // not set here, such as ProfileHealth and RunUninstallExtension, are supplied by the test that
  // needs them.
  void Wire(devenv::Service& s) {
    auto& o = s.vscodeOps;
    o.InstalledExtensionPath = [this](const std::string& id) {
      auto it = installed.find(id);
      return it == installed.end() ? std::string() : it->second;
    };
    o.InstalledExtensionVersion = [this](const std::string&) { return ownVersion; };
    o.QuillmereExtensionIsInstalledAndCurrent = [this](const std::string& v) { return !v.empty() && v == carried; };
    o.QuillmereExtensionVersion = [this] { return carried; };
    o.ExtensionInstallTarget = [](const core::Ctx&, const vscode::vscodeExtensionSpec& spec) {
      return core::Result<std::string>(spec.ID);
    };
    o.RunInstallExtensionCommon = [this](const core::Ctx&, const std::string&, const vscode::vscodeExtensionSpec& spec,
                                         const std::string&) {
      ++installRuns;
      // Recorded before the answer is returned and whatever that answer says, so the later disk
      // check sees the folder even when the run reported an error.
      if (installCreates) installed[spec.ID] = "C:\\H\\.vscode\\extensions\\" + spec.ID + "-1.0.0";
      return installAnswer;
    };
    o.CleanupTemporaryExtensionDirs = [this] { return cleaned; };
  }
};

// One row for each way an install can end, plus a final run with a missing command. The rows
// differ in the command's output, its error and whether a folder appears, which together decide
// the result.
TEST(InstallVSCodeExtension, ClassifiesTheCommandLinesAnswer) {
  // The file only has to exist to pass the precondition; the fake answers in its place and it is
  // never started.
  const std::string code = winpath::Join(testutil::MakeTempSubdir("vscode"), "code.cmd");
  testutil::WriteTextFile(code, "@exit /b 0\r\n");
  const core::Error exit1 = core::NewError("exit status 1");
  struct Case {
    const char* what;
    std::string id;
    vscode::CLIOutput answer;
    bool creates;
    int cleaned;
    std::string ownVersion;
    std::string wantError;  // prefix; "" for success
    std::vector<std::string> wantLogs;
    int wantRuns;
    // Empty means not compared, just as an empty wantLogs leaves the log unchecked.
    std::string wantProgress;
  };
  // Two rows work as a pair: "is already installed" with exit status 1 passes because the folder
  // exists, while "was successfully installed" without an error fails because it does not. In the
  // last two rows 1.4.0 equals the carried version and gives no run, and 1.3.0 gives one.
  const Case cases[] = {
      {"installed", "ms-vscode.cpptools", {"Extension 'ms-vscode.cpptools' v1.0.0 was successfully installed.", {}}, true, 0,
       "", "", {"[VS Code] 安装插件到 VS Code 通用扩展目录：ms-vscode.cpptools"}, 1,
       "已安装 VS Code 插件：C/C++ (ms-vscode.cpptools)"},
      {"profile data write denied", "ms-vscode.cpptools",
       {"Error: EPERM: operation not permitted, open 'vscode-userdata:/c:/Users/u/AppData/Roaming/Code/User/x'", exit1},
       false, 0, "", "无法写入 VS Code Profile \"Quillmere\"。", {}, 1, ""},
      {"extraction denied: temporary folders removed", "marus25.cortex-debug",
       {"Failed Installing Extensions: EPERM: operation not permitted, rename 'C:\\Users\\u\\.vscode\\extensions\\.x'", exit1},
       false, 2, "", "Cortex-Debug 安装失败：安全软件或系统权限阻止 VS Code 解压插件。",
       {"[VS Code] 插件解压被系统权限或安全软件拦截", "[VS Code] 已清理 2 个临时扩展目录。"}, 1,
       "VS Code 插件解压被拦截。请放行后点击“重试”：Cortex-Debug"},
      {"in use: restart first", "anthropic.claude-code",
       {"Please restart VS Code before reinstalling Claude Code.", exit1}, false, 0, "",
       "Claude Code 正在被 VS Code 使用。请关闭全部 VS Code 窗口",
       {"[VS Code] Claude Code 正在被 VS Code 使用；重启 VS Code 后再执行一次安装/修复即可更新。"}, 1,
       "Claude Code 等待重启 VS Code"},
      {"an error together with 'is already installed': checked on disk", "ms-vscode.cpptools",
       {"Extension 'ms-vscode.cpptools' is already installed.", exit1}, true, 0, "", "",
       {"Extension 'ms-vscode.cpptools' is already installed.", "[VS Code] 插件已安装，忽略 VS Code CLI warning。"}, 1,
       "已安装 VS Code 插件：C/C++ (ms-vscode.cpptools)"},
      {"reported installed but no folder", "mcu-debug.rtos-views",
       {"Extension 'mcu-debug.rtos-views' v0.0.9 was successfully installed.", {}}, false, 0, "",
       "RTOS Views 安装后校验失败：未找到 VS Code 插件目录。", {}, 1, ""},
      {"any other failure unchanged", "mcu-debug.rtos-views", {"boom", exit1}, false, 0, "", "exit status 1", {"boom"}, 1,
       ""},
      {"own extension current: no command-line run", "quillmere.quillmere-vscode", {}, false, 0, "1.4.0", "",
       {"[VS Code] Quillmere extension 1.4.0 is already current; skipping reinstall."}, 0,
       "Quillmere VS Code extension is already installed"},
      {"own extension outdated: updated", "quillmere.quillmere-vscode",
       {"Extension 'quillmere.quillmere-vscode' v1.4.0 was successfully installed.", {}}, true, 0, "1.3.0", "",
       {"[VS Code] updating Quillmere extension from 1.3.0 to 1.4.0."}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New service and fake for each row, so run counts, folders and progress do not carry over.
    auto svc = NewSvc();
    FakeProfile fake;
    fake.installAnswer = c.answer;
    fake.installCreates = c.creates;
    fake.cleaned = c.cleaned;
    fake.ownVersion = c.ownVersion;
    fake.Wire(*svc);
    std::string progress;
    const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) {
      auto st = svc->installVSCodeExtension(ctx, code, c.id);
      // Read inside the job body, right after the step, before the end of the job can set a
      // progress text of its own.
      progress = svc->GetSetupState().ProgressText;
      return st;
    });
    if (c.wantError.empty()) {
      EXPECT_EQ(out.error, "");
    }
    else EXPECT_TRUE(core::HasPrefix(out.error, c.wantError)) << out.error;
    for (const auto& line : c.wantLogs) EXPECT_TRUE(out.Logged(line)) << line << "\n" << out.log;
    EXPECT_EQ(fake.installRuns, c.wantRuns);
    if (!c.wantProgress.empty()) {
      EXPECT_EQ(progress, c.wantProgress);
    }
  }

  auto svc = NewSvc();
  FakeProfile fake;
  fake.Wire(*svc);
  const auto missing = testutil::RunAsJob(
      *svc, [&](const core::Ctx& ctx) { return svc->installVSCodeExtension(ctx, "C:\\none\\code.cmd", "ms-vscode.cpptools"); });
  EXPECT_EQ(missing.error, "未找到 VS Code 命令：C:\\none\\code.cmd");
  // The path check comes first, so the command must not have been tried.
  EXPECT_EQ(fake.installRuns, 0);
}

// Walks verifyVSCodeProfileExtensions through its failures in the order it tests them, then checks
// that removing from an absent profile succeeds.
TEST(VSCodeProfileSteps, VerificationOrderAndRemovalOfAMissingProfile) {
  auto svc = NewSvc();
  FakeProfile fake;
  fake.installed = {{"ms-vscode.cpptools", "x"}, {"marus25.cortex-debug", "y"}};
  fake.Wire(*svc);
  devenv::ProfileHealthAnswer health{true, {"marus25.cortex-debug"}};
  // Captures health by reference, so the assignments further down change what the service is told
  // without wiring the hook again.
  svc->vscodeOps.ProfileHealth = [&](const std::string&, const std::vector<std::string>&) { return health; };
  const auto err = [&](const std::vector<std::string>& ids) {
    auto st = svc->verifyVSCodeProfileExtensions(ids);
    return st ? std::string() : st.error().text;
  };
  // Passes although health lists a disabled extension, because an empty list asks nothing.
  EXPECT_EQ(err({}), "");
  // Two of the four are not on disk and are named in the order asked. Cortex-Debug is on disk but
  // disabled, and it must not show up in this message.
  EXPECT_EQ(err({"ms-vscode.cpptools", "mcu-debug.rtos-views", "marus25.cortex-debug", "anthropic.claude-code"}),
            "VS Code 插件安装后校验失败：未找到 RTOS Views、Claude Code。请关闭 VS Code 后重试")
      << "missing on disk is reported before what is not enabled";
  EXPECT_EQ(err({"ms-vscode.cpptools", "marus25.cortex-debug"}), "VS Code Profile 配置后校验失败：以下插件未启用：Cortex-Debug");
  // The profile is now absent while the extension is still on disk, so this failure comes from the
  // health answer alone.
  health = {false, {}};
  EXPECT_EQ(err({"ms-vscode.cpptools"}), "VS Code Profile 配置后校验失败：未找到 Quillmere Profile");
  health = {true, {}};
  EXPECT_EQ(err({"ms-vscode.cpptools"}), "");

  const std::string code = winpath::Join(testutil::MakeTempSubdir("vscode"), "code.cmd");
  testutil::WriteTextFile(code, "@exit /b 0\r\n");
  // An error whose text says the profile is missing, which is what the removal step has to turn
  // into success.
  svc->vscodeOps.RunUninstallExtension = [](const core::Ctx&, const std::string&, const std::string&, const std::string&) {
    return vscode::CLIOutput{"Profile 'Quillmere' not found", core::NewError("exit status 1")};
  };
  const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) {
    return svc->uninstallVSCodeExtensionWithProfile(ctx, code, "Quillmere", "github.copilot");
  });
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.Logged("[VS Code] Profile 不存在，跳过插件移除：Quillmere"));
}

// Downloads a file from the local server, runs it through runInstaller, then offers a file that
// was merely written to disk. The elevated start is replaced by a recorder, so no prompt appears
// and nothing is executed.
TEST(RunInstaller, OnlyAVerifiedDownloadRunsElevatedWithItsArgumentsSplit) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  fakes::PutSoftware(server, "JLink_Windows.exe", "MZ installer bytes");
  auto svc = devenv::NewService(nullptr, nullptr, server.URL() + "/download/software/", nullptr, nullptr,
                                [] { return core::Getenv("LOCALAPPDATA"); }, nullptr, nullptr);
  std::vector<std::string> args;
  int runs = 0;
  // Counts the launches and keeps the last argument list; the count later shows that the refused
  // file never got this far.
  svc->runElevated = [&](const core::Ctx&, const std::string&, const std::vector<std::string>& a) {
    ++runs;
    args = a;
    return core::Status{};
  };
  const std::string target = winpath::Join(testutil::MakeTempSubdir("dl"), "JLink_Windows.exe");
  std::string progress;
  const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) -> core::Status {
    // Comes first for a reason: it is the download that makes the file acceptable to runInstaller.
    if (auto st = svc->DownloadFile(ctx, server.URL() + fakes::SoftwarePath("JLink_Windows.exe"), target); !st) return st;
    auto st = svc->runInstaller(ctx, target, "/S /D=C:\\Program Files\\SEGGER\\JLink");
    progress = svc->GetSetupState().ProgressText;
    return st;
  });
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(out.Logged("[安装] 运行安装器：JLink_Windows.exe"));
  EXPECT_EQ(progress, "JLink_Windows.exe 安装器已完成。");
  // The /D= path is not quoted and contains a blank, yet it must arrive as one argument; splitting
  // at each blank would yield three.
  EXPECT_EQ(args, (std::vector<std::string>{"/S", "/D=C:\\Program Files\\SEGGER\\JLink"}));

  // A file the download did not deliver is never run.
  const std::string other = winpath::Join(testutil::MakeTempSubdir("other"), "JLink_Windows.exe");
  // Same file name in another folder and with other bytes, so a matching name alone does not let
  // it through.
  testutil::WriteTextFile(other, "MZ something else");
  const auto refused = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) { return svc->runInstaller(ctx, other, "/S"); });
  EXPECT_TRUE(core::HasPrefix(refused.error, "未经校验的下载文件，已拒绝运行：")) << refused.error;
  // Still the one launch from the first half.
  EXPECT_EQ(runs, 1);
}

}  // namespace
