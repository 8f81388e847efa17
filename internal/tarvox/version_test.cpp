/*
 * Checks the install paths, the series name rule, the compact version form, the update decision
 * and the local scan. The scan tests build real folders under the install root and put helper
 * programs there as Drom.exe, so versions are read from actual executables. They compare exact
 * list sizes, so each needs a root without series left by another test.
 */
#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/version.h"
#include "tests/support/testutil.h"

namespace {

// Installs a copy of the fake chip tool (ProductVersion 1.0.0.7) as the series' Drom.exe.
void InstallFakeDrom(const std::string& series, const std::string& program = "fake_drom") {
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on without the
  // install.
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir(series)));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram(program), tarvox::ExePath(series)));
}

TEST(TarvoxLayout, PathsFollowLocalAppData) {
  core::Setenv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(tarvox::InstallRoot(), "C:\\Users\\u\\AppData\\Local\\Quillmere\\Tarvox");
  EXPECT_EQ(tarvox::SeriesDir("R90x"), "C:\\Users\\u\\AppData\\Local\\Quillmere\\Tarvox\\R90x");
  EXPECT_EQ(tarvox::ExePath("R90x"), "C:\\Users\\u\\AppData\\Local\\Quillmere\\Tarvox\\R90x\\Drom.exe");
  // An empty LOCALAPPDATA falls back to the roaming folder.
  core::Setenv("LOCALAPPDATA", "");
  // InstallRoot has to consult the environment on every call: a root remembered from the checks
  // above would fail here.
  core::Setenv("APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(tarvox::InstallRoot(), "C:\\Users\\u\\AppData\\Roaming\\Quillmere\\Tarvox");
}

// The one rule for a series name that becomes a folder and a command: what Windows would rewrite
// in a full path (trailing dots, device names) would alias another series.
TEST(TarvoxLayout, SeriesNameRule) {
  // Names that merely resemble a device pass: CONx, COM10 and NULL1 go on past the device name,
  // and a.CON has it only after the dot.
  for (const char* ok : {"R90x", "m71x", "R9_0-x.2", "CONx", "COM10", "LPT", "NULL1", "a.CON", "x"})
    EXPECT_TRUE(tarvox::IsSafeSeriesName(ok)) << ok;
  // Device names are refused in either case and also with an extension, so LPT1.txt and CON.tar.gz
  // fail just as LPT9 and CON do.
  for (const char* bad : {"", ".", "..", "...", "R90x.", "R90x..", ".R90x-install-1a2b", "CON", "con", "Nul", "PRN",
                          "aux", "COM1", "com0", "LPT9", "LPT1.txt", "CON.tar.gz", "R90x ", " R90x", "a\tb", "R\x7f",
                          "a/b", "a\\b", "c:x", "x%y", "R90x\xc3\xa9"})
    EXPECT_FALSE(tarvox::IsSafeSeriesName(bad)) << core::Quote(bad);
}

TEST(TarvoxVersion, CompactVersionInt) {
  // The prefix is dropped before blanks are trimmed, so " v1.2" keeps its v and fails. "Vv1.2"
  // fails because v is tried first and V second, which leaves "v1.2"; the message quotes what is
  // left. In the last row each part would fit an int64_t, but the 22 joined digits do not.
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  } cases[] = {
      {"1.2.3.4", 1234, nullptr},
      {"V1.0.0.7", 1007, nullptr},
      {"v1.0", 10, nullptr},
      {"v2.0.10", 2010, nullptr},
      {"1..2", 12, nullptr},
      {"1, 0, 0, 5", 1005, nullptr},
      {"vV1.2", 12, nullptr},
      {"  1_2-3  ", 123, nullptr},
      {"", 0, "version is empty"},
      {"v", 0, "version is empty"},
      {" . - ", 0, "version is empty"},
      {"1.2a", 0, "version contains non-numeric part: \"1.2a\""},
      {"1.2.3-beta", 0, "version contains non-numeric part: \"1.2.3-beta\""},
      {"Vv1.2", 0, "version contains non-numeric part: \"v1.2\""},
      {" v1.2", 0, "version contains non-numeric part: \"v1.2\""},
      {"99999999999.99999999999", 0, "strconv.ParseInt: parsing \"9999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = tarvox::CompactVersionInt(c.text);
    if (c.error) {
      // Has to stop the test, since error() on the next line needs a failed result.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// The row with 0 for both shows that an unknown installed version is not enough by itself:
// something must be published too.
TEST(TarvoxVersion, NeedsUpdate) {
  struct Case {
    int64_t installed, latest;
    bool want;
  } cases[] = {
      {1007, 1010, true}, {0, 1010, true},  {1010, 1010, false}, {1011, 1010, false},
      {1007, 0, false},   {0, 0, false},    {1007, -3, false},
      // The compact form keeps the server's comparison: 1.0.0.10 (10010) counts as newer than 1.0.1.0.
      {10010, 1010, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarvox::NeedsUpdate(c.installed, c.latest), c.want) << c.installed << " vs " << c.latest;
}

TEST(TarvoxVersion, InstalledVersionFromTheResource) {
  InstallFakeDrom("R90x");
  auto v = tarvox::InstalledExecutableVersion("R90x");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->compact, 1007);
  EXPECT_EQ(v->text, "1.0.0.7");
  EXPECT_EQ(tarvox::InstalledExecutableVersionText("R90x"), "1.0.0.7");
  // M71x is not installed here, so the read fails; the text form hides that as "", while the full
  // result reports it.
  EXPECT_EQ(tarvox::InstalledExecutableVersionText("M71x"), "");
  EXPECT_FALSE(tarvox::InstalledExecutableVersion("M71x"));
}

// R90x is installed before M71x, so the expected order can only come from the names, not from the
// order of creation.
TEST(TarvoxVersion, LocalScanListsFoldersWithDromInNameOrder) {
  InstallFakeDrom("R90x");
  InstallFakeDrom("M71x", "fake_drom_v1010");
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("P50x")));  // no Drom.exe
  // Passes the file check but holds no version, which separates being listed from having a
  // readable version.
  testutil::WriteTextFile(winpath::Join(tarvox::SeriesDir("Z99x"), "Drom.exe"), "not an executable");
  // Would sort ahead of M71x if the scan took it for a series, and so shift every index below.
  testutil::WriteTextFile(winpath::Join(tarvox::InstallRoot(), "A00x"), "a file, not a folder");

  const auto list = tarvox::InstalledSeriesFallback();
  // Ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "M71x");
  EXPECT_EQ(list[0].installedVersion, 1010);
  EXPECT_EQ(list[1].name, "R90x");
  EXPECT_EQ(list[1].installedVersion, 1007);
  EXPECT_TRUE(list[1].installed);
  EXPECT_EQ(list[1].installPath, tarvox::SeriesDir("R90x"));
  EXPECT_EQ(list[1].exePath, tarvox::ExePath("R90x"));
  // The scan looks only at the disk, so what depends on the published version stays at its
  // default.
  EXPECT_EQ(list[1].latestVersion, 0);
  EXPECT_FALSE(list[1].needsUpdate);
  EXPECT_FALSE(list[1].aiEnabled);
  EXPECT_EQ(list[2].name, "Z99x");
  EXPECT_EQ(list[2].installedVersion, 0);  // unreadable counts as 0
  // M71x leads the list, so its text is returned, with the dots that the compact 1010 has lost.
  EXPECT_EQ(tarvox::FirstInstalledExecutableVersionText(), "1.0.1.0");
}

// A process ended during a download leaves its work folder with a Drom.exe in it; that is no
// series, and its version must not become "the" installed version.
TEST(TarvoxVersion, LocalScanSkipsWorkFoldersAndNamesNoSeriesCanHave) {
  InstallFakeDrom("R90x");
  for (const char* folder : {".R90x-install-1a2b3c4d", "R90x.", "M71x "}) {
    const std::string dir = winpath::Join(tarvox::InstallRoot(), folder);
    ASSERT_TRUE(core::MakeDirs(dir)) << folder;
    ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom_v1010"), winpath::Join(dir, "Drom.exe")));
  }
  const auto list = tarvox::InstalledSeriesFallback();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "R90x");
  EXPECT_EQ(tarvox::FirstInstalledExecutableVersionText(), "1.0.0.7");
}

// Nothing is installed first, so both calls must give plain empty results rather than an error.
TEST(TarvoxVersion, NoInstallRootGivesAnEmptyScan) {
  EXPECT_TRUE(tarvox::InstalledSeriesFallback().empty());
  EXPECT_EQ(tarvox::FirstInstalledExecutableVersionText(), "");
}

}  // namespace
