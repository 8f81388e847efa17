#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/devenv/service.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadyFolder(const std::string& name, bool withScript) {
  const std::string dir = testutil::MakeTempSubdir(name);
  testutil::WriteTextFile(winpath::Join(dir, "Code.exe"), "MZ");
  if (withScript) testutil::WriteTextFile(winpath::Join(dir, "bin", "code.cmd"), "@exit /b 0\r\n");
  return dir;
}

TEST(VSCodeInstallerWait, Timelines) {
  const std::string ready = ReadyFolder("ready", true);
  const std::string half = ReadyFolder("half", false);
  struct Case {
    const char* what;
    // The installer runs during [runFrom, runTo) seconds; VS Code is found from readyAt on.
    int runFrom, runTo, readyAt;
    std::string expected;
    int cancelAt;  // -1: never
    int wantAt;    // seconds of the pass that ends the wait
    std::string wantResult, wantError, wantLog;
    int exitCode = -1;  // what the watch reads of the ended installer; -1: not known
  };
  const Case cases[] = {
      {"never seen, VS Code already there: the ready check at 10 s", 0, 0, 0, "", -1, 10, ready, "",
       "[VS Code] 未捕获到安装器进程，但检测到 VS Code 已安装：" + ready},
      {"never seen, nothing installed: give up at 45 s", 0, 0, 1 << 30, "", -1, 45, "",
       "未检测到 VS Code 安装器运行。请确认安全软件是否阻止了安装器启动，然后点击“重试”", ""},
      {"seen, gone at 20 s, ready: success 2 s after the pass that found it gone", 0, 20, 21, "", -1, 22, ready, "",
       "[VS Code] 安装器已退出，检测到安装完成：" + ready},
      {"seen, gone, wizard cancelled: failure 10 s after it was found gone", 3, 20, 1 << 30, "", -1, 30, "",
       "VS Code 安装器已退出，但未检测到可用的 VS Code。请确认是否取消了安装，或安全软件是否拦截了安装流程，然后点击“重试”", ""},
      {"seen again after a gap: the gone time starts anew", 0, 20, 1 << 30, "", -1, 36, "", "VS Code 安装器已退出", ""},
      {"runs for ever: the overall limit", 0, 1 << 30, 0, "", -1, 900, "",
       "等待 VS Code 安装完成超时。请确认安装向导已完成，或放行安全软件后点击“重试”", ""},
      {"a stop ends the wait with the context's error", 0, 1 << 30, 0, "", 7, 7, "", "context canceled", ""},
      {"only Code.exe in the found folder: the expected folder is taken, cleaned", 0, 0, 0, ready + "\\.\\", -1, 10,
       ready, "", ""},
      {"the expected folder without bin\\code.cmd is not ready", 0, 0, 1 << 30, half, -1, 45, "", "未检测到 VS Code 安装器运行", ""},
      // The installer ran and failed at once: the wait says that it ended, with its code, and what
      // to do, not that it never ran.
      {"seen, ended with a failure code: the code and what to do", 5, 6, 1 << 30, "", -1, 16, "",
       "VS Code 安装器已退出（退出码 1），未完成安装。请确认安全软件没有拦截安装器，然后点击“重试”；如仍失败，请手动运行下载目录中的 VSCodeSetup.exe 查看安装器的提示",
       "[VS Code] 安装器已退出，退出码 1。", 1},
      {"seen, the wizard cancelled: the code says so", 0, 20, 1 << 30, "", -1, 30, "",
       "VS Code 安装已取消（安装器退出码 2）。如需安装，请点击“重试”并在安装向导中完成安装", "", 2},
      {"seen, ended with 0, nothing installed", 0, 20, 1 << 30, "", -1, 30, "",
       "VS Code 安装器已退出（退出码 0），但未检测到可用的 VS Code", "", 0},
      {"seen, ended with a failure code, VS Code there after all: success", 0, 20, 21, "", -1, 22, ready, "",
       "[VS Code] 安装器已退出，检测到安装完成：" + ready, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto svc = devenv::NewService(nullptr, nullptr, "", nullptr, nullptr, [] { return std::string("C:\\L"); },
                                  [] { return std::string("C:\\H"); }, nullptr);
    const Clock::time_point t0{};
    Clock::time_point now = t0;
    const auto secs = [&] { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - t0).count()); };
    auto job = core::WithCancel(core::Context::Background());
    bool gap = std::string(c.what).find("gap") != std::string::npos;
    svc->steadyNow = [&] { return now; };
    // The step lines the page shows during the wait, each once in the order they came.
    std::vector<std::string> lines;
    svc->sleepFor = [&](const core::Ctx& ctx, std::chrono::milliseconds d) -> core::Status {
      const std::string line = svc->GetSetupState().ProgressText;
      if (!line.empty() && (lines.empty() || lines.back() != line)) lines.push_back(line);
      now += d;
      if (c.cancelAt >= 0 && secs() >= c.cancelAt) job.cancel();
      if (auto err = ctx->Err()) return core::Fail(*err);
      return {};
    };
    svc->watchVSCodeInstaller = [&] {
      return [&] {
        const int t = secs();
        devenv::VSCodeInstallerLook look;
        look.running = (gap && t >= 24 && t < 26) || (t >= c.runFrom && t < c.runTo);  // back for two passes
        if (!look.running && t >= c.runTo && c.exitCode >= 0) look.exitCode = static_cast<uint32_t>(c.exitCode);
        return look;
      };
    };
    svc->vscodeFolder = [&] { return secs() >= c.readyAt ? (c.expected.empty() ? ready : half) : std::string(); };
    core::Result<std::string> got = std::string();
    int endedAt = -1;
    std::string progress;
    const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx&) {
      got = svc->waitForVSCodeInstall(job.ctx, "VSCodeSetup.exe", c.expected);
      endedAt = secs();
      progress = svc->GetSetupState().ProgressText;
      return core::Status{};
    });
    EXPECT_EQ(endedAt, c.wantAt);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.wantResult);
      EXPECT_EQ(progress, "VSCodeSetup.exe 安装器已完成。");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::HasPrefix(got.error().text, c.wantError)) << got.error().text;
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(out.Logged(c.wantLog)) << out.log;
    }
    // Seen, the installer is said to run; gone, that its outcome is being checked.
    const bool seen = c.runTo > c.runFrom && c.runFrom < c.wantAt;
    const auto shown = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_EQ(shown("VS Code 安装器正在运行，请在安装向导中完成安装。"), seen);
    EXPECT_EQ(shown("VS Code 安装器已退出，正在检查安装结果。"), seen && c.runTo < c.wantAt);
    // Progress notes: the first in the first pass, then every 15 seconds.
    EXPECT_TRUE(out.Logged("[VS Code] 等待安装完成中（0 秒）。如果安装器被安全软件拦截，请选择允许后继续。"));
    if (c.wantAt > 15) {
      EXPECT_TRUE(out.Logged("等待安装完成中（15 秒）"));
    }
    if (c.wantAt > 30) {
      EXPECT_TRUE(out.Logged("等待安装完成中（30 秒）"));
    }
    EXPECT_FALSE(out.Logged("等待安装完成中（1 秒）"));
  }
}

// Whether anyone could change the file now: open it for writing, or replace it.
bool Changeable(const std::string& path) {
  HANDLE w = ::CreateFileW(core::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (w != INVALID_HANDLE_VALUE) {
    ::CloseHandle(w);
    return true;
  }
  return core::WriteFileAtomic(path, "MZ swapped").has_value();
}

// The installer goes to other processes over seconds (the pause, the second copy, Explorer): from
// the check until the wait has ended nobody may change or replace it, and one that was not
// verified, or changed since its download, is never handed over.
TEST(VSCodeInstallerHandOff, OnlyTheVerifiedInstallerAndHeldThroughout) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  server.SetManifestMode(fakes::ManifestMode::Off);
  fakes::PutSoftware(server, "VSCodeSetup.exe", "MZ setup");
  const std::string ready = ReadyFolder("handoff-ready", true);
  struct Case {
    const char* what;
    bool downloaded, changedAfter;
    std::string wantError;  // "" for success
  };
  const Case cases[] = {
      {"verified by its download", true, false, ""},
      {"never downloaded", false, false, "启动 VS Code 安装器失败：未经校验的下载文件，已拒绝运行"},
      {"changed after its download", true, true, "启动 VS Code 安装器失败：下载文件 SHA256 不匹配"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string installer = winpath::Join(testutil::MakeTempSubdir("handoff" + std::to_string(n++)), "VSCodeSetup.exe");
    auto svc = devenv::NewService(nullptr, nullptr, server.URL() + "/download/software/", nullptr, nullptr,
                                  [] { return std::string("C:\\L"); }, [] { return std::string("C:\\H"); }, nullptr);
    Clock::time_point now{};
    std::vector<bool> changeable;  // at the pause, at the launch
    bool launched = false;
    core::Result<std::string> got = std::string();
    const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx& ctx) -> core::Status {
      if (c.downloaded) {
        if (auto st = svc->DownloadFile(ctx, server.URL() + fakes::SoftwarePath("VSCodeSetup.exe"), installer); !st)
          return st;
      } else {
        testutil::WriteTextFile(installer, "MZ setup");
      }
      if (c.changedAfter) testutil::WriteTextFile(installer, "MZ changed");
      svc->steadyNow = [&] { return now; };
      svc->sleepFor = [&](const core::Ctx&, std::chrono::milliseconds d) -> core::Status {
        if (changeable.empty()) changeable.push_back(Changeable(installer));
        now += d;
        return {};
      };
      svc->launchVSCodeInstaller = [&](const std::string& path) -> core::Status {
        launched = true;
        changeable.push_back(Changeable(path));
        return {};
      };
      svc->watchVSCodeInstaller = [] { return [] { return devenv::VSCodeInstallerLook{}; }; };
      svc->vscodeFolder = [&] { return ready; };
      got = svc->runVSCodeUserVisibleInstaller(ctx, installer, "");
      return {};
    });
    ASSERT_EQ(out.error, "");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::HasPrefix(got.error().text, c.wantError)) << got.error().text;
      EXPECT_FALSE(launched);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, ready);
    EXPECT_TRUE(launched);
    EXPECT_EQ(changeable, (std::vector<bool>{false, false})) << "held during the pause and the hand-off";
    EXPECT_TRUE(Changeable(installer)) << "released when the wait has ended";
  }
}

TEST(VSCodeInstallerWait, TasklistImages) {
  const std::string out =
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n\r\n"
      "\"VSCodeSetup.TMP\",\"4120\",\"Console\",\"1\",\"10,240 K\"\r\n"
      "\"CodeSetup-stable-x64.exe\",\"4121\",\"Console\",\"1\",\"1 K\"\r\n"
      "  \"Code.exe\",\"4122\",\"Console\",\"1\",\"1 K\"\r\n";
  EXPECT_EQ(devenv::TasklistImageNames(out),
            (std::vector<std::string>{"system idle process", "vscodesetup.tmp", "codesetup-stable-x64.exe", "code.exe"}));
  for (const char* yes : {"vscodesetup.exe", "vscodesetup.tmp", "codesetup-stable-x64.exe", "codesetup"})
    EXPECT_TRUE(devenv::IsVSCodeInstallerImage(yes)) << yes;
  for (const char* no : {"code.exe", "vscodesetup.exe.bak", "mycodesetup.exe", ""})
    EXPECT_FALSE(devenv::IsVSCodeInstallerImage(no)) << no;
}

// The real process list and a real installer process that is no child of the watch's: it is held
// from the first look that finds it, so its exit code is read after it has ended between two
// looks; a list that cannot be read counts as a running installer. The installer is a copy of a
// sleeping helper under a name of its own, so that tests running beside this one never see it.
TEST(VSCodeInstallerWatch, HoldsTheInstallerAndReadsItsExitCode) {
  const std::string dir = testutil::MakeTempSubdir("vscode-setup");
  const std::string name = "CodeSetup-watch-" + std::to_string(::GetCurrentProcessId()) + ".exe";
  const std::string setup = winpath::Join(dir, name);
  ASSERT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_child")).c_str(), core::Widen(setup).c_str(), FALSE));
  std::vector<std::string> seenImages;
  const auto ours = [&](std::string_view image) {
    seenImages.emplace_back(image);
    return image == core::ToLowerASCII(name);
  };
  // The service's own listing: tasklist, or the system's snapshot where tasklist lists nothing.
  devenv::VSCodeInstallerWatch look = devenv::NewVSCodeInstallerWatch(devenv::ListProcessesWithTasklist, ours);
  EXPECT_FALSE(look().running) << "nothing started yet";

  const std::string ready = winpath::Join(dir, "setup.ready");
  auto child = testutil::StartProgram(process::Command{setup, {"sleep", "60000", ready}});
  ASSERT_TRUE(child) << child.error().text;
  for (int i = 0; i < 1000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
  const devenv::VSCodeInstallerLook running = look();
  EXPECT_TRUE(running.running);
  EXPECT_FALSE(running.exitCode);
  EXPECT_FALSE(seenImages.empty());
  for (const std::string& image : seenImages) EXPECT_EQ(image, core::ToLowerASCII(image)) << "matched lower-cased";

  child->Kill(7);
  ASSERT_EQ(::WaitForSingleObject(child->Handle(), 10000), WAIT_OBJECT_0);
  const devenv::VSCodeInstallerLook ended = look();
  EXPECT_FALSE(ended.running);
  ASSERT_TRUE(ended.exitCode);
  EXPECT_EQ(*ended.exitCode, 7u);
  EXPECT_EQ(*look().exitCode, 7u) << "kept for the later looks";

  devenv::VSCodeInstallerWatch unreadable = devenv::NewVSCodeInstallerWatch([] { return std::optional<std::vector<process::ProcessEntry>>(); });
  EXPECT_TRUE(unreadable().running);
}

TEST(VSCodeInstallerWait, TasklistIds) {
  const std::string out =
      "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
      "\"VSCodeSetup.TMP\",\"4120\",\"Console\",\"1\",\"10,240 K\"\r\n"
      "\"odd\",\"12x\",\"Console\"\r\n"
      "\"alone\"\r\n";
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const process::ProcessEntry& p : devenv::TasklistProcesses(out)) got.emplace_back(p.image, p.pid);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{
                     {"system idle process", 0}, {"vscodesetup.tmp", 4120}, {"odd", 0}, {"alone", 0}}));
}

// The real process list: a VS Code window the user had open before the installer was launched
// stays; the one that started afterwards is ended. The windows are copies of a sleeping helper
// under a name of their own, so that tests running beside this one never see a Code.exe of it.
TEST(CloseVSCodeStartedBySetup, EndsOnlyWhatStartedAfterTheLaunch) {
  const std::string dir = testutil::MakeTempSubdir("vscode-windows");
  const std::string window = winpath::Join(dir, "qm_vscode_window.exe");
  ASSERT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_child")).c_str(), core::Widen(window).c_str(), FALSE));
  const auto start = [&](const std::string& name) {
    const std::string ready = winpath::Join(dir, name + ".ready");
    auto child = testutil::StartProgram(process::Command{window, {"sleep", "60000", ready}});
    // Ended only once it runs: Wine may leave a process it ends while still starting half alive.
    for (int i = 0; i < 1000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
    return child;
  };
  auto before = start("user");
  ASSERT_TRUE(before);
  auto svc = devenv::NewService(nullptr, nullptr, "", nullptr, nullptr, [] { return std::string("C:\\L"); },
                                [] { return std::string("C:\\H"); }, nullptr);
  std::vector<std::string> asked;
  svc->listProcesses = [&](std::string_view image) {
    asked.emplace_back(image);
    return process::ListProcesses("qm_vscode_window.exe");
  };
  std::optional<process::Child> after;
  const auto out = testutil::RunAsJob(*svc, [&](const core::Ctx&) {
    svc->closeVSCodeStartedBySetup();  // nothing launched yet: nothing ended
    svc->vscodeInstallerLaunchedAt = process::SystemTimeNow();
    ::Sleep(50);
    auto c = start("installer");
    if (!c) return core::Status(core::Fail(c.error()));
    after = std::move(*c);
    svc->closeVSCodeStartedBySetup();
    return core::Status{};
  });
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(asked, (std::vector<std::string>{"Code.exe"}));
  EXPECT_TRUE(out.Logged("[VS Code] 未发现安装器自动启动的 Code.exe，或关闭时已退出。"));
  EXPECT_TRUE(out.Logged("[VS Code] 已关闭安装器自动启动的 Code.exe。"));
  ASSERT_TRUE(after);
  EXPECT_EQ(::WaitForSingleObject(after->Handle(), 10000), WAIT_OBJECT_0) << "the installer's window is ended";
  EXPECT_EQ(::WaitForSingleObject(before->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the user's window stays";
  before->Kill();
  before->Wait();
}

}  // namespace
