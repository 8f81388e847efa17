// The wizard's method as the pages call it: the record from the application object's projects
// service, over a real local chip tool scan and the settings' default project folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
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

}  // namespace
