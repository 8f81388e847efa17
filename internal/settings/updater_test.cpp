// The updater program (build/QuillmereUpdater.exe), run as the application runs it. The "new
// version" is a copy of qm_started_gui, which writes started.txt beside itself when started without
// arguments.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

uint32_t RunUpdater(const std::vector<std::string>& args, const std::string& dir) {
  process::Command cmd{testutil::HelperProgram("QuillmereUpdater"), args};
  cmd.dir = dir;
  auto child = testutil::StartProgram(cmd);
  EXPECT_TRUE(child) << child.error().text;
  if (!child) return 1000;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::minutes(2));
  auto code = child->Wait(ctx);
  cancel();
  EXPECT_TRUE(code) << code.error().text;
  return code ? *code : 1000;
}

// Waits (generously: the machine may be loaded) for a file a started program writes.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    if (auto bytes = core::ReadFile(path)) return *bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// One update's files: the new version in a folder of its own, the old Quillmere.exe beside.
struct Install {
  std::string dir;
  std::string source;
  std::string target;
  std::string newBytes;
  // `length`: folders are added below the test's own until the program's folder is that long.
  explicit Install(const std::string& name, size_t length = 0) {
    dir = testutil::MakeTempSubdir(name);
    while (dir.size() < length) dir = winpath::Join(dir, std::string(std::min<size_t>(length - dir.size(), 60), 'd'));
    source = winpath::Join(dir, "new", "Quillmere.exe");
    target = winpath::Join(dir, "Quillmere.exe");
    newBytes = core::ReadFile(testutil::HelperProgram("qm_started_gui")).value_or("");
    testutil::WriteTextFile(source, newBytes);
    testutil::WriteTextFile(target, "old");
  }
};

TEST(Updater, RefusesABadCommandLineWithoutTouchingFiles) {
  Install in("refused");
  const std::string& s = in.source;
  const std::string& t = in.target;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"three arguments", {"--apply-update", "0", s}},
      {"five arguments, the fifth no digest", {"--apply-update", "0", s, t, "extra"}},
      {"a digest one digit short", {"--apply-update", "0", s, t, std::string(63, 'a')}},
      {"a digest with a digit that is not hexadecimal", {"--apply-update", "0", s, t, std::string(63, 'a') + "g"}},
      {"six arguments", {"--apply-update", "0", s, t, std::string(64, 'a'), "extra"}},
      {"switch in another case", {"--Apply-Update", "0", s, t}},
      {"switch with more after it", {"--apply-update=1", "0", s, t}},
      {"process id past 32 bits", {"--apply-update", "4294967296", s, t}},
      {"empty process id", {"--apply-update", "", s, t}},
      {"signed process id", {"--apply-update", "-1", s, t}},
      {"plus sign", {"--apply-update", "+1", s, t}},
      {"process id with a letter", {"--apply-update", "12a", s, t}},
      {"target in another case", {"--apply-update", "0", s, winpath::Join(in.dir, "quillmere.exe")}},
      {"target with a suffix", {"--apply-update", "0", s, t + ".bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunUpdater(c.args, in.dir), 2u);
    EXPECT_EQ(testutil::ReadTextFile(s), in.newBytes);
    EXPECT_EQ(testutil::ReadTextFile(t), "old");
    EXPECT_FALSE(core::ReadFile(t + ".bak"));
  }
}

TEST(Updater, ReplacesTheTargetAndStartsIt) {
  // The largest process id, which no process has: no wait, the move happens at once.
  Install in("replaced");
  EXPECT_EQ(RunUpdater({"--apply-update", "4294967295", in.source, in.target}, in.dir), 0u);
  EXPECT_EQ(testutil::ReadTextFile(in.target), in.newBytes);
  EXPECT_FALSE(core::ReadFile(in.source));
  // started.txt holds the new program's working folder: the updater's.
  EXPECT_EQ(WaitForFile(winpath::Join(in.dir, "started.txt")), in.dir);
}

// Given the digest of the new executable, the updater moves and starts only a file that has it,
// in either case of its digits; any other file stays where it is, and so does the old program.
TEST(Updater, MovesOnlyAFileWithTheDigestItIsGiven) {
  struct Case {
    const char* name;
    bool upperCase, otherBytes;
    uint32_t exitCode;
  } cases[] = {
      {"its digest", false, false, 0},
      {"its digest in capitals", true, false, 0},
      {"another file's digest", false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in("digest");
    auto digest = download::FileSHA256(in.source);
    ASSERT_TRUE(digest) << digest.error().text;
    std::string given = *digest;
    if (c.upperCase) given = core::ToUpperASCII(given);
    if (c.otherBytes) testutil::WriteTextFile(in.source, in.newBytes + "x");
    EXPECT_EQ(RunUpdater({"--apply-update", "0", in.source, in.target, given}, in.dir), c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_TRUE(testutil::ReadTextFile(in.target) == in.newBytes) << "the new executable is in place";
      EXPECT_FALSE(core::ReadFile(in.source));
      EXPECT_EQ(WaitForFile(winpath::Join(in.dir, "started.txt")), in.dir);
    } else {
      EXPECT_EQ(testutil::ReadTextFile(in.target), "old");
      EXPECT_TRUE(testutil::ReadTextFile(in.source) == in.newBytes + "x") << "the refused file stays where it was";
    }
  }
}

// The program's folder may be longer than the shell or an unprefixed file name allows: the move
// and the start still work, as they must for an install root deep below a long user folder.
TEST(Updater, ReplacesAndStartsFromALongFolder) {
  for (const size_t length : {251, 300}) {
    SCOPED_TRACE(length);
    Install in("long", length);
    ASSERT_GE(in.dir.size(), length);
    // The application starts the updater in its own folder. A current folder of Windows is at
    // most MAX_PATH - 2 characters long; past that the updater runs in another.
    const std::string workDir = in.dir.size() <= MAX_PATH - 2 ? in.dir : testutil::TestTempDir();
    EXPECT_EQ(RunUpdater({"--apply-update", "0", in.source, in.target}, workDir), 0u);
    EXPECT_TRUE(testutil::ReadTextFile(in.target) == in.newBytes) << "the new executable is in place";
    EXPECT_FALSE(core::ReadFile(in.source));
    EXPECT_EQ(WaitForFile(winpath::Join(in.dir, "started.txt")), workDir);
  }
}

// Command lines that pass the checks get as far as the move, which fails here for want of a new
// executable: exit 3, not 2. (A bare target names the file in the updater's working folder.)
TEST(Updater, AcceptsProcessIdZeroLeadingZerosAndABareTarget) {
  Install in("accepted");
  const std::string missing = winpath::Join(in.dir, "missing.exe");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--apply-update", "0", missing, in.target},
                                                                 {"--apply-update", "000", missing, in.target},
                                                                 {"--apply-update", "0", missing, "Quillmere.exe"}}) {
    SCOPED_TRACE(args[1] + " " + args[3]);
    EXPECT_EQ(RunUpdater(args, in.dir), 3u);
    EXPECT_EQ(testutil::ReadTextFile(in.target), "old");
  }
}

TEST(Updater, WaitsForTheApplicationToEnd) {
  Install in("waits");
  process::Command sleeper{testutil::HelperProgram("qm_child"), {"sleep", "1500"}};
  auto app = testutil::StartProgram(sleeper);
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_EQ(RunUpdater({"--apply-update", std::to_string(app->Pid()), in.source, in.target}, in.dir), 0u);
  // The move came after the end: by the time the updater is done, the application has ended.
  EXPECT_EQ(::WaitForSingleObject(app->Handle(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForFile(winpath::Join(in.dir, "started.txt")), in.dir);
}

TEST(Updater, FailedMoveAndFailedStartHaveTheirOwnCodes) {
  {
    SCOPED_TRACE("new executable missing");
    Install in("missing");
    (void)ownedtree::RemoveAll(in.source);
    EXPECT_EQ(RunUpdater({"--apply-update", "0", in.source, in.target}, in.dir), 3u);
    EXPECT_EQ(testutil::ReadTextFile(in.target), "old");
  }
  {
    SCOPED_TRACE("target in use");
    Install in("locked");
    HANDLE h = ::CreateFileW(core::Widen(in.target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RunUpdater({"--apply-update", "0", in.source, in.target}, in.dir), 3u);
    ::CloseHandle(h);
    EXPECT_EQ(testutil::ReadTextFile(in.target), "old");
    EXPECT_EQ(testutil::ReadTextFile(in.source), in.newBytes);
  }
  {
    SCOPED_TRACE("new executable does not run");
    Install in("broken");
    testutil::WriteTextFile(in.source, "not a program");
    EXPECT_EQ(RunUpdater({"--apply-update", "0", in.source, in.target}, in.dir), 4u);
    EXPECT_EQ(testutil::ReadTextFile(in.target), "not a program");
  }
}

// The program lives on another volume than the new version, and that volume is full: the new file
// is never copied over the old one in place. The old program stays whole and runs, the new file
// stays where it was for another attempt, and the exit code says the move failed.
TEST(Updater, AnotherFullVolumeLeavesTheOldProgramWholeAndRunnable) {
  const std::string volume = testutil::SmallVolumeRoot();
  if (volume.empty()) GTEST_SKIP() << "no small volume of its own in this run (tests/small_volume.sh)";
  const std::string dir = winpath::Join(volume, "updater-full");
  testutil::RemoveTree(dir);
  const std::string target = winpath::Join(dir, "Quillmere.exe");
  const std::string oldBytes = core::ReadFile(testutil::HelperProgram("qm_started_gui")).value_or("");
  testutil::WriteTextFile(target, oldBytes);
  ASSERT_EQ(testutil::ReadTextFile(target), oldBytes);
  // The new version is larger than what is left, whatever that is.
  const std::string source = winpath::Join(testutil::MakeTempSubdir("new"), "Quillmere.exe");
  const std::string newBytes = oldBytes + std::string(4u << 20, 'n');
  testutil::WriteTextFile(source, newBytes);
  const std::string filler = winpath::Join(dir, "filler");
  testutil::FillVolume(filler);

  EXPECT_EQ(RunUpdater({"--apply-update", "0", source, target}, dir), 3u);
  testutil::RemoveTree(filler);
  // (Compared as flags: the bytes of a program make no readable failure message.)
  EXPECT_TRUE(testutil::ReadTextFile(target) == oldBytes) << "the old program is whole";
  EXPECT_TRUE(testutil::ReadTextFile(source) == newBytes) << "the new version is still there";
  std::vector<std::string> left;
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) left.push_back(e.name);
  EXPECT_EQ(left, std::vector<std::string>{"Quillmere.exe"});

  process::Command run{target, {}};
  run.dir = dir;
  ASSERT_TRUE(testutil::StartProgram(run));
  EXPECT_EQ(WaitForFile(winpath::Join(dir, "started.txt")), dir);
  testutil::RemoveTree(dir);
}

}  // namespace
