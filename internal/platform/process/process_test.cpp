#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

std::string Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(DecodeCommandOutput, Utf8Gb18030AndFallback) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"\xe6\x8b\x92\xe7\xbb\x9d\xe8\xae\xbf\xe9\x97\xae\xe3\x80\x82", "拒绝访问。"},
      {Hex("bedcbef8b7c3cecaa1a3"), "拒绝访问。"},
      {"Error: " + Hex("d6d0cec4cffbcfa2") + "\r\n", "Error: 中文消息\r\n"},
      {Hex("9439fc36"), "😀"},                          // four-byte GB18030, supplementary plane
      {Hex("ff") + Hex("d6d0"), "\xef\xbf\xbd中"},       // a byte that starts no character
      {Hex("d6d0") + Hex("81"), "中\xef\xbf\xbd"},       // a lead byte cut off at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.in));
    EXPECT_EQ(process::DecodeCommandOutput(c.in), c.out);
  }
}

TEST(Process, OutputHiddenKeepsStreamsApartAndCarriesTheExitCode) {
  const std::string child = testutil::HelperProgram("qm_child");
  auto ok = process::OutputHidden(child, {"out", "hello", "a warning"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "hello");

  auto failed = process::OutputHidden(child, {"out", "partial", "it broke", "3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  const auto* exit = core::FindPayload<process::ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, 3u);
  EXPECT_EQ(exit->stderrBytes, "it broke");

  auto missing = process::OutputHidden(winpath::Join(testutil::TestTempDir(), "no-such.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotFound(missing.error())) << missing.error().Text();
}

TEST(Process, RunCombinedKeepsOneStreamInWriteOrder) {
  process::Command cmd{testutil::HelperProgram("qm_child"), {"out", "first ", "second", "4"}};
  process::HideWindow(&cmd);
  auto r = process::RunCombined(cmd);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdoutBytes, "first second");
  EXPECT_EQ(r->stderrBytes, "");
  EXPECT_EQ(r->exitCode, 4u);
}

TEST(Process, ArgumentsArriveUnchanged) {
  const std::string out = winpath::Join(testutil::TestTempDir(), "args.txt");
  const std::vector<std::string> args = {"plain", "with blank", "", "quote\"inside", "C:\\trail\\", "中文 路径"};
  std::vector<std::string> all = {"args", out};
  all.insert(all.end(), args.begin(), args.end());
  auto r = process::OutputHidden(testutil::HelperProgram("qm_child"), all);
  ASSERT_TRUE(r) << r.error().Text();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(testutil::ReadTextFile(out), expected);
}

TEST(Process, BatchFileArgumentsAreNotRunAsCommands) {
  const std::string dir = testutil::MakeTempSubdir("batch");
  const std::string script = winpath::Join(dir, "relay.cmd");
  const std::string out = winpath::Join(dir, "out.txt");
  const std::string injected = winpath::Join(dir, "injected.txt");
  testutil::WriteTextFile(script, "@\"" + testutil::HelperProgram("qm_child") + "\" args \"%~dp0out.txt\" %*\r\n");

  // The script hands %* to a program, which must read every argument as it was given.
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\p\\a&echo x>" + injected, "x|y", "(a)^b<c", "with blank"},
      {"D:\\", "--new-window", "C:\\Program Files\\proj\\", "last"},
      {"two\\\\", "\\", "mid\\dle", "a b\\"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(core::Join(args, " | "));
    auto r = process::OutputHidden(script, args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(::GetFileAttributesW(core::Widen(injected).c_str()) != INVALID_FILE_ATTRIBUTES)
        << "an argument ran as a command";
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(testutil::ReadTextFile(out), expected);
  }

  // Texts cmd.exe would still read as commands or variables are refused before anything starts.
  for (const std::string bad : {"%PATH%", "a\"&calc", "line\nbreak"}) {
    auto refused = process::OutputHidden(script, {bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().Text().find("cannot be passed safely"), std::string::npos);
    EXPECT_TRUE(refused.error().Is(process::ErrUnsafeBatchArgument()));
  }

  // The system runs the script under other spellings of its name too: it drops the dots and
  // blanks at the end of the name. Those go through cmd.exe with every argument quoted, also one
  // without a blank that the usual rules would leave bare; a stream of the file is refused.
  const std::string bare = "a&echo.x>" + injected;
  ASSERT_EQ(bare.find(' '), std::string::npos) << "the argument must need no quotes by the usual rules";
  struct Spelling {
    std::string program;
    bool refused;
  } spellings[] = {
      {script + ".", false},
      {script + ". .", false},
      {winpath::Join(dir, "sub") + "\\..\\relay.CMD . ", false},
      {script + "::$DATA", true},
      {script + ":more:$DATA", true},
  };
  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.program);
    EXPECT_TRUE(process::IsBatchFile(sp.program));
    auto r = process::OutputHidden(sp.program, {bare});
    EXPECT_FALSE(::GetFileAttributesW(core::Widen(injected).c_str()) != INVALID_FILE_ATTRIBUTES)
        << "an argument ran as a command";
    ::DeleteFileW(core::Widen(injected).c_str());
    if (sp.refused) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find("names a stream of a file"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(testutil::ReadTextFile(out), bare + "\n");
    }
  }
}

TEST(Process, TheNameTheSystemRunsDecidesOnCmd) {
  struct Case {
    std::string program, runs;
    bool batch;
  } cases[] = {
      {"C:\\t\\run.bat", "C:\\t\\run.bat", true},
      {"C:\\t\\run.bat.", "C:\\t\\run.bat", true},
      {"C:\\t\\run.bat. .", "C:\\t\\run.bat", true},
      {"C:\\t\\run.bat::$DATA", "C:\\t\\run.bat", true},
      {"C:\\t\\run.bat. .::$DATA", "C:\\t\\run.bat", true},
      {"C:\\t\\run.bat\\. .", "C:\\t\\run.bat", true},
      {" C:/t/x/../Run.Cmd . ", "C:\\t\\Run.Cmd", true},
      {"C:run.cmd.", "C:run.cmd", true},
      {"run.bat.", "run.bat", true},
      {"C:\\t\\run.bat.exe", "C:\\t\\run.bat.exe", false},
      {"C:\\t\\run.exe..", "C:\\t\\run.exe", false},
      {"C:\\t\\code", "C:\\t\\code", false},
      {"C:\\", "C:\\", false},
      {"..", "..", false},
      {"", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.program));
    EXPECT_EQ(process::SystemProgramName(c.program), c.runs);
    EXPECT_EQ(process::IsBatchFile(c.program), c.batch);
  }
  // cmd.exe is handed the script by that name.
  auto line = process::CommandLineFor(process::Command{"C:\\t\\run.bat. .", {"a&b"}}, "C:\\W\\cmd.exe");
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "C:\\W\\cmd.exe /d /s /c \"\"C:\\t\\run.bat\" \"a&b\"\"");
}

TEST(Process, IsExecutableRunningMatchesTheBareImageName) {
  const std::string dir = testutil::MakeTempSubdir("code");
  const std::string copy = winpath::Join(dir, "Code.exe");
  ASSERT_TRUE(::CopyFileW(core::Widen(testutil::HelperProgram("qm_child")).c_str(), core::Widen(copy).c_str(), FALSE));
  const std::string ready = winpath::Join(dir, "ready");
  process::Command cmd{copy, {"sleep", "30000", ready}};
  process::HideWindow(&cmd);
  auto child = testutil::StartProgram(cmd);
  ASSERT_TRUE(child) << child.error().Text();
  // Ended only once it runs: Wine may leave a process it ends while still starting half alive.
  for (int i = 0; i < 1000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
  EXPECT_TRUE(process::IsExecutableRunning(" code.exe "));
  EXPECT_FALSE(process::IsExecutableRunning("Code"));
  EXPECT_FALSE(process::IsExecutableRunning("   "));
  child->Kill();
  ASSERT_TRUE(child->Wait());
  EXPECT_FALSE(process::IsExecutableRunning("code.exe"));
}

TEST(Process, RunEndsTheChildWhenTheContextEnds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  const std::string ready = winpath::Join(testutil::TestTempDir(), "ready");
  // The child would sleep two minutes; the run ends within a fraction of that after the cancel
  // however long a busy machine takes to start the child.
  process::Command cmd{testutil::HelperProgram("qm_child"), {"sleep", "120000", ready}};
  process::HideWindow(&cmd);
  // Ended only once it runs: Wine may leave a process it ends while still starting half alive.
  std::chrono::steady_clock::time_point canceled;
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 6000 && testutil::ReadTextFile(ready).empty(); ++i) ::Sleep(10);
    canceled = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = process::Run(cmd, ctx);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled()));
  EXPECT_LT(ended - canceled, std::chrono::seconds(30));
}

// Under Wine a program of the host system, named by its Z: path, starts with no process handle,
// and what the start reports beside it is left over from an earlier start: that child's id, and
// its thread handle, closed long ago, whose value may now be one of ours. Nothing of it may be
// taken for the new child. Both children are started the same way, so that the second start
// finds what the first one left.
TEST(Process, AStartWithoutAProcessHandleLeavesOurHandlesAlone) {
  const std::string hostProgram = "Z:\\bin\\true";
  if (::GetFileAttributesW(core::Widen(hostProgram).c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no host programs here";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    uint32_t earlierPid = 0;
    {
      process::Command cmd{testutil::HelperProgram("qm_child"), {"exit", "0"}};
      process::HideWindow(&cmd);
      auto earlier = testutil::StartProgram(cmd);
      ASSERT_TRUE(earlier) << earlier.error().Text();
      earlierPid = earlier->Pid();
      ASSERT_TRUE(earlier->Wait());
    }
    // The values the earlier child's handles had are free again and go to handles made now.
    std::vector<core::UniqueHandle> ours;
    for (int i = 0; i < 32; ++i) ours.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    process::Command host{hostProgram, {}};
    process::HideWindow(&host);
    auto started = testutil::StartProgram(host);
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_NE(started->Pid(), earlierPid);
    for (size_t i = 0; i < ours.size(); ++i) {
      DWORD flags = 0;
      EXPECT_TRUE(::GetHandleInformation(ours[i].get(), &flags)) << "handle " << ours[i].get() << " was closed";
    }
  }
}

TEST(Process, StartVariantsAddTheirFlags) {
  process::Command a, b, c;
  a.creationFlags = 0x10;
  process::HideWindow(&a);
  process::DetachHidden(&b);
  process::DetachGUI(&c);
  process::HideWindow(nullptr);  // a missing description is left alone
  EXPECT_EQ(a.creationFlags, 0x08000010u);
  EXPECT_TRUE(a.hideWindow);
  EXPECT_EQ(b.creationFlags, 0x08000208u);
  EXPECT_TRUE(b.hideWindow);
  EXPECT_EQ(c.creationFlags, 0x200u);
  EXPECT_FALSE(c.hideWindow);
}

}  // namespace
