/*
 * Checks how a command line becomes a mode, an exit code and a standard-error line, first in
 * process and then with the built program. The in-process tests fill an entry::Entry with
 * recording fakes, pass it to entry::Run or entry::DispatchModes and compare what was recorded.
 * Pure helpers, such as the version choice and the line format, are called directly with fixed
 * inputs. The Executable tests start the program as a child process that inherits the test's
 * environment, so both look at the same home and application-data folders; they judge it by its
 * output and by what is on disk afterwards.
 */
#include "internal/entry/entry.h"
#include "internal/platform/core/env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/core/context.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "internal/projects/list.h"
#include "internal/projects/mcp.h"
#include "internal/tarvox/paths.h"
#include "tests/fakes/vscode/fake_vscode.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using Args = std::vector<std::string>;

// Stands in for the file association's project-file test: the extension only, case ignored.
bool FakeIsProjectFile(std::string_view path) {
  const std::string ext = core::ToLowerASCII(winpath::Ext(path));
  return ext == ".drom" || ext == ".zkproj" || ext == ".zkproject";
}

// What the fake handlers do and what they saw.
struct Fakes {
  std::string hit;  // name of the handler that ran; "window" for window mode
  Args handlerArgs;
  // Counts the calls of embeddedVersion, so a test can tell one shared resolution from two, or
  // from none.
  int versionReads = 0;
  std::string stderrBytes;
  std::vector<std::string> logLines;
  std::string windowVersion, windowWebview, projectVersion;

  // When false, the ensure handler still records that it ran but declines, and dispatch goes on to
  // the rows after it.
  bool ensureAccepts = true;
  int ensureCode = 0;
  int uninstallCode = 0;
  // A default-constructed status means success, so a test sets only the one it wants to fail.
  core::Status launcherStatus, cliStatus, jlinkStatus, projectStatus, windowStatus;
  std::string localAppData = "C:\\Users\\a\\AppData\\Local";

  // The handlers capture this object by pointer. The Fakes must therefore stay in place and
  // outlive the entry, and a field changed after Make still takes effect, because it is read when
  // the handler runs. The rows are tried in the order given here; the project-file row comes last,
  // so the switch rows can answer before a version is needed.
  entry::Entry Make() {
    entry::Entry e;
    e.modes = {
        entry::EnsureTarvoxMode([this](const Args& a) {
          hit = "ensure-tarvox";
          handlerArgs = a;
          return entry::CodeOutcome{ensureAccepts, ensureCode};
        }),
        entry::UninstallRunMode([this](const Args& a) {
          hit = "uninstall-run";
          handlerArgs = a;
          return entry::CodeOutcome{true, uninstallCode};
        }),
        entry::VSCodeInstallerLauncherMode([this](const Args& a) {
          hit = "launch-vscode-installer";
          handlerArgs = a;
          return entry::ErrorOutcome{true, launcherStatus};
        }),
        entry::VSCodeCLIRunnerMode([this](const Args& a) {
          hit = "run-vscode-cli";
          handlerArgs = a;
          return entry::ErrorOutcome{true, cliStatus};
        }),
        entry::InstallJLinkDevicesMode([this](const std::string& jlink, const std::string& support) {
          hit = "install-jlink-devices";
          // This job is handed the two folders without the switch, whereas the switch handlers
          // above get the whole argument list.
          handlerArgs = {jlink, support};
          return jlinkStatus;
        }),
        entry::ProjectFileMode(FakeIsProjectFile,
                               [this](const std::string& path, const std::string& version) {
                                 hit = "open-project-file";
                                 handlerArgs = {path};
                                 projectVersion = version;
                                 return projectStatus;
                               }),
    };
    e.window = [this](const entry::WindowCall& call) {
      hit = "window";
      windowVersion = call.version;
      windowWebview = call.webviewDir;
      return windowStatus;
    };
    // An empty build setting makes the embedded text below the source of the version.
    e.buildVersion = "";
    e.embeddedVersion = [this] {
      ++versionReads;
      // The line ending is there to be trimmed: the tests expect handlers to see v3.1.4.1.
      return std::string("v3.1.4.1\r\n");
    };
    e.localAppData = [this] { return localAppData; };
    e.writeStderr = [this](std::string_view b) { stderrBytes += b; };
    e.log = [this](std::string_view l) { logLines.emplace_back(l); };
    // The clock stands still at the same point that tests using these fakes pass as the process
    // start, so elapsed time is zero.
    e.now = [] { return entry::SteadyClock::time_point{}; };
    e.wallNow = [] { return core::Clock::time_point{}; };
    return e;
  }
};

// Date and time are checked for their shape only, and the message is captured. A dot does not
// match a line break in this grammar, so a message that spans lines, or a second line after the
// first, fails the match.
const std::regex kStderrLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// The message of the one standard-error line, or "" when nothing was written.
std::string StderrMessage(const std::string& bytes) {
  if (bytes.empty()) return "";
  std::smatch m;
  // Bytes of the wrong shape come back marked, so they cannot pass for an empty message and they
  // show up in the failure text.
  if (!std::regex_match(bytes, m, kStderrLine)) return "<malformed: " + bytes + ">";
  return m[1];
}

// Sends each argument list through the whole of Run and names the mode that must answer. The
// default fakes succeed, so the exit code is 0 and standard error stays empty in every case.
TEST(Dispatch, ArgumentListsChooseTheirMode) {
  struct Case {
    Args args;
    const char* mode;
  };
  // Switch rows compare the whole first argument, case included, and the number of arguments; near
  // misses go to window mode instead of being reported as errors. In {"--ensure-tarvox",
  // "--uninstall-run"} the second item is merely the value of the first. C:\p.drom\notes has its
  // dot in a folder name, so it has no extension and opens the window, while Demo.ZKPROJ matches
  // because its extension is lowered first.
  const Case cases[] = {
      {{}, "window"},
      {{"--ensure-tarvox"}, "window"},
      {{"--ensure-tarvox", "M71x"}, "ensure-tarvox"},
      {{"--ensure-tarvox", "M71x", "extra"}, "window"},
      {{"--ensure-tarvox", "--uninstall-run"}, "ensure-tarvox"},
      {{"M71x", "--ensure-tarvox"}, "window"},
      {{"--ensure", "M71x"}, "window"},
      {{"--ensure-tarvox=M71x"}, "window"},
      {{"--uninstall-run", "C:\\t\\plan.json"}, "uninstall-run"},
      {{"--Uninstall-run", "C:\\t\\plan.json"}, "window"},
      {{"--UNINSTALL-RUN", "C:\\t\\plan.json"}, "window"},
      {{"--quillmere-launch-vscode-installer", "C:\\t\\VSCodeSetup.exe"}, "launch-vscode-installer"},
      {{"--quillmere-launch-vscode-installer"}, "window"},
      {{"--quillmere-run-vscode-cli", "r.json", "C:\\w"}, "window"},
      {{"--quillmere-run-vscode-cli", "r.json", "C:\\w", "code"}, "run-vscode-cli"},
      {{"--quillmere-run-vscode-cli", "r.json", "", "code", "--install-extension", "x.vsix"}, "run-vscode-cli"},
      {{"--quillmere-install-jlink-devices", "C:\\JLink"}, "window"},
      {{"--quillmere-install-jlink-devices", "C:\\JLink", "C:\\support"}, "install-jlink-devices"},
      {{"--quillmere-install-jlink-devices", "C:\\JLink", "C:\\support", "x"}, "window"},
      {{"C:\\p\\Demo.ZKPROJ"}, "open-project-file"},
      {{"C:\\p\\demo.drom"}, "open-project-file"},
      {{"D:\\\xe5\xb7\xa5\xe7\xa8\x8b\\a.zkproject"}, "open-project-file"},
      {{"C:\\p\\Demo.zkproj", "extra"}, "window"},
      {{"C:\\p\\notes.txt"}, "window"},
      {{"C:\\p.drom\\notes"}, "window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args [{}]", core::Join(c.args, "|")));
    // Fresh fakes for each case keep the counter and the records of one case out of the next.
    Fakes f;
    const int code = entry::Run(f.Make(), c.args, entry::SteadyClock::time_point{});
    EXPECT_EQ(f.hit, c.mode);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(f.stderrBytes, "");
    const std::string hit = f.hit;
    if (hit == "window" || hit == "open-project-file") {
      // One read is expected even for the window: dispatch resolves the version before it calls
      // the project-file row, and Run uses the same value again when it fills the window call.
      EXPECT_EQ(f.versionReads, 1) << "modes 6 and 7 share one version resolution";
    } else {
      // These rows stand ahead of the project-file row, so dispatch has ended before anything asks
      // for the version.
      EXPECT_EQ(f.versionReads, 0) << "modes 1 to 5 do not resolve the version";
      EXPECT_TRUE(f.logLines.empty()) << "modes 1 to 5 write no start-up lines";
    }
  }
}

// Checks the shape in which arguments arrive: with the switch still in front for the ensure and VS
// Code CLI rows, as two bare folders for the J-Link row, and as the path with its letter case
// untouched for a project file.
TEST(Dispatch, HandlersReceiveTheirArguments) {
  struct Case {
    Args args;
    Args seen;
  };
  const Case cases[] = {
      {{"--ensure-tarvox", "M71x"}, {"--ensure-tarvox", "M71x"}},
      {{"--quillmere-run-vscode-cli", "r.json", "C:\\w", "code", "--list-extensions"},
       {"--quillmere-run-vscode-cli", "r.json", "C:\\w", "code", "--list-extensions"}},
      {{"--quillmere-install-jlink-devices", "C:\\JLink", "C:\\support"}, {"C:\\JLink", "C:\\support"}},
      {{"C:\\p\\Demo.ZKPROJ"}, {"C:\\p\\Demo.ZKPROJ"}},
  };
  for (const Case& c : cases) {
    Fakes f;
    entry::Run(f.Make(), c.args, entry::SteadyClock::time_point{});
    EXPECT_EQ(f.handlerArgs, c.seen) << core::Join(c.args, "|");
  }
  Fakes f;
  entry::Run(f.Make(), {"C:\\p\\a.drom"}, entry::SteadyClock::time_point{});
  // The opener gets the resolved version with the embedded text's line ending already trimmed.
  EXPECT_EQ(f.projectVersion, "v3.1.4.1");
}

TEST(Dispatch, ExitCodesAndStandardErrorLines) {
  // The text mixes ASCII with UTF-8 bytes, so the comparisons also show that a non-ASCII cause
  // reaches standard error unchanged. The ASCII word in front is what the log check below searches
  // for.
  const core::Status boom = core::Fail(core::NewError("boom: \xe6\x96\x87\xe4\xbb\xb6\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8"));
  struct Case {
    const char* name;
    std::function<void(Fakes&)> setup;
    Args args;
    int code;
    std::string message;
  };
  const std::string cause = boom.error().text;
  // The two rows that return a code write nothing here, even when the code is 1. The rows that
  // return a status turn a failure into exit code 1 and one line with the row's own prefix. A
  // window failure is reported as the bare cause, without a prefix.
  const Case cases[] = {
      {"ensure fails with its own code", [](Fakes& f) { f.ensureCode = 1; }, {"--ensure-tarvox", "M71x"}, 1, ""},
      {"uninstall code passes through", [](Fakes& f) { f.uninstallCode = 1; }, {"--uninstall-run", "p"}, 1, ""},
      {"launcher fails", [&](Fakes& f) { f.launcherStatus = boom; }, {"--quillmere-launch-vscode-installer", "s"}, 1,
       "Could not launch VS Code setup: " + cause},
      {"runner cannot write its result", [&](Fakes& f) { f.cliStatus = boom; },
       {"--quillmere-run-vscode-cli", "r", "w", "code"}, 1, "Could not run VS Code CLI command: " + cause},
      {"jlink fails", [&](Fakes& f) { f.jlinkStatus = boom; }, {"--quillmere-install-jlink-devices", "a", "b"}, 1,
       "Could not install J-Link devices: " + cause},
      {"opener fails on a missing .drom", [&](Fakes& f) { f.projectStatus = boom; }, {"C:\\nowhere\\x.drom"}, 1,
       "Could not open associated project: " + cause},
      {"window layer fails", [&](Fakes& f) { f.windowStatus = boom; }, {}, 1, cause},
      {"window closes normally", [](Fakes&) {}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    c.setup(f);
    EXPECT_EQ(entry::Run(f.Make(), c.args, entry::SteadyClock::time_point{}), c.code);
    EXPECT_EQ(StderrMessage(f.stderrBytes), c.message);
    for (const auto& line : f.logLines) EXPECT_EQ(line.find("boom"), std::string::npos) << "failures go to stderr only";
  }
}

// The arguments match the ensure row and its handler does run, setting hit to "ensure-tarvox".
// Since it declines, the remaining rows are tried, none matches, and the window overwrites hit.
TEST(Dispatch, HandlerThatDeclinesFallsThroughToWindow) {
  Fakes f;
  f.ensureAccepts = false;
  EXPECT_EQ(entry::Run(f.Make(), {"--ensure-tarvox", "M71x"}, entry::SteadyClock::time_point{}), 0);
  EXPECT_EQ(f.hit, "window");
}

TEST(Dispatch, DispatchModesNeverOpensTheWindow) {
  Fakes f;
  const entry::Entry e = f.Make();
  // No value means that no row took the arguments, which differs from exit code 0: the caller
  // still has to decide what to do with them.
  EXPECT_EQ(entry::DispatchModes(e, {}), std::nullopt);
  EXPECT_EQ(entry::DispatchModes(e, {"--gtest_filter=*"}), std::nullopt);
  EXPECT_EQ(f.hit, "");
  // Set after the entry was built, yet it counts, because the handler reads the field through its
  // pointer when it is called.
  f.uninstallCode = 1;
  EXPECT_EQ(entry::DispatchModes(e, {"--uninstall-run", "p"}), 1);
}

TEST(Dispatch, EntryWithoutWindowModeSaysSoOnStderr) {
  entry::Entry e = entry::NewEntry();
  // Without a window function, Run uses its built-in fallback, which fails with a fixed text. The
  // empty argument list matches no row, so the run gets as far as that.
  e.window = nullptr;
  std::string err;
  e.writeStderr = [&](std::string_view b) { err += b; };
  e.log = [](std::string_view) {};
  EXPECT_EQ(entry::Run(e, {}, entry::SteadyClock::now()), 1);
  EXPECT_EQ(StderrMessage(err), "the main window is not part of this build of Quillmere");
}

TEST(Version, ResolutionOrder) {
  int reads = 0;
  const auto embedded = [&](std::string text) {
    // The text is copied into the returned function, since the parameter is gone by the time it is
    // called; the counter is shared by reference so that reads add up across calls.
    return [&reads, text] {
      ++reads;
      return text;
    };
  };
  EXPECT_EQ(entry::CurrentAppVersion(" v1.2.3.4 \n", embedded("v9.9.9.9\r\n")), "v1.2.3.4");
  EXPECT_EQ(reads, 0) << "the build setting wins without reading the embedded text";
  EXPECT_EQ(entry::CurrentAppVersion("", embedded("v2.0.0.1\r\n")), "v2.0.0.1");
  // Text made only of white space counts as absent in both sources, so the result is the fixed
  // fallback. The next check shows that a null reader ends in the same place.
  EXPECT_EQ(entry::CurrentAppVersion("  ", embedded(" \r\n")), "v0.0.0.0");
  EXPECT_EQ(entry::CurrentAppVersion("", nullptr), "v0.0.0.0");
}

TEST(WindowMode, WebviewFolderAndFirstTimingLine) {
  struct Case {
    std::string localAppData;
    std::string folder;
  };
  // Surrounding blanks, forward slashes and a trailing separator must lead to the same folder, as
  // a different spelling would give the browser a different profile path. A blank base gives an
  // empty folder and not a path without its base.
  const Case cases[] = {
      {"  C:\\Users\\a\\AppData\\Local \t", "C:\\Users\\a\\AppData\\Local\\Quillmere\\webview"},
      {"C:/Users/a/AppData/Local/", "C:\\Users\\a\\AppData\\Local\\Quillmere\\webview"},
      {"", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localAppData);
    EXPECT_EQ(entry::StableWebviewUserDataPath(c.localAppData), c.folder);
    Fakes f;
    f.localAppData = c.localAppData;
    entry::Run(f.Make(), {}, entry::SteadyClock::time_point{});
    EXPECT_EQ(f.windowWebview, c.folder);
    EXPECT_EQ(f.windowVersion, "v3.1.4.1");
    if (c.folder.empty()) {
      EXPECT_TRUE(f.logLines.empty());
    } else {
      // Exactly one line is expected: the fake window calls none of the timing callbacks it is
      // given.
      EXPECT_EQ(f.logLines, std::vector<std::string>{"[Startup] WebView2 profile: " + c.folder});
    }
  }
}

TEST(StderrLine, FormatIsZeroPaddedLocalTime) {
  struct Case {
    int64_t unix;
    int offset;
    const char* line;
  };
  // The offset is in seconds east of UTC and is passed in, so the time zone of the machine plays
  // no part. The first instant is 04:07:09 UTC: eight hours more gives 12:07:09, and five hours
  // less gives 23:07:09 on the day before. The last instant has one-digit month, day, hour, minute
  // and second, which shows the padding.
  const Case cases[] = {
      {1772683629, 8 * 3600, "2026/03/05 12:07:09 Could not x: y\n"},
      {1772683629, 0, "2026/03/05 04:07:09 Could not x: y\n"},
      {1772683629, -5 * 3600, "2026/03/04 23:07:09 Could not x: y\n"},
      {1767323045, 0, "2026/01/02 03:04:05 Could not x: y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry::FormatStderrLine(c.unix, c.offset, "Could not x: y"), c.line);
}

// The stamp of the line through the dispatcher, against the local time Windows itself reports for
// the same instant (under Wine: the time zone of the Wine prefix).
TEST(StderrLine, StampMatchesWindowsLocalTime) {
  Fakes f;
  // A failing window is the shortest way to a standard-error line through Run; its message is just
  // "x".
  f.windowStatus = core::Fail(core::NewError("x"));
  entry::Entry e = f.Make();
  const int64_t instant = 1772683629;
  e.wallNow = [&] { return core::Clock::time_point{std::chrono::seconds(instant)}; };
  entry::Run(e, {}, entry::SteadyClock::time_point{});

  // FILETIME counts units of 100 nanoseconds from 1601, and 11644473600 is the number of seconds
  // from there to 1970. The sum is scaled by ten million and then split into its low and high 32
  // bits.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(instant) + 11644473600ULL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME su{}, local{};
  ASSERT_TRUE(::FileTimeToSystemTime(&utc, &su));
  // A null zone means the zone currently set. The call applies the daylight-saving rule that holds
  // on the given date, not the one in force on the day the test runs.
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &su, &local));
  EXPECT_EQ(f.stderrBytes, fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} x\n", local.wYear, local.wMonth,
                                       local.wDay, local.wHour, local.wMinute, local.wSecond));
}

// The real executable: a Windows-subsystem program whose standard-error line reaches the pipe its
// parent handed over, and whose exit code is the entry point's. Every unmatched command line goes
// to window mode, which fails here because the named browser does not exist.
TEST(Executable, UnmatchedCommandLinesOpenTheWindow) {
  const std::string exe = testutil::HelperProgram("Quillmere");
  std::vector<std::string> env = core::Environ();
  env.push_back("QUILLMERE_BROWSER=C:\\no\\such\\browser.exe");
  // Three kinds of unmatched input: no argument, a switch without its value, and a path with
  // non-ASCII letters whose extension is not a project file's.
  for (const Args& args : {Args{}, Args{"--ensure-tarvox"}, Args{"C:\\p\\\xe9\xa1\xb9\xe7\x9b\xae.txt"}}) {
    SCOPED_TRACE(core::Join(args, "|"));
    process::Command cmd{exe, args};
    cmd.env = env;
    auto out = testutil::RunProgram(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->exitCode, 1u);
    EXPECT_EQ(out->stdoutBytes, "");
    // Only the start of the message is compared, as the reason after the last colon comes from the
    // failed start.
    EXPECT_TRUE(core::HasPrefix(StderrMessage(out->stderrBytes), "open the window: start C:\\no\\such\\browser.exe: "))
        << out->stderrBytes;
  }
}

// The project-file mode's own job, with the whole application object: a path whose extension the
// opener does not know (the file association never hands one over, but the mode's row decides
// apart from the opener) fails with the opener's text on standard error and exit code 1.
TEST(ProjectFileMode, TheOpenerRefusesAnUnknownExtension) {
  entry::Entry e = entry::NewEntry();
  // The table is replaced by this single row, and its test accepts any path, so the .txt file gets
  // past the row and reaches the real opener.
  e.modes = {entry::ProjectFileMode([](std::string_view) { return true; }, entry::OpenAssociatedProject)};
  std::string err;
  e.writeStderr = [&](std::string_view b) { err += b; };
  EXPECT_EQ(entry::Run(e, {"C:\\p\\notes.txt"}, entry::SteadyClock::now()), 1);
  // The Chinese text says that the project file type is not supported and then names the path.
  EXPECT_EQ(StderrMessage(err), "Could not open associated project: 不支持的工程文件类型：C:\\p\\notes.txt");
}

// The real executable with one project file that cannot be opened: the line and the exit code,
// and no window. A project file saved in the home folder never makes the home a project: the
// user's global Codex configuration and every other file there stay as they were, and neither VS
// Code (found where its user installer puts it) nor the chip tool (installed) is started.
TEST(Executable, AProjectFileThatCannotBeOpenedFailsWithItsLine) {
  const std::string exe = testutil::HelperProgram("Quillmere");
  const std::string dir = testutil::MakeTempSubdir("assoc");
  testutil::WriteTextFile(winpath::Join(dir, "empty.drom"), "not a zip");
  const std::string home = core::Getenv("USERPROFILE");
  // Settings of the user's own, which a project set-up in this folder could overwrite; the
  // snapshot below would show a change.
  testutil::WriteTextFile(winpath::Join(home, ".codex", "config.toml"), "model = \"o3\"\nmodel_provider = \"mine\"\n");
  testutil::WriteTextFile(winpath::Join(home, "board.zkproj"),
                          "{\"schema\":1,\"project\":{\"name\":\"board\"},\"vesk\":{\"tarvoxSeries\":\"R90x\"}}\n");
  testutil::WriteTextFile(winpath::Join(home, "board.drom"),
                          fakes::BuildZip({fakes::ZipFile("sub/lastloadproject.DAT",
                                                          "{\"mcuName_packg\":\"VeskR90AB_QFN48\",\"projectIDE\":3}")}));
  auto vscode = fakes::InstallFakeVSCode(fakes::DefaultVSCodeInstallDir(), testutil::ProgramDir());
  ASSERT_TRUE(vscode) << vscode.error().Text();
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
  // With the tool in place, a missing start log later means that it was not started, rather than
  // that it could not be found.
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath("R90x")));
  // Taken after the set-up has finished writing, so a difference later can come only from the runs
  // that follow.
  const auto homeBefore = testutil::FilesBelow(home);
  std::vector<std::string> env = core::Environ();
  env.push_back("QUILLMERE_BROWSER=C:\\no\\such\\browser.exe");
  // The text says that a project folder must not be or contain the user's folder, the Quillmere
  // install folder or the project root, and that writing was refused. It ends with the folder
  // concerned, here the home folder.
  const std::string refused = "工程目录不能是或包含用户目录、Quillmere 安装目录或工程根目录，为免改动用户的全局配置（如 Codex 的 "
                              ".codex\\config.toml）已拒绝写入：" + home;
  struct Case {
    std::string arg;
    std::string message;  // a prefix
  } cases[] = {
      {winpath::Join(dir, "missing.DROM"), ".drom 工程文件不存在：" + winpath::Join(dir, "missing.DROM")},
      {winpath::Join(dir, "empty.drom"), "无法读取 .drom ZIP 文件："},
      {winpath::Join(dir, "gone.zkproj"), "工程文件不存在：" + winpath::Join(dir, "gone.zkproj")},
      {winpath::Join(home, "board.zkproj"), refused},
      {winpath::Join(home, "board.drom"), "补齐 Quillmere 工程配置失败：" + refused},
  };
  // The cases share one home and one set of fakes, so the checks after the loop cover the five
  // runs together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    process::Command cmd{exe, {c.arg}};
    cmd.env = env;
    auto out = testutil::RunProgram(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().text;
    EXPECT_EQ(out->exitCode, 1u);
    EXPECT_EQ(out->stdoutBytes, "");
    EXPECT_TRUE(core::HasPrefix(StderrMessage(out->stderrBytes), "Could not open associated project: " + c.message))
        << out->stderrBytes;
  }
  EXPECT_EQ(testutil::FilesBelow(home), homeBefore);
  // The fake editor records its calls, so an empty record shows that no run got as far as opening
  // it.
  EXPECT_EQ(vscode->Calls().size(), 0u);
  EXPECT_FALSE(core::Stat(winpath::Join(tarvox::SeriesDir("R90x"), "drom-starts.log")));

  // The chip tool's series missing: the .drom in the home folder is refused before the series is
  // downloaded for it, with the same line.
  testutil::RemoveTree(tarvox::SeriesDir("R90x"));
  process::Command cmd{exe, {winpath::Join(home, "board.drom")}};
  cmd.env = env;
  auto out = testutil::RunProgram(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->exitCode, 1u);
  // The whole message is compared this time, so nothing about a download may follow the refusal.
  EXPECT_EQ(StderrMessage(out->stderrBytes), "Could not open associated project: 补齐 Quillmere 工程配置失败：" + refused);
  EXPECT_FALSE(core::Stat(tarvox::ExePath("R90x"))) << "the series was installed for a folder that is refused";
  EXPECT_EQ(testutil::FilesBelow(home), homeBefore);
}

// Project files opened at once, as double-clicks on four .drom files start four processes of the
// program: each writes its project's files, then reads the project list, adds its entry and writes
// the list back. No process loses another's entry, and no two projects get one port, though they
// lie outside every scan root (only the list, and the ports the processes have claimed meanwhile,
// make them known).
TEST(Executable, SeveralAssociationsAtOnceKeepEveryListEntry) {
  const std::string exe = testutil::HelperProgram("Quillmere");
  auto vscode = fakes::InstallFakeVSCode(fakes::DefaultVSCodeInstallDir(), testutil::ProgramDir());
  ASSERT_TRUE(vscode) << vscode.error().Text();
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath("R90x")));
  std::vector<std::string> env = core::Environ();
  env.push_back("QUILLMERE_BROWSER=C:\\no\\such\\browser.exe");
  const std::string listFile = projects::ListFilePath(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere"));
  constexpr int kProcesses = 4;
  std::vector<std::string> folders;
  // The second round meets a list already filled by the first, so older entries have to survive
  // new writers as well. The folders of both rounds are kept, 2 × 4 = 8, and checked together at
  // the end.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string parent = testutil::MakeTempSubdir("boards-" + std::to_string(round));
    std::vector<std::string> drom;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string folder = winpath::Join(parent, "board" + std::to_string(i));
      folders.push_back(folder);
      drom.push_back(winpath::Join(folder, "x.drom"));
      testutil::WriteTextFile(drom.back(), fakes::BuildZip({fakes::ZipFile("sub/lastloadproject.DAT",
                                                                           "{\"mcuName_packg\":\"VeskR90AB_QFN48\",\"projectIDE\":3}")}));
    }
    // Each thread writes only the element with its own index and the vector is not resized, so no
    // lock is needed. A slot that was never filled reads "not run".
    std::vector<core::Result<process::Output>> outs(kProcesses, core::Fail(core::NewError("not run")));
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop goes on changing it while the threads
    // start. The rest is captured by reference and outlives the threads, which are joined within
    // the round.
    for (int i = 0; i < kProcesses; ++i)
      threads.emplace_back([&, i] {
        process::Command cmd{exe, {drom[i]}};
        cmd.env = env;
        // Limits the wait, so that processes blocking one another end in a failed check and not in
        // an endless test.
        auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::minutes(4));
        outs[i] = testutil::RunProgram(cmd, ctx);
        cancel();
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kProcesses; ++i) {
      // Asserted here and not in the thread: a fatal assertion leaves only the function it stands
      // in, and leaving the test before the join would destroy running threads.
      ASSERT_TRUE(outs[i].has_value()) << outs[i].error().text;
      EXPECT_EQ(outs[i]->exitCode, 0u) << outs[i]->stderrBytes;
    }
  }
  std::set<std::string> listed;
  // Paths are lowered here and in the lookup below, so a difference in letter case does not count
  // as a missing entry.
  for (const projects::Summary& s : projects::ReadFile(listFile)) listed.insert(core::ToLower(s.Path));
  std::map<std::string, std::string> ports;  // URL -> folder
  for (const std::string& folder : folders) {
    EXPECT_TRUE(listed.count(core::ToLower(folder))) << folder << " is missing from the list";
    const auto endpoint = projects::ReadTarvoxMCPConfig(folder, projects::Manifest{});
    ASSERT_TRUE(endpoint) << endpoint.error().Text();
    // emplace leaves an existing URL alone and returns its entry, so on a clash fresh is false and
    // the message can name both folders.
    const auto [at, fresh] = ports.emplace(endpoint->URL, folder);
    EXPECT_TRUE(fresh) << folder << " got " << endpoint->URL << ", the port of " << at->second;
  }
}

}  // namespace
