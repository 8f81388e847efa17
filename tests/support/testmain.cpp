// Main of every test program. It first dispatches the command-line modes a test may start it with
// (so code that starts "a hidden copy of the program" works inside tests), then runs the tests with
// a temporary tree of its own per test for LOCALAPPDATA, APPDATA and USERPROFILE.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal/platform/core/env.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testmodes.h"
#include "tests/support/testutil.h"

namespace testutil {
namespace {

std::string g_testDir;

class TempTreeListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    static std::atomic<int> counter{0};
    const std::string base = winpath::Join(core::Getenv("TEMP").empty() ? std::string("C:\\") : core::Getenv("TEMP"),
                                           "qmtest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                               std::to_string(counter++));
    RemoveTree(base);
    g_testDir = base;
    ::CreateDirectoryW(core::Widen(base).c_str(), nullptr);
    for (const char* sub : {"local", "roaming", "home"})
      ::CreateDirectoryW(core::Widen(winpath::Join(base, sub)).c_str(), nullptr);
    core::Setenv("LOCALAPPDATA", winpath::Join(base, "local"));
    core::Setenv("APPDATA", winpath::Join(base, "roaming"));
    core::Setenv("USERPROFILE", winpath::Join(base, "home"));
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (core::Getenv("QUILLMERE_KEEP_TEST_DIRS").empty()) RemoveTree(g_testDir);
  }
};

}  // namespace

std::string TestTempDir() { return g_testDir; }

}  // namespace testutil

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::Narrow(argv[i]));
  if (auto code = testmodes::Dispatch(args)) return *code;
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new testutil::TempTreeListener);
  return RUN_ALL_TESTS();
}
