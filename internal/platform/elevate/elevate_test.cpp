#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/elevate/elevate.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

TEST(Elevate, QuotingCases) {
  EXPECT_EQ(elevate::quoteWindowsArgs({"add", "HKCU\\Environment", "/d", "C:\\Tools\\bin;%PATH%"}),
            "add HKCU\\Environment /d C:\\Tools\\bin;%PATH%");
  EXPECT_EQ(elevate::quoteWindowsArg("C:\\Program Files\\X\\"), "\"C:\\Program Files\\X\\\\\"");
  EXPECT_EQ(elevate::quoteWindowsArg("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(elevate::quoteWindowsArg(""), "\"\"");
}

// Under Wine the "runas" verb starts the program without a prompt, so the real call runs here.
TEST(Elevate, ExitCodesBecomeResults) {
  const auto bg = core::Context::Background();
  const std::string child = testutil::HelperProgram("qm_child");
  EXPECT_TRUE(elevate::RunAndWait(bg, child, {"exit", "0"}));
  auto two = elevate::RunAndWait(bg, child, {"exit", "2"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "elevated process exited with code 2");
  auto crash = elevate::RunAndWait(bg, child, {"exit", "-1073741819"});
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().Text(), "elevated process exited with code 3221225477");
}

TEST(Elevate, ContextEndLeavesTheProgramRunning) {
  const std::string copy = winpath::Join(testutil::MakeTempSubdir("elev"), "qm_elevated_sleeper.exe");
  ASSERT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_child")).c_str(), core::Widen(copy).c_str(), FALSE));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(500));
  auto r = elevate::RunAndWait(ctx, copy, {"sleep", "20000"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded()));
  EXPECT_TRUE(process::IsExecutableRunning("qm_elevated_sleeper.exe"));
  // Clean up the program the call deliberately left running.
  process::OutputHidden("taskkill", {"/F", "/IM", "qm_elevated_sleeper.exe"}).map([](auto&&) { return 0; });
}

TEST(Elevate, BadStartsFailAtOnce) {
  const auto bg = core::Context::Background();
  auto nul = elevate::RunAndWait(bg, std::string("C:\\a\0b.exe", 10), {});
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().Is(core::Win32Error(ERROR_INVALID_PARAMETER)));
  auto nulArg = elevate::RunAndWait(bg, testutil::HelperProgram("qm_child"), {std::string("x\0y", 3)});
  EXPECT_FALSE(nulArg);
  auto missing = elevate::RunAndWait(bg, winpath::Join(testutil::TestTempDir(), "missing.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().osKind, core::OsCodeKind::None);
}

}  // namespace
