// The wizard's method as the pages call it: the record from the application object's projects
// service, over a real local chip tool scan and the settings' default project folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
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

}  // namespace
