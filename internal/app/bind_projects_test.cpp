// The wizard's method as the pages call it: the record from the application object's projects
// service, over a real local chip tool scan and the settings' default project folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

Json Call(const app::App& a, const std::string& method, const std::string& args) {
  const auto r = a.contract.Call(method, args);
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return r.ok ? Json::parse(r.json) : Json();
}

TEST(AppProjects, WizardStateThroughTheContract) {
  auto a = app::NewAppWithBuildVersion("v1");
  testutil::WriteTextFile(tarvox::ExePath("R90x"), "x");
  testutil::WriteTextFile(tarvox::ExePath("M71x"), "x");

  Json w = Call(*a, "GetProjectWizardState", "[]");
  std::vector<std::string> keys;
  for (const auto& [k, v] : w.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultProjectRoot", "series", "chips", "developmentEnvironments"}));
  EXPECT_EQ(w["defaultProjectRoot"], winpath::Join(core::Getenv("USERPROFILE"), "VeskProjects"));
  // The built-in AI configuration supports R90x alone; M71x is installed but not offered.
  EXPECT_EQ(w["series"].dump(),
            R"([{"id":"R90x","name":"R90x","core":"","installed":true,"aiEnabled":true,"message":"已安装"}])");
  ASSERT_EQ(w["chips"].size(), 8u);
  EXPECT_EQ(w["chips"][0]["installed"], true);   // an M71x chip
  EXPECT_EQ(w["chips"][3]["installed"], false);  // an M76x chip
  EXPECT_EQ(w["developmentEnvironments"].dump(), R"([{"id":"vscode_gcc","name":"VSCode+GCC"}])");
  // The overview carries the same record.
  EXPECT_EQ(Call(*a, "GetQuillmereState", "[]")["wizard"], w);

  // A new default folder in the settings shows at the next call.
  const std::string root = winpath::Join(testutil::TestTempDir(), "Work");
  EXPECT_FALSE(Call(*a, "SaveQuillmereSettings", Json::array({root}).dump()).contains("error"));
  EXPECT_EQ(Call(*a, "GetProjectWizardState", "[]")["defaultProjectRoot"], root);

  const auto wrong = a->contract.Call("GetProjectWizardState", R"(["R90x"])");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "GetProjectWizardState takes 0 arguments, got 1");
}

// Creation as the wizard page calls it, with the application's own wiring: the chip tool found by
// the real local scan (the fake tool, already installed), the built-in AI configuration, the real
// settings (the location becomes the default root) and the overview's project list.
TEST(AppProjects, CreateProjectThroughTheContract) {
  auto a = app::NewAppWithBuildVersion("v2.0.0.0");
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath("R90x")));
  const std::string location = winpath::Join(testutil::TestTempDir(), "MyProjects");

  // Keys as a typed decoder reads them; the chip alone names the series.
  const Json request = {{"NAME", "Blink"}, {"location", location}, {"chip", "R90x"}, {"aiProvider", ""}, {"extra", 1}};
  const Json r = Call(*a, "CreateProject", Json::array({request}).dump());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["message"], "工程已创建。");
  const std::string dir = winpath::Join(location, "Blink");
  EXPECT_EQ(r["project"]["path"], dir);
  EXPECT_EQ(r["project"]["chip"], "R90x");
  EXPECT_EQ(r["project"]["aiProvider"], "codex");  // the configuration's default provider
  EXPECT_EQ(r["project"]["developmentEnvironment"], "vscode_gcc");
  const Json manifest = Json::parse(testutil::ReadTextFile(winpath::Join(dir, "Blink.zkproj")));
  EXPECT_EQ(manifest["quillmere"]["version"], "v2.0.0.0");
  EXPECT_EQ(manifest["quillmere"]["tarvoxVersion"], "1.0.0.7");
  // The toolchain of this profile in the workspace settings.
  const Json vs = Json::parse(testutil::ReadTextFile(winpath::Join(dir, ".vscode", "settings.json")));
  EXPECT_EQ(vs["terminal.integrated.env.windows"]["QUILLMERE_TOOLCHAIN_ROOT"],
            winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "Toolchain"));

  // The location is the default root now, and the project heads the overview's list.
  EXPECT_EQ(Call(*a, "GetProjectWizardState", "[]")["defaultProjectRoot"], location);
  const Json state = Call(*a, "GetQuillmereState", "[]");
  ASSERT_FALSE(state["projects"].empty()) << state["projects"].dump();
  EXPECT_EQ(state["projects"][0]["path"], dir);

  // A series ahead of creation, and the refusals of the contract.
  const Json ensured = Call(*a, "EnsureTarvoxSeries", R"(["R90x"])");
  EXPECT_EQ(ensured["ok"], true);
  EXPECT_EQ(ensured["message"], "R90x 已安装。");
  EXPECT_EQ(ensured["wizard"], Call(*a, "GetProjectWizardState", "[]"));
  const auto typed = a->contract.Call("CreateProject", R"([{"name": 3}])");
  EXPECT_FALSE(typed.ok);
  EXPECT_EQ(typed.error, "CreateProject: argument 1 must be a record of the expected shape");
  EXPECT_EQ(Call(*a, "CreateProject", Json::array({request}).dump())["message"], "工程目录已存在：" + dir);
}

// Deletion as the page calls it, with the application's own folders: the default project folder,
// named by its short form in a list file another program wrote, is the default project folder.
TEST(AppProjects, DeleteRefusesTheDefaultProjectFolderByItsShortName) {
  auto a = app::NewAppWithBuildVersion("v1");
  const std::string root = winpath::Join(core::Getenv("USERPROFILE"), "VeskProjects");
  testutil::WriteTextFile(winpath::Join(root, "blink", "blink.zkproj"), "{}");
  testutil::WriteTextFile(winpath::Join(root, "notes.txt"), "mine");
  testutil::WriteTextFile(winpath::Join(root, "stray.zkproj"), "{}");
  const std::string shortRoot = testutil::ShortPathName(root);
  ASSERT_FALSE(shortRoot.empty() || core::EqualFold(shortRoot, root)) << shortRoot;
  testutil::WriteTextFile(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "config", "projects.json"),
                          Json{{"projects", {{{"name", "root"}, {"path", shortRoot}}}}}.dump());

  EXPECT_EQ(Call(*a, "DeleteProject", Json::array({shortRoot}).dump()),
            "该目录是或包含用户目录、Quillmere 安装目录或工程根目录，已拒绝删除：" + shortRoot);
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "notes.txt")), "mine");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "blink", "blink.zkproj")), "{}");
  // The project inside it is still the one to delete.
  EXPECT_EQ(Call(*a, "DeleteProject", Json::array({winpath::Join(shortRoot, "blink")}).dump()), "");
  EXPECT_FALSE(core::Stat(winpath::Join(root, "blink")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "notes.txt")), "mine");
}

// Import and the project-file opening as the pages call them, with the application's own wiring:
// the workspace refresh of the overview's VS Code opening is the projects service's.
TEST(AppProjects, ImportAndOpeningAProjectFileThroughTheContract) {
  auto a = app::NewAppWithBuildVersion("v2.0.0.0");
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tarvox::ExePath("R90x")));

  const Json refused = Call(*a, "ImportProject", R"(["relative\\demo.zkproj"])");
  EXPECT_EQ(refused.dump(),
            R"({"ok":false,"message":"请选择要导入的工程文件。","project":{"id":"","name":"","path":"","chip":"",)"
            R"("developmentEnvironment":"","aiProvider":""}})");

  // A manifest folder from elsewhere: imported with the default provider, first in the list.
  const std::string dir = testutil::MakeTempSubdir("Imported");
  const Json manifest = {{"schema", 1},
                         {"project", {{"id", "imported-1"}, {"name", "Imported"}}},
                         {"vesk", {{"chip", "R90x"}, {"series", "R90x"}, {"tarvoxSeries", "R90x"}}},
                         {"developmentEnvironment", "vscode_gcc"},
                         {"mcpConfig", ".mcp.json"}};
  testutil::WriteTextFile(winpath::Join(dir, "Imported.zkproj"), manifest.dump(2));
  const Json r = Call(*a, "ImportProject", Json::array({dir}).dump());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["project"]["aiProvider"], "codex");
  EXPECT_EQ(Call(*a, "GetQuillmereState", "[]")["projects"][0]["path"], dir);

  // The refresh before an opening is wired: a stale workspace file is brought up to date.
  const std::string settings = winpath::Join(dir, ".vscode", "settings.json");
  testutil::WriteTextFile(settings, "{}");
  ASSERT_TRUE(a->quillmereService.ensureProjectWorkspace);
  ASSERT_TRUE(a->quillmereService.ensureProjectWorkspace(dir));
  EXPECT_NE(testutil::ReadTextFile(settings).find("terminal.integrated.env.windows"), std::string::npos);

  // The project-file opener rejects the call with its text.
  const std::string missing = winpath::Join(dir, "gone.drom");
  const auto opened = a->contract.Call("OpenDromProjectFile", Json::array({missing}).dump());
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, ".drom 工程文件不存在：" + missing);
}

}  // namespace
