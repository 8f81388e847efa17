// Opening a project: what reaches a fake VS Code started as Code.exe and through its code.cmd, the
// environment it gets, the list stamp, and the Explorer's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projects/list.h"
#include "internal/quillmere/open.h"
#include "internal/quillmere/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using Json = nlohmann::json;

std::vector<std::string> OpenArgs(const std::string& folder) {
  return {"--profile", "Quillmere", "--disable-workspace-trust", "--new-window", folder};
}

TEST(OpenProjectEnvironment, UpsertReplacesInPlaceIgnoringCase) {
  const std::vector<std::string> base = {"=C:=C:\\x", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\old", "TEMP=C:\\t"};
  struct Case {
    const char* name;
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"PATH", "C:\\tc\\bin;C:\\old", {"=C:=C:\\x", "ALLUSERSPROFILE=C:\\ProgramData", "PATH=C:\\tc\\bin;C:\\old", "TEMP=C:\\t"}},
      {" temp ", "D:\\", {"=C:=C:\\x", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\old", "temp=D:\\"}},
      {"QUILLMERE_TOOLCHAIN", "C:\\tc", {"=C:=C:\\x", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\old", "TEMP=C:\\t",
                                         "QUILLMERE_TOOLCHAIN=C:\\tc"}},
      {"C:", "nothing", {"=C:=C:\\x", "ALLUSERSPROFILE=C:\\ProgramData", "Path=C:\\old", "TEMP=C:\\t", "C:=nothing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmere::upsertProcessEnv(base, c.name, c.value), c.want) << c.name;

  process::Command none;
  quillmere::applyProcessEnvironment(&none, {});
  EXPECT_FALSE(none.env.has_value());  // inherits this process's environment unchanged
  process::Command some;
  quillmere::applyProcessEnvironment(&some, {{"  ", "skipped"}, {"QUILLMERE_X", "1"}});
  ASSERT_TRUE(some.env.has_value());
  EXPECT_EQ(some.env->back(), "QUILLMERE_X=1");
  EXPECT_EQ(some.env->size(), core::Environ().size() + 1);
}

TEST(OpenProjectCommand, CodeExeGetsTheFolderAsOneArgumentAndTheScriptIsQuotedForTheShell) {
  // Code.exe is started itself: no shell reads the line, so & and % are plain characters.
  for (const std::string folder : {"C:\\Work\\demo", "C:\\Work\\R&D demo", "C:\\Work\\x%PATH%"}) {
    const process::Command cmd = quillmere::vscodeProjectCommand("C:\\VS Code\\Code.exe", OpenArgs(folder), {});
    EXPECT_EQ(cmd.program, "C:\\VS Code\\Code.exe");
    EXPECT_EQ(cmd.args, OpenArgs(folder));
    EXPECT_FALSE(cmd.hideWindow);
  }
  EXPECT_EQ(*process::BuildCommandLine(quillmere::vscodeProjectCommand("C:\\VS\\Code.exe", OpenArgs("C:\\Work\\demo"), {})),
            "C:\\VS\\Code.exe --profile Quillmere --disable-workspace-trust --new-window C:\\Work\\demo");
  // The script runs hidden through cmd.exe with every argument quoted; what cmd would still expand
  // is refused before anything starts.
  const process::Command script = quillmere::vscodeProjectCommand("C:\\VS\\bin\\code.cmd", OpenArgs("C:\\Work\\R&D demo"), {});
  EXPECT_TRUE(script.hideWindow);
  EXPECT_EQ(script.creationFlags & process::kCreateNoWindow, process::kCreateNoWindow);
  EXPECT_TRUE(process::BuildCommandLine(script));
  EXPECT_FALSE(process::BuildCommandLine(
      quillmere::vscodeProjectCommand("C:\\VS\\bin\\code.cmd", OpenArgs("C:\\Work\\x%PATH%"), {})));
}

struct OpenFixture {
  testutil::VSCodeFixture vs;
  std::map<std::string, std::string> env = {{"PATH", "C:\\Toolchain\\bin;C:\\Windows"}, {"QUILLMERE_TOOLCHAIN", "C:\\Toolchain"}};
  std::vector<std::string> refreshed;
  std::vector<std::string> logs;

  quillmere::Service Service() {
    quillmere::Service s = quillmere::NewService(
        vs.Service(), nullptr, nullptr, nullptr, nullptr, [](std::string_view) { return false; }, nullptr,
        [this](std::string_view l) { logs.emplace_back(l); }, nullptr, nullptr, nullptr, nullptr, nullptr,
        [this](std::string_view dir) -> core::Status {
          refreshed.emplace_back(dir);
          return core::Fail(core::Error("settings are JSONC"));
        },
        [this] { return env; });
    return s;
  }
};

// The fake logs each start; VS Code is not waited for, so the test waits for the line.
std::vector<Json> WaitForCalls(const fakes::FakeVSCode& fake, size_t n) {
  for (int i = 0; i < 600; ++i) {
    auto calls = fake.Calls();
    if (calls.size() >= n) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fake.Calls();
}

TEST(OpenProjectInVSCode, WhatReachesCodeExeAndTheScript) {
  OpenFixture f;
  const fakes::FakeVSCode* fake = f.vs.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  const std::string demo = testutil::MakeTempSubdir("Work\\demo");
  const std::string rnd = testutil::MakeTempSubdir("Work\\R&D demo");
  const std::string pct = testutil::MakeTempSubdir("Work\\x%PATH%");
  quillmere::Service svc = f.Service();

  size_t n = 0;
  for (const std::string& folder : {demo, rnd, pct}) {
    EXPECT_EQ(svc.OpenProjectInVSCode("  " + folder + " "), "");
    auto calls = WaitForCalls(*fake, ++n);
    ASSERT_EQ(calls.size(), n);
    const Json& c = calls.back();
    EXPECT_EQ(c["program"], "Code.exe");
    EXPECT_EQ(c["args"], OpenArgs(folder));
    // One PATH entry, the project's; the toolchain variable beside it.
    int pathEntries = 0;
    for (const auto& [name, value] : c["env"].items())
      if (core::EqualFold(name, "PATH")) {
        ++pathEntries;
        EXPECT_EQ(name, "PATH");
        EXPECT_EQ(value, f.env["PATH"]);
      }
    EXPECT_EQ(pathEntries, 1);
    EXPECT_EQ(c["env"]["QUILLMERE_TOOLCHAIN"], "C:\\Toolchain");
  }
  // The workspace refresh ran before each opening and its failure did not stop it.
  EXPECT_EQ(f.refreshed, (std::vector<std::string>{demo, rnd, pct}));

  // Without Code.exe the script is the fallback: the same arguments arrive through cmd.exe, and a
  // folder cmd would expand is refused with nothing started.
  ASSERT_TRUE(ownedtree::RemoveAll(fake->CodeExe()));
  for (const std::string& folder : {demo, rnd}) {
    EXPECT_EQ(svc.OpenProjectInVSCode(folder), "");
    auto calls = WaitForCalls(*fake, ++n);
    ASSERT_EQ(calls.size(), n);
    EXPECT_EQ(calls.back()["program"], "fake-code-cli.exe");
    EXPECT_EQ(calls.back()["args"], OpenArgs(folder));
  }
  // The user reads which folder, once as it is, and what to do.
  EXPECT_EQ(svc.OpenProjectInVSCode(pct), "打开 VS Code 失败：工程目录 " + pct +
                                              " 的路径含有“%”，只找到 VS Code 的 code.cmd 时无法安全地打开它。"
                                              "请将该目录改名去掉“%”，或安装 VS Code，使 Quillmere 能找到 Code.exe。");
  EXPECT_EQ(fake->Calls().size(), n);
}

TEST(OpenProjectInVSCode, RefusalsAndTheListStamp) {
  OpenFixture f;
  quillmere::Service svc = f.Service();
  const std::string missing = winpath::Join(testutil::TestTempDir(), "nowhere");
  EXPECT_EQ(svc.OpenProjectInVSCode(missing), "工程目录不存在：" + missing);
  const settings::RuntimeConfig c = svc.Config();
  const std::string project = winpath::Join(c.DefaultProjectRoot, "blink");
  const std::string other = testutil::MakeTempSubdir("elsewhere");
  ASSERT_TRUE(core::MakeDirs(project));
  EXPECT_EQ(svc.OpenProjectInVSCode(project), "未找到 VS Code，请先完成环境检测或安装。");

  const fakes::FakeVSCode* fake = f.vs.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  testutil::WriteTextFile(winpath::Join(project, "blink.zkproj"), R"({"name":"blink"})");
  testutil::WriteTextFile(winpath::Join(other, "other.zkproj"), R"({"name":"other"})");
  const std::string listFile = projects::ListFilePath(c.InstallRoot);

  EXPECT_EQ(svc.OpenProjectInVSCode(project), "");
  std::vector<projects::Summary> list = projects::ReadFile(listFile);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, project);
  EXPECT_FALSE(list[0].LastOpenedAt.empty());
  // A folder that is not in the list is opened and gets no entry.
  EXPECT_EQ(svc.OpenProjectInVSCode(other), "");
  EXPECT_EQ(projects::ReadFile(listFile).size(), 1u);
  WaitForCalls(*fake, 2);
  f.vs.KillLoggedCalls(*fake);
}

TEST(OpenProjectFolder, Refusals) {
  OpenFixture f;
  quillmere::Service svc = f.Service();
  const std::string file = winpath::Join(testutil::TestTempDir(), "a.txt");
  testutil::WriteTextFile(file, "x");
  const std::string missing = winpath::Join(testutil::TestTempDir(), "gone");
  EXPECT_EQ(svc.OpenProjectFolder(" \t"), "工程目录不能为空。");
  EXPECT_EQ(svc.OpenProjectFolder(missing), "工程目录不存在：" + missing);
  EXPECT_EQ(svc.OpenProjectFolder(file), "工程路径不是目录：" + file);
}

}  // namespace
