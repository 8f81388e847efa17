#include "internal/uninstall/progress.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

TEST(UninstallProgress, OnlyTheNewestTextIsShown) {
  uninstall::LatestText slot;
  EXPECT_FALSE(slot.Take());
  for (const char* t : {"a", "b", "c"}) slot.Put(t);
  EXPECT_EQ(slot.Take().value_or(""), "c");
  EXPECT_FALSE(slot.Take());
}

// Headless (no desktop for the window) the work still runs and its result comes back.
TEST(UninstallProgress, TheWorkRunsAndItsResultComesBack) {
  int runs = 0;
  EXPECT_TRUE(uninstall::showUninstallProgress([&](const uninstall::ProgressFunc& progress) {
    progress("正在读取卸载计划…");
    ++runs;
    return core::Status();
  }));
  auto failed = uninstall::showUninstallProgress([](const uninstall::ProgressFunc&) -> core::Status {
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "boom");
  EXPECT_EQ(runs, 1);
}

TEST(UninstallProgress, WaitsOnOtherProcesses) {
  // An ended process passes both checks at once.
  process::Command quick{testutil::HelperProgram("qm_child"), {"exit", "0"}};
  auto ended = testutil::StartProgram(quick);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->Wait());
  const uint32_t endedPid = ended->Pid();
  ended = process::Child();  // its handle closed: nothing keeps the process object
  EXPECT_TRUE(uninstall::waitForProcess(endedPid, std::chrono::seconds(5)));
  EXPECT_TRUE(uninstall::verifyParentExecutable(endedPid, "C:\\other.exe"));

  const std::string exe = testutil::HelperProgram("qm_child");
  auto running = testutil::StartProgram(process::Command{exe, {"sleep", "20000"}});
  ASSERT_TRUE(running);
  EXPECT_TRUE(uninstall::verifyParentExecutable(running->Pid(), core::ToUpperASCII(exe)));
  auto other = uninstall::verifyParentExecutable(running->Pid(), winpath::Join(winpath::Dir(exe), "Quillmere.exe"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "卸载来源程序不匹配");
  auto late = uninstall::waitForProcess(running->Pid(), std::chrono::milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "等待 Quillmere 退出超时");
  running->Kill();
  EXPECT_TRUE(uninstall::waitForProcess(running->Pid(), std::chrono::seconds(10)));
}

TEST(UninstallProgress, VendorUninstallerOutcomes) {
  const std::string exe = testutil::HelperProgram("qm_child");
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
    std::string error;
  } cases[] = {
      {{"exit", "0"}, std::chrono::seconds(30), ""},
      {{"exit", "3"}, std::chrono::seconds(30), "原厂卸载程序失败：exit status 3"},
      {{"out", " partly removed ", "; reboot", "2"}, std::chrono::seconds(30),
       "原厂卸载程序失败：exit status 2: partly removed ; reboot"},
      // The limit leaves the child time to finish starting: under Wine, a hidden console program
      // ended while its console is still being set up leaves that console's host process behind,
      // holding the test's output open long after the test has ended.
      {{"sleep", "30000"}, std::chrono::seconds(3), "原厂卸载程序失败：context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    const auto st = uninstall::runDetachedAndWait(c.limit, exe, c.args);
    EXPECT_EQ(st ? "" : st.error().text, c.error);
  }
}

}  // namespace
