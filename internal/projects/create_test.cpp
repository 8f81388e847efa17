// Project creation as the wizard asks for it: the service with the fake chip tool installed under
// the test's own LOCALAPPDATA, real files and a real port probe; the chip tool install, the AI
// configuration and the remembered root are stubbed where the service takes them as dependencies.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/list.h"
#include "internal/projects/mcp.h"
#include "internal/projects/service.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/version.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// 2026-02-14T08:15:00Z; random bytes 00 01 02 ... of the length asked for.
constexpr int64_t kFixedUnix = 1771056900;

// Neither source captures anything, so a service may keep them after this function returns. For n
// = 4 the bytes are 00 01 02 03, which gives the same generated values in each run and makes the
// golden files comparable.
projects::TimeAndRandom FixedSources() {
  projects::TimeAndRandom src;
  src.now = [] { return core::Clock::from_time_t(kFixedUnix); };
  src.randomBytes = [](size_t n) -> core::Result<std::string> {
    std::string b;
    for (size_t i = 0; i < n; ++i) b += static_cast<char>(i);
    return b;
  };
  return src;
}

// Puts the fake where the installed chip tool of the series is looked for, below the LOCALAPPDATA
// in force at the call. The folder must exist before the copy. A failed ASSERT leaves just this
// helper; the calling test goes on with the failure recorded.
void InstallFakeDrom(const std::string& series) {
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir(series)));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath(series)));
}

// The checked-in expected files of a created project.
std::string GoldenPath(const std::string& name) {
  return winpath::Join(testutil::SourceDir(), "tests", "fixtures", "projects", name);
}

// Compares a written file with its golden file after the values that differ per run are put back
// as placeholders: @LOCAL@ for LOCALAPPDATA (as JSON writes it), @PORT@ for the MCP port.
// QUILLMERE_UPDATE_GOLDEN=1 writes the golden file instead.
void ExpectGolden(const std::string& name, std::string actual, int port) {
  std::string local = core::Getenv("LOCALAPPDATA");
  std::string escaped;
  for (char c : local) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  for (size_t at; (at = actual.find(escaped)) != std::string::npos;) actual.replace(at, escaped.size(), "@LOCAL@");
  // The host is part of the search, so the same digits elsewhere in the file stay as they are.
  const std::string portText = "127.0.0.1:" + std::to_string(port);
  for (size_t at; (at = actual.find(portText)) != std::string::npos;) actual.replace(at, portText.size(), "127.0.0.1:@PORT@");
  if (!core::Getenv("QUILLMERE_UPDATE_GOLDEN").empty()) {
    testutil::WriteTextFile(GoldenPath(name), actual);
    return;
  }
  EXPECT_EQ(actual, testutil::ReadTextFile(GoldenPath(name))) << name;
}

// The service as a test builds it: folders below the test's tree, a fixed toolchain and J-Link
// folder, R90x supported, the real chip tool version and instruction reader.
struct Fixture {
  std::string root = winpath::Join(testutil::TestTempDir(), "projects-root");
  std::vector<std::string> supported = {"R90x"};
  int installs = 0;
  // This closure and those in Deps hold `this`, so a Fixture must stay in place and outlive the
  // service made from it. The count is part of this default body: a test that assigns another
  // install no longer counts installs.
  std::function<core::Status(std::string_view)> install = [this](std::string_view series) -> core::Status {
    ++installs;
    InstallFakeDrom(std::string(series));
    return {};
  };
  std::vector<std::string> remembered;
  core::Status rememberResult;
  int refreshes = 0;

  // The closures read the fixture at each call, so a change to supported, install or
  // rememberResult after NewService takes effect in the running service. CodexInstructions is left
  // unset, so creation starts the installed fake for its instructions. A test that needs another
  // dependency changes the returned struct before handing it over.
  projects::ServiceDependencies Deps() {
    projects::ServiceDependencies d;
    d.DefaultProjectRoot = [this] { return root; };
    d.DefaultAIProvider = [] { return "codex"; };
    d.InstallRoot = [] { return winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere"); };
    d.ToolchainRoot = [] { return "C:\\Toolchain"; };
    d.JLinkRoot = [] { return "C:\\SEGGER\\JLink"; };
    d.UserHome = [] { return core::Getenv("USERPROFILE"); };
    d.WorkingDir = [] { return testutil::TestTempDir(); };
    d.InstallSeries = [this](std::string_view s) { return install(s); };
    d.AISupportedSeries = [this] { return supported; };
    d.QuillmereVersion = [] { return " v1.0.0.0 "; };
    d.TarvoxVersion = [](std::string_view s) { return tarvox::InstalledExecutableVersionText(s); };
    d.RememberDefaultRoot = [this](std::string_view folder) {
      remembered.emplace_back(folder);
      return rememberResult;
    };
    d.RefreshAgentContextDocs = [this] { ++refreshes; };
    d.Sources = FixedSources();
    return d;
  }
};

projects::CreateRequest Request(std::string name, std::string location, std::string series = "R90x") {
  projects::CreateRequest r;
  r.Name = std::move(name);
  r.Location = std::move(location);
  r.Series = std::move(series);
  r.DevelopmentEnvironment = "vscode_gcc";
  r.AIProvider = "codex";
  return r;
}

// The entries of a folder, folders marked with a trailing "\".
Names Listing(const std::string& dir) {
  Names out;
  // A folder that cannot be read gives an empty list, not a failure, so an empty result does not
  // prove that the folder exists.
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) out.push_back(e.name + (e.isDir ? "\\" : ""));
  return out;
}

// Every file below a folder, relative, in walk order.
Names Files(const std::string& dir, const std::string& prefix = "") {
  Names out;
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) {
      // A folder shows up through its files alone: ".claude" with settings.local.json in it gives
      // ".claude\settings.local.json", and an empty folder gives nothing. The prefix carries the
      // path walked so far.
      if (e.isDir) {
        for (auto& f : Files(winpath::Join(dir, e.name), prefix + e.name + "\\")) out.push_back(f);
      } else {
        out.push_back(prefix + e.name);
      }
    }
  return out;
}

bool HasTemporaryFolder(const std::string& location) {
  for (const std::string& e : Listing(location))
    if (core::HasPrefix(e, ".") && e.find("-quillmere-") != std::string::npos) return true;
  return false;
}

// Returns 0 when the project's MCP configuration cannot be read. Otherwise the URL must start with
// the 17 characters cut off here; stoi then reads the port and stops at the first character that
// is no digit, so a path behind it does no harm.
int PortOf(const std::string& projectDir) {
  auto mcp = projects::ReadTarvoxMCPConfig(projectDir, projects::Manifest{});
  if (!mcp) return 0;
  return std::stoi(mcp->URL.substr(std::string("http://127.0.0.1:").size()));
}

TEST(ProjectsCreate, WritesEveryFileOfANewProject) {
  testutil::EnvScope env;
  env.Set("PATH", "C:\\windows\\system32;C:\\windows");
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string location = f.root;  // a scan root that is not there yet

  const projects::CreateResult r = svc->CreateProject(Request("Blinky_Demo", location));
  ASSERT_TRUE(r.OK) << r.Message;
  EXPECT_EQ(r.Message, "工程已创建。");
  const std::string dir = winpath::Join(location, "Blinky_Demo");
  // The id is the name in lower case. The moment is fixed, but it is written with the machine's
  // local offset, so the expected text is computed rather than spelled out.
  const projects::Summary want{"blinky_demo", "Blinky_Demo", dir, "R90x", "", "vscode_gcc", "codex",
                               core::FormatRFC3339(kFixedUnix, core::LocalOffsetSeconds(kFixedUnix)), ""};
  EXPECT_EQ(r.Project, want);

  EXPECT_EQ(Files(dir), (Names{".claude\\settings.local.json", ".codex\\config.toml", ".gitignore", ".mcp.json",
                               ".vscode\\settings.json", "Blinky_Demo.zkproj"}));
  // The port comes from a real probe and can differ between runs. That is why its range is checked
  // here and the golden files hold a placeholder for it.
  const int port = PortOf(dir);
  ASSERT_GE(port, projects::kFirstTarvoxMCPPort);
  ASSERT_LE(port, projects::kLastTarvoxMCPPort);
  ExpectGolden("Blinky_Demo.zkproj", testutil::ReadTextFile(winpath::Join(dir, "Blinky_Demo.zkproj")), port);
  ExpectGolden("mcp.json", testutil::ReadTextFile(winpath::Join(dir, ".mcp.json")), port);
  ExpectGolden("settings.local.json", testutil::ReadTextFile(winpath::Join(dir, ".claude", "settings.local.json")), port);
  ExpectGolden("gitignore", testutil::ReadTextFile(winpath::Join(dir, ".gitignore")), port);
  ExpectGolden("config.toml", testutil::ReadTextFile(winpath::Join(dir, ".codex", "config.toml")), port);
  ExpectGolden("vscode-settings.json", testutil::ReadTextFile(winpath::Join(dir, ".vscode", "settings.json")), port);

  // Nothing else in the location; the series was there already; the list holds the project first.
  EXPECT_EQ(Listing(location), (Names{"Blinky_Demo\\"}));
  EXPECT_EQ(f.installs, 0);
  const auto list = projects::ReadFile(projects::ListFilePath(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere")));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().Path, dir);
  EXPECT_EQ(list.front().LastOpenedAt, want.LastOpenedAt);
  // What is remembered is the location that was asked for, not the project's own folder below it.
  EXPECT_EQ(f.remembered, (Names{location}));
  EXPECT_EQ(f.refreshes, 1);
  // The chip tool was asked for its instructions once, in this process's working folder.
  const std::string starts = testutil::ReadTextFile(winpath::Join(tarvox::SeriesDir("R90x"), "drom-starts.log"));
  EXPECT_EQ(starts, osutil::WorkingDirOrDot() + "\tcommand\tclaude_hook\r\n");

  // A second project of the same name is refused; another one below the same scan root finds the
  // first one's port reserved.
  EXPECT_EQ(svc->CreateProject(Request("Blinky_Demo", location)).Message, "工程目录已存在：" + dir);
  const auto second = svc->CreateProject(Request("Second", location));
  ASSERT_TRUE(second.OK) << second.Message;
  const int secondPort = PortOf(winpath::Join(location, "Second"));
  // The search for a port goes upwards, so passing over the reserved one gives a higher number.
  EXPECT_GT(secondPort, port);
}

TEST(ProjectsCreate, FailuresAfterTheRenameAreOnlyLoggedAndTheTokenNeverIs) {
  InstallFakeDrom("R90x");
  Fixture f;
  // Two steps that follow the rename are made to fail here: remembering the root and, through the
  // blocked folder below, writing the project list. The project is already in place by then, so
  // the result must still be OK and the causes are looked for in the log.
  f.rememberResult = core::Fail(core::NewError("默认工程目录必须是绝对路径。"));
  auto deps = f.Deps();
  // The list's folder is a file: the list cannot be written.
  const std::string blocked = winpath::Join(testutil::TestTempDir(), "blocked");
  testutil::WriteTextFile(blocked, "x");
  deps.InstallRoot = [blocked] { return blocked; };
  deps.Sources.randomBytes = nullptr;  // a real token
  auto svc = projects::NewService(std::move(deps));
  const std::string location = testutil::MakeTempSubdir("loc");

  const auto r = svc->CreateProject(Request("Demo", location));
  ASSERT_TRUE(r.OK) << r.Message;
  // The token is taken from the written configuration, so the last check searches the log for the
  // value that is really in use.
  auto mcp = projects::ReadTarvoxMCPConfig(winpath::Join(location, "Demo"), projects::Manifest{});
  ASSERT_TRUE(mcp) << mcp.error().text;
  EXPECT_EQ(mcp->Token.size(), 64u);
  const std::string log = testutil::ReadTextFile(applog::Path());
  EXPECT_NE(log.find("[Project] project created but summary persistence failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("[Project] created but could not remember project root " + core::Quote(location) +
                     ": 默认工程目录必须是绝对路径。"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(mcp->Token), std::string::npos);
}

TEST(ProjectsCreate, RequestChecksComeFirstAndLeaveNothing) {
  InstallFakeDrom("R90x");
  struct Case {
    const char* what;
    projects::CreateRequest request;
    std::vector<std::string> supported;
    const char* message;
  };
  auto with = [](projects::CreateRequest r, auto change) {
    change(r);
    return r;
  };
  // Named but not made: after each refused request the folder must still be missing.
  const std::string loc = winpath::Join(testutil::TestTempDir(), "loc");
  // Apart from the part under test, the requests are valid, so the message shows which check
  // answered. Two series are refused although their supported list names them, which means the
  // form of a series is checked before the list. The chip is used whole when the series is empty,
  // hence "VeskM717KA" in the message. The environment id is compared with its case, and " c:/ "
  // is the same drive root as "C:\".
  const Case cases[] = {
      {"no series and no chip", Request("P", loc, ""), {"R90x"}, "请选择 Tarvox 系列。"},
      {"a chip stands in for the series",
       with(Request("P", loc, ""), [](auto& r) { r.Chip = "VeskM717KA"; }),
       {"R90x"},
       "当前 AI 配置未支持 Tarvox VeskM717KA 系列。"},
      {"a supported series that may not name a folder or stand in a command",
       Request("P", loc, "a\"&b"),
       {"R90x", "a\"&b"},
       "请选择 Tarvox 系列。"},
      {"a path for a series", Request("P", loc, "R90x\\..\\M71x"), {"R90x", "R90x\\..\\M71x"}, "请选择 Tarvox 系列。"},
      {"an empty supported list supports nothing", Request("P", loc), {}, "当前 AI 配置未支持 Tarvox R90x 系列。"},
      {"the name rules", Request("a b", loc), {"R90x"},
       "工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。"},
      {"the development environment as listed",
       with(Request("P", loc), [](auto& r) { r.DevelopmentEnvironment = "VSCODE_GCC"; }),
       {"R90x"},
       "请选择开发环境。"},
      {"no location", Request("P", "  "), {"R90x"}, "请选择工程存放路径。"},
      {"a drive root", Request("P", "C:\\"), {"R90x"}, "存放路径不能是磁盘根目录。"},
      {"a drive without a folder", Request("P", "D:"), {"R90x"}, "存放路径不能是磁盘根目录。"},
      {"a drive root with slashes and blanks", Request("P", " c:/ "), {"R90x"}, "存放路径不能是磁盘根目录。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.supported = c.supported;
    auto svc = projects::NewService(f.Deps());
    const auto r = svc->CreateProject(c.request);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Project, projects::Summary{});
    EXPECT_EQ(f.installs, 0);
    EXPECT_FALSE(core::Stat(loc)) << "the location was made";
  }
}

TEST(ProjectsCreate, NormalisedRequestKeepsTheSeriesAsTypedAndTheProviderAsSent) {
  // The members are name, location, series, chip, environment and provider. The first five are
  // trimmed; a blank environment becomes vscode_gcc, and an empty series takes the chip. The
  // provider is different: an empty one is replaced by the default, and neither the default nor a
  // sent value is trimmed, so " merovant " and " other " keep their blanks.
  const projects::CreateRequest in{"  Blink-1 ", " D:\\p ", " r90x ", " ", " ", ""};
  const projects::CreateRequest out = projects::NormalizeCreateRequest("codex", in);
  EXPECT_EQ(out, (projects::CreateRequest{"Blink-1", "D:\\p", "r90x", "", "vscode_gcc", "codex"}));
  EXPECT_EQ(projects::NormalizeCreateRequest(" merovant ", in).AIProvider, " merovant ");
  EXPECT_EQ(projects::NormalizeCreateRequest("codex", {"n", "l", "", " R90x ", "", " other "}),
            (projects::CreateRequest{"n", "l", "R90x", "R90x", "vscode_gcc", " other "}));

  // Through creation: the series as typed in the manifest and the list entry.
  InstallFakeDrom("R90x");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string location = testutil::MakeTempSubdir("loc");
  auto r = svc->CreateProject(Request("Blink-1", location, " r90x "));
  ASSERT_TRUE(r.OK) << r.Message;
  // The trimmed text stays "r90x" although the fake was installed as R90x. Its version is still
  // found further down, because Windows ignores case in file names.
  EXPECT_EQ(r.Project.Chip, "r90x");
  const auto manifest = projects::DecodeManifest(testutil::ReadTextFile(winpath::Join(location, "Blink-1", "Blink-1.zkproj")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Vesk.TarvoxSeries, "r90x");
  EXPECT_EQ(manifest->Quillmere.TarvoxVersion, "1.0.0.7");
}

TEST(ProjectsCreate, NameRules) {
  const char* const blank = "请输入工程名称。";
  const char* const windows = "工程名不能包含 Windows 文件名非法字符。";
  const char* const ascii = "工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。";
  const char* const special = "工程名不能包含会影响命令行或 Makefile 的特殊字符。";
  const char* const dot = "工程名不能以“.”结尾。";
  const char* const device = "工程名不能使用 Windows 保留的设备名（如 CON、NUL、COM1）。";
  // A null message means the name is accepted; " padded " passes because blanks around it do not
  // count. Device names are compared without case and up to the first dot, so "aux.tar.gz" is
  // refused as aux, while "COM10", "CONSOLE" and "nul-x" are different names. A tab inside a name
  // falls under the ASCII rule, not the file name rule.
  const std::pair<const char*, const char*> cases[] = {
      {"Blink-1", nullptr}, {"a.b", nullptr},      {"x_y", nullptr},     {" padded ", nullptr}, {"COM10", nullptr},
      {"CONSOLE", nullptr}, {"nul-x", nullptr},    {"-lead", nullptr},   {"", blank},          {" \t ", blank},
      {"a:b", windows},     {"a<b", windows},      {"a\"b", windows},    {"a/b", windows},     {"a\\b", windows},
      {"a|b", windows},     {"a?b", windows},      {"a*b", windows},     {"a b", ascii},       {"工程", ascii},
      {"a\x7f", ascii},     {"a\xff", ascii},      {"a\tb", ascii},      {"a&b", special},     {"a(b", special},
      {"a)b", special},     {"a^b", special},      {"a%b", special},     {"a!b", special},     {"a'b", special},
      {"a;b", special},     {"a`b", special},      {".", dot},           {"..", dot},          {"demo.", dot},
      {"CON", device},      {"nul.c", device},     {"Com1", device},     {"LPT9.txt", device}, {"aux.tar.gz", device},
      {"conout$", device},  {"lpt0", device},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const core::Status st = projects::ValidateName(name);
    EXPECT_EQ(st.has_value(), message == nullptr);
    // The check above does not stop the test on a mismatch, so both sides are tested before
    // error() is read and the message compared.
    if (!st && message) {
      EXPECT_EQ(st.error().text, message);
    }
  }
}

TEST(ProjectsCreate, AnExistingTargetIsReportedAfterTheSeriesInstall) {
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const std::string location = testutil::MakeTempSubdir("loc");
  const std::string target = winpath::Join(location, "Demo");
  // A plain file blocks the name just as a folder would. The series is not installed yet, so the
  // count of 1 below shows that the install runs before the target is looked at, and the installed
  // series stays although creation fails.
  testutil::WriteTextFile(target, "a file");

  const auto r = svc->CreateProject(Request("Demo", location));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Message, "工程目录已存在：" + target);
  EXPECT_EQ(f.installs, 1);
  EXPECT_TRUE(projects::IsTarvoxSeriesInstalled("R90x"));
  EXPECT_EQ(Listing(location), (Names{"Demo"}));
  EXPECT_EQ(testutil::ReadTextFile(target), "a file");

  // A failed install ends creation with its message; without an install dependency there is none.
  f.install = [](std::string_view) -> core::Status { return core::Fail(core::NewError("boom")); };
  // M71x is not in the supported list yet, so creation ends before the failing install is reached.
  // The service reads the list at each call, so extending it on the next line is enough to get as
  // far as "boom" with the same service.
  EXPECT_EQ(svc->CreateProject(Request("Demo", location, "M71x")).Message, "当前 AI 配置未支持 Tarvox M71x 系列。");
  f.supported = {"R90x", "M71x"};
  EXPECT_EQ(svc->CreateProject(Request("Other", location, "M71x")).Message, "下载 M71x 失败：boom");
  auto deps = f.Deps();
  deps.InstallSeries = nullptr;
  EXPECT_EQ(projects::NewService(std::move(deps))->CreateProject(Request("Other", location, "M71x")).Message,
            "下载 M71x 失败：未配置 Tarvox 安装服务");
  EXPECT_EQ(Listing(location), (Names{"Demo"}));
}

// Each failure between the temporary folder and the rename removes that folder; the target is
// never made, and a target that appeared meanwhile is never replaced.
TEST(ProjectsCreate, NoTemporaryFolderIsLeftAfterAFailure) {
  InstallFakeDrom("R90x");
  const std::string location = testutil::MakeTempSubdir("loc");
  const std::string target = winpath::Join(location, "Demo");
  struct Case {
    const char* what;
    std::function<void(projects::ServiceDependencies&)> setup;
    const char* messagePrefix;
  };
  // The cases stop creation at successive points. The fake prints what claude_hook.out holds, here
  // a byte order mark and blanks, which counts as nothing. The third source refuses a request for
  // 8 bytes and serves other lengths, so the token succeeds and the instance id fails. The last
  // case uses the instruction reader as a way in: it runs while the files are being written and
  // makes the target, so the final rename finds it taken.
  const Case cases[] = {
      {"no random bytes for the token",
       [](projects::ServiceDependencies& d) {
         d.Sources.randomBytes = [](size_t) -> core::Result<std::string> { return core::Fail(core::NewError("no entropy")); };
       },
       "生成 MCP 访问令牌失败：no entropy"},
      {"the chip tool prints nothing",
       [](projects::ServiceDependencies&) {
         testutil::WriteTextFile(winpath::Join(tarvox::SeriesDir("R90x"), "claude_hook.out"), "\xEF\xBB\xBF \r\n");
       },
       "Drom 未返回 Codex 指令"},
      {"the manifest cannot be rendered",
       [](projects::ServiceDependencies& d) {
         d.Sources.randomBytes = [](size_t n) -> core::Result<std::string> {
           if (n == 8) return core::Fail(core::NewError("no entropy"));
           return std::string(n, 'x');
         };
       },
       "生成工程实例 ID 失败：no entropy"},
      {"the target appears while the files are written",
       [target](projects::ServiceDependencies& d) {
         d.CodexInstructions = [target](std::string_view) -> core::Result<std::string> {
           testutil::WriteTextFile(winpath::Join(target, "mine.txt"), "keep me");
           return std::string("instructions");
         };
       },
       "保存工程记录失败：rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both removals undo what another case may have left: a target would be reported as existing,
    // and the blank claude_hook.out would fail the cases after it. The checks behind the loop need
    // the folder made by the last case, so that case has to stay at the end of the table.
    testutil::RemoveTree(target);
    testutil::RemoveTree(winpath::Join(tarvox::SeriesDir("R90x"), "claude_hook.out"));
    Fixture f;
    auto deps = f.Deps();
    c.setup(deps);
    const auto r = projects::NewService(std::move(deps))->CreateProject(Request("Demo", location));
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(core::HasPrefix(r.Message, c.messagePrefix)) << r.Message;
    EXPECT_FALSE(HasTemporaryFolder(location)) << core::Join(Listing(location), " ");
    EXPECT_EQ(f.refreshes, 0);
  }
  // The folder that appeared is left as it was.
  EXPECT_EQ(Files(target), (Names{"mine.txt"}));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(target, "mine.txt")), "keep me");
}

TEST(ProjectsCreate, DromInstructionReader) {
  InstallFakeDrom("R90x");
  const std::string dir = tarvox::SeriesDir("R90x");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> sidecars;
    const char* text;     // the instructions, or nullptr
    const char* message;  // the error's text (its start for a failed start)
  };
  // The sidecar files lie beside the fake and steer its output, its exit code and how long it
  // waits. Blank lines are cut at both ends while the line break between the two texts stays as
  // \r\n. The literal "a\xff" "b" is in two parts because \xffb would be read as one escape.
  const Case cases[] = {
      {"a byte order mark and blank lines around",
       {{"claude_hook.out", "\xEF\xBB\xBF\r\n# 说明\r\n第二行\r\n\r\n\r\n"}},
       "# 说明\r\n第二行",
       nullptr},
      {"invalid UTF-8 is replaced", {{"claude_hook.out", "a\xff" "b"}}, "a\xEF\xBF\xBD" "b", nullptr},
      {"empty output", {{"claude_hook.out", ""}}, nullptr, "Drom 未返回 Codex 指令"},
      {"only a byte order mark and blanks", {{"claude_hook.out", "\xEF\xBB\xBF  \n"}}, nullptr, "Drom 未返回 Codex 指令"},
      {"a non-zero exit", {{"claude_hook.exit", "3"}}, nullptr, "读取 Drom Codex 指令失败：exit status 3"},
      {"longer than the limit", {{"claude_hook.sleep", "60000"}}, nullptr, "读取 Drom Codex 指令超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A sidecar left from the case before would change the next answer, so the three possible
    // files are removed before the new ones are written.
    for (const char* name : {"claude_hook.out", "claude_hook.exit", "claude_hook.sleep"})
      testutil::RemoveTree(winpath::Join(dir, name));
    for (const auto& [name, bytes] : c.sidecars) testutil::WriteTextFile(winpath::Join(dir, name), bytes);
    // Long enough for a started program to answer on a busy machine; the time-out case waits it out.
    auto r = projects::readCodexDeveloperInstructions("R90x", std::chrono::seconds(15));
    if (c.text) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.message);
    }
  }
  // The fake's own text, the series named with blanks around. (Not through the ten seconds of the
  // public reader: a program start under Wine on a busy machine can take longer than that.)
  testutil::RemoveTree(winpath::Join(dir, "claude_hook.sleep"));
  // The sleep file of the last case had to go first, or this call would time out as well.
  auto real = projects::readCodexDeveloperInstructions(" R90x ", std::chrono::seconds(60));
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_TRUE(core::HasPrefix(*real, "# Tarvox 工程说明")) << *real;

  // M71x has no program installed, so the start itself fails; the system's own text follows the
  // prefix and is not compared. With a blank LOCALAPPDATA no path can be built, and the message
  // names the trimmed series instead.
  auto missing = projects::ReadCodexDeveloperInstructions("M71x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::HasPrefix(missing.error().text, "读取 Drom Codex 指令失败：")) << missing.error().text;
  testutil::EnvScope env;
  env.Set("LOCALAPPDATA", " ");
  auto noLocal = projects::ReadCodexDeveloperInstructions(" R90x ");
  ASSERT_FALSE(noLocal);
  EXPECT_EQ(noLocal.error().text, "未找到 R90x 系列的 Drom.exe");
}

TEST(ProjectsCreate, EnsureTarvoxSeries) {
  Fixture f;
  // The malformed series is listed as supported on purpose: its refusal below then comes from its
  // form and not from the list.
  f.supported = {"R90x", "M71x", "a\"&b"};
  auto svc = projects::NewService(f.Deps());
  struct Case {
    const char* series;
    bool ok;
    const char* message;
    int installs;  // counted so far
  };
  // The install count is a running total over one fixture, so the order of the cases matters. "
  // r90x " is installed first; "R90x" then finds the same folder, since Windows ignores case, and
  // the count stays at 1. The refused series before them leave it at 0.
  const Case cases[] = {
      {" ", false, "请选择 Tarvox 系列。", 0},
      {"a\"&b", false, "请选择 Tarvox 系列。", 0},
      {"..", false, "请选择 Tarvox 系列。", 0},
      {"P50x", false, "当前 AI 配置未支持 Tarvox P50x 系列。", 0},
      {" r90x ", true, "r90x 已安装。", 1},
      {"R90x", true, "R90x 已安装。", 1},  // installed now: not again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    const auto r = svc->EnsureTarvoxSeries(c.series);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(f.installs, c.installs);
    // The wizard state in the result must be the one after the call, so a series just installed
    // already shows as installed in it.
    EXPECT_EQ(r.Wizard, svc->WizardState());
  }
  EXPECT_TRUE(svc->WizardState().Series[0].Installed);
  f.install = [](std::string_view) -> core::Status { return core::Fail(core::NewError("offline")); };
  const auto failed = svc->EnsureTarvoxSeries("M71x");
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Message, "下载 M71x 失败：offline");
  const Json j = failed;
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["message"], "下载 M71x 失败：offline");
  EXPECT_EQ(j["wizard"], Json(svc->WizardState()));
}

// A series read from a project's README or manifest that is a path never becomes the path of a
// program that is run, of a version read, or a hook command.
TEST(ProjectsCreate, ASeriesThatIsAPathNeverReachesAPathOrACommand) {
  // Joined below the chip tool's install root, "R\..\..\x" first cancels R and then climbs out of
  // the root into a sibling folder x.
  const std::string evil = "R\\..\\..\\x";
  // Where the path would lead: <LOCALAPPDATA>\Quillmere\x\Drom.exe.
  const std::string landing = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "x");
  ASSERT_TRUE(core::MakeDirs(landing));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), winpath::Join(landing, "Drom.exe")));
  // Makes sure the path really leads to the program placed there. Without this the checks below
  // could pass just because nothing was at the place the path points to.
  ASSERT_EQ(winpath::Join(tarvox::InstallRoot(), evil, "Drom.exe"), winpath::Join(landing, "Drom.exe"));

  const std::string parent = testutil::MakeTempSubdir("imported");
  // The manifest of the first project is empty, so its series can come from the README alone; the
  // second project has no README and names it in the manifest.
  testutil::WriteTextFile(winpath::Join(parent, "readme", "readme.zkproj"), "{}");
  testutil::WriteTextFile(winpath::Join(parent, "readme", "README.md"), "本工程使用 Tarvox 系列： " + evil + "\n");
  testutil::WriteTextFile(winpath::Join(parent, "manifest", "manifest.zkproj"),
                          Json{{"vesk", {{"tarvoxSeries", evil}}}}.dump());
  int versionReads = 0;
  Fixture f;
  // With the path in the supported list, a refusal can come from the form of the series alone.
  f.supported = {"R90x", evil};
  auto deps = f.Deps();
  deps.TarvoxVersion = [&](std::string_view) {
    ++versionReads;
    return std::string("1.0");
  };
  auto svc = projects::NewService(std::move(deps));
  for (const char* folder : {"readme", "manifest"}) {
    SCOPED_TRACE(folder);
    const std::string series = projects::GuessSeries(winpath::Join(parent, folder));
    // The guess hands the text on unchanged. The refusal is therefore the task of each function
    // that uses a series, and they are checked one by one below.
    ASSERT_EQ(series, evil);
    auto read = projects::ReadCodexDeveloperInstructions(series);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "未找到 " + evil + " 系列的 Drom.exe");
    EXPECT_EQ(projects::claudeProjectTarvoxExecutable(series), "");
    const Json hook = Json::parse(projects::RenderClaudeProjectLocalSettingsWithEnvironment("vscode_gcc", series, {}))
                          ["hooks"]["SessionStart"][0]["hooks"][0];
    // A hook that starts the chip tool has args, and the note has none, so their absence and the
    // echo prefix together show that the series did not get into a command.
    EXPECT_FALSE(hook.contains("args"));
    EXPECT_TRUE(core::HasPrefix(hook["command"].get<std::string>(), "cmd.exe /d /c echo # Quillmere")) << hook.dump();
    EXPECT_EQ(svc->quillmereManifest(series).TarvoxVersion, "");
    EXPECT_EQ(svc->EnsureTarvoxSeries(series).Message, "请选择 Tarvox 系列。");
    EXPECT_EQ(svc->CreateProject(Request("P", testutil::TestTempDir(), series)).Message, "请选择 Tarvox 系列。");
  }
  EXPECT_EQ(versionReads, 0);
  EXPECT_EQ(f.installs, 0);
  // A started fake writes this log beside itself, so its absence shows that the planted program
  // did not run.
  EXPECT_FALSE(core::Stat(winpath::Join(landing, "drom-starts.log"))) << "the program at the path was started";
}

TEST(ProjectsCreate, ProjectOpenEnvironmentExpandsThePath) {
  testutil::EnvScope env;
  env.Set("PATH", "C:\\windows\\system32");
  Fixture f;
  auto svc = projects::NewService(f.Deps());
  const auto open = svc->ProjectOpenEnvironment();
  // The toolchain folders come first, then J-Link, and the process's own PATH last, so the
  // project's tools win over others of the same name. The value is expanded for a process that is
  // started with it.
  EXPECT_EQ(open.at("PATH"),
            "C:\\Toolchain\\make;C:\\Toolchain\\gcc-arm-none-eabi\\bin;C:\\Toolchain\\openocd\\bin;C:\\SEGGER\\JLink;"
            "C:\\windows\\system32");
  EXPECT_EQ(open.at("QUILLMERE_JLINK_BIN"), "C:\\SEGGER\\JLink");
  // The terminal's map keeps `${env:PATH}` as text, to be filled in later by the editor that reads
  // the settings.
  EXPECT_TRUE(core::HasSuffix(svc->terminalEnvironment().at("PATH"), "\\JLink;${env:PATH}"));
}

}  // namespace
