/*
 * Checks the application log from outside: each test points the environment at a folder, logs
 * through the public calls and reads the file back from applog::Path(). Path() reads the
 * environment afresh on each call, so changing a variable is enough to move the log. The
 * environment belongs to the process, so a value set in one case holds until it is set again.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

TEST(AppLog, PathFollowsLocalAppDataThenTheTrimmedProfile) {
  core::Setenv("LOCALAPPDATA", "D:\\Local");
  EXPECT_EQ(applog::Path(), "D:\\Local\\Quillmere\\logs\\quillmere.log");
  // An empty value counts as unset, which sends Path() to the profile folder with "AppData\Local"
  // added.
  core::Setenv("LOCALAPPDATA", "");
  core::Setenv("USERPROFILE", "  C:\\Users\\a\\  ");
  EXPECT_EQ(applog::Path(), "C:\\Users\\a\\AppData\\Local\\Quillmere\\logs\\quillmere.log");
}

TEST(AppLog, EightThreadsWriteWholeLines) {
  constexpr int kThreads = 8, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) applog::Logf("[Test] thread {} line {} {}", t, i, std::string(200, 'x'));
    });
  for (auto& th : threads) th.join();
  const std::string text = testutil::ReadTextFile(applog::Path());
  const auto lines = core::Split(text, "\n");
  // 8 threads of 50 lines give 400 entries, and the line feed ending the last one adds an empty
  // piece, so 401. The log must be empty beforehand, since writing only appends.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_EQ(lines.back(), "");
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[Test\] thread (\d) line (\d+) x{200})");
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    // Duplicates collapse in the set, so 400 distinct thread/line pairs among 400 entries mean
    // that none was lost or written twice.
    seen.insert(m[2].str() + "/" + m[3].str());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Whatever a message holds, it is one entry: a key id from a server answer with a line break and
// a forged time stamp and area after it stays inside the entry that carries it.
TEST(AppLog, EveryMessageIsOneLine) {
  struct Case {
    const char* name;
    std::string message, written;
  } cases[] = {
      {"line feed", "[Test] a\nb", "[Test] a b"},
      {"forged entry in a key id", "[AI] key id sk-1\r\n2026-01-01T00:00:00+08:00 [App] Quillmere started",
       "[AI] key id sk-1  2026-01-01T00:00:00+08:00 [App] Quillmere started"},
      {"carriage return alone", "[Test] shown\rhidden", "[Test] shown hidden"},
      {"line and paragraph separators", "[Test] a\u2028b\u2029c", "[Test] a b c"},
      {"escape and tab", "[Test] \x1b[2Jx\ty", "[Test]  [2Jx y"},
      {"invalid UTF-8", "[Test] \xff\n", "[Test] \xEF\xBF\xBD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that the file holds this case's entry alone.
    core::Setenv("LOCALAPPDATA", testutil::MakeTempSubdir("log"));
    applog::Write(c.message);
    const std::string text = testutil::ReadTextFile(applog::Path());
    const auto lines = core::Split(text, "\n");
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[1], "");
    // Only the end is compared because the time in front varies.
    EXPECT_TRUE(core::HasSuffix(lines[0], " " + c.written)) << lines[0];
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
  }
}

TEST(AppLog, MissingFolderIsSilent) {
  // A file where the logs folder should be: the folder cannot be made, the call returns quietly.
  const std::string root = testutil::MakeTempSubdir("blocked");
  // The name is taken one level above "logs", so MakeDirs fails and Write returns before opening a
  // file.
  testutil::WriteTextFile(winpath::Join(root, "Quillmere"), "not a folder");
  core::Setenv("LOCALAPPDATA", root);
  applog::Logf("[Test] lost");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "Quillmere")), "not a folder");
}

}  // namespace
