/*
 * Runs the helpers against real files in temporary folders and against environment variables set
 * for each case. The environment and the working folder belong to the whole process, so the tests
 * that replace PATH, PATHEXT, WINDIR and SystemRoot save them first and put them back at the end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "tests/support/testutil.h"

namespace {

TEST(OsUtil, SafePathName) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {{"", false},      {".", false},   {"..", false},      {"a/b", false},
                        {"a\\b", false},  {"C:x", false}, {"M71x", true},     {"my project", true},
                        {" pad ", true},  {"a.b", true},  {"\xe9\xa1\xb9\xe7\x9b\xae", true}};
  // The name is printed on failure because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(osutil::SafePathName(c.name), c.safe) << c.name;
}

// Puts the same folder, file and empty path to both checks, since a path that exists must satisfy
// exactly one of them.
TEST(OsUtil, FileAndDirExistence) {
  const std::string dir = testutil::MakeTempSubdir("exists");
  const std::string file = winpath::Join(dir, "f.txt");
  testutil::WriteTextFile(file, "x");
  EXPECT_FALSE(osutil::FileExists(""));
  EXPECT_FALSE(osutil::FileExists(dir));
  EXPECT_TRUE(osutil::FileExists(file));
  EXPECT_FALSE(osutil::DirExists(file));
  EXPECT_FALSE(osutil::DirExists(""));
  EXPECT_TRUE(osutil::DirExists(dir));
  EXPECT_FALSE(osutil::FileExists(winpath::Join(dir, "missing")));
}

TEST(OsUtil, ExistingDirectoryOrParentWalksUpEachCandidate) {
  const std::string home = testutil::MakeTempSubdir("a");
  // The blank candidate is skipped, then the second climbs two levels, from "deeper" through
  // "missing" to the existing folder.
  EXPECT_EQ(osutil::ExistingDirectoryOrParent("  ", winpath::Join(home, "missing", "deeper")), home);
  // An existing folder comes back trimmed, not cleaned.
  EXPECT_EQ(osutil::ExistingDirectoryOrParent(" " + home + "\\ ", ""), home + "\\");
  EXPECT_EQ(osutil::ExistingDirectoryOrParent("", ""), "");
  // A relative candidate walks up to ".", the working folder.
  EXPECT_EQ(osutil::ExistingDirectoryOrParent("nowhere\\at\\all", ""), ".");
}

TEST(OsUtil, HomeDirAndExplorer) {
  core::Setenv("USERPROFILE", "  C:\\Users\\a\\ ");
  EXPECT_EQ(osutil::UserHomeDir(), "C:\\Users\\a");
  core::Setenv("USERPROFILE", "");
  // The actual folder depends on the account running the test, so only its presence is checked.
  EXPECT_FALSE(osutil::UserHomeDir().empty());  // the profile folder the system reports

  const std::string saveWin = core::Getenv("WINDIR"), saveRoot = core::Getenv("SystemRoot");
  const std::string fake = testutil::MakeTempSubdir("win");
  core::Setenv("WINDIR", fake);
  core::Setenv("SystemRoot", "  ");
  // The WINDIR folder has no explorer.exe yet and SystemRoot is blank, so both variables are
  // passed over and the bare name remains.
  EXPECT_EQ(osutil::WindowsExplorerExecutable(), "explorer.exe");
  // An empty file is enough, as the lookup checks existence and not content.
  testutil::WriteTextFile(winpath::Join(fake, "explorer.exe"), "");
  EXPECT_EQ(osutil::WindowsExplorerExecutable(), winpath::Join(fake, "explorer.exe"));
  core::Setenv("WINDIR", saveWin);
  core::Setenv("SystemRoot", saveRoot);
}

TEST(OsUtil, CommandExistsSearchesOnlyPathWithPathext) {
  const std::string bin = testutil::MakeTempSubdir("bin");
  const std::string cwd = testutil::MakeTempSubdir("cwd");
  testutil::WriteTextFile(winpath::Join(bin, "tool.cmd"), "@echo off\r\n");
  testutil::WriteTextFile(winpath::Join(cwd, "local.exe"), "");
  const std::string savePath = core::Getenv("PATH"), saveExt = core::Getenv("PATHEXT");
  // The missing first folder shows that the search goes on, and the quotes around the second that
  // they are stripped before joining.
  core::Setenv("PATH", "C:\\nowhere;\"" + bin + "\"");
  core::Setenv("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  ::SetCurrentDirectoryW(core::Widen(cwd).c_str());
  EXPECT_TRUE(osutil::CommandExists("tool"));
  EXPECT_TRUE(osutil::CommandExists("tool.cmd"));
  EXPECT_TRUE(winpath::Equal(osutil::LookPath("tool"), winpath::Join(bin, "tool.cmd"))) << osutil::LookPath("tool");
  // A name with a folder part bypasses PATH but still gets the extensions appended.
  EXPECT_TRUE(winpath::Equal(osutil::LookPath(winpath::Join(bin, "tool")), winpath::Join(bin, "tool.cmd")));
  // local.exe lies in the working folder and has a listed extension, so only its absence from PATH
  // keeps it from being found.
  EXPECT_EQ(osutil::LookPath("local"), "");
  EXPECT_FALSE(osutil::CommandExists("local"));  // the working folder is not searched
  EXPECT_FALSE(osutil::CommandExists("cmd"));    // nor the system folder when PATH leaves it out
  EXPECT_FALSE(osutil::CommandExists(""));
  core::Setenv("PATHEXT", ".EXE");
  // tool.cmd is still on PATH, but .cmd is no longer a listed extension.
  EXPECT_FALSE(osutil::CommandExists("tool"));
  ::SetCurrentDirectoryW(core::Widen(testutil::TestTempDir()).c_str());
  core::Setenv("PATH", savePath);
  core::Setenv("PATHEXT", saveExt);
  // Depends on the SetCurrentDirectoryW call above, which also moves the process out of the "cwd"
  // folder; Windows does not let a process's working folder be removed.
  EXPECT_EQ(osutil::WorkingDirOrDot(), testutil::TestTempDir());
}

}  // namespace
