#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/elevate/elevate.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

// A start that fails is answered by the shell with an error box of its own wherever windows can
// be shown (under Wine too, on a virtual display), and the call returns only once the box is
// closed. This closes every dialog box of this process while it lives, as a user would, and counts
// them: a call that shows none is not waited on, and none shows one that is not the shell's.
class ShellBoxCloser {
 public:
  ShellBoxCloser() : watcher_([this] {
                       while (!done_) {
                         ::EnumWindows(CloseDialog, reinterpret_cast<LPARAM>(this));
                         ::Sleep(20);
                       }
                     }) {}
  ~ShellBoxCloser() {
    done_ = true;
    watcher_.join();
  }
  size_t Closed() {
    std::lock_guard lock(mu_);
    return closed_.size();
  }

 private:
  static BOOL CALLBACK CloseDialog(HWND w, LPARAM self) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    wchar_t cls[16] = {};
    ::GetClassNameW(w, cls, 16);
    if (pid != ::GetCurrentProcessId() || std::wstring(cls) != L"#32770") return TRUE;
    auto* closer = reinterpret_cast<ShellBoxCloser*>(self);
    {
      std::lock_guard lock(closer->mu_);
      closer->closed_.insert(w);
    }
    ::PostMessageW(w, WM_COMMAND, IDOK, 0);
    return TRUE;
  }

  std::mutex mu_;
  std::set<HWND> closed_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

// Whether this process can show a window at all (under Wine: whether it has a display).
bool CanShowWindows() {
  HWND w = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (w == nullptr) return false;
  ::DestroyWindow(w);
  return true;
}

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
  // A program that is not there: the shell tells the user in its own box, which is closed as it
  // comes, and the call then reports the system's error.
  ShellBoxCloser closer;
  auto missing = elevate::RunAndWait(bg, winpath::Join(testutil::TestTempDir(), "missing.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().osKind, core::OsCodeKind::None);
  if (CanShowWindows()) {
    EXPECT_EQ(closer.Closed(), 1u) << "the shell shows its own box: the start does not ask it to stay silent";
  } else {
    std::printf("[elevate] no display: the shell's box for a failed start cannot be shown here\n");
  }
}

}  // namespace
