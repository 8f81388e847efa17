// The uninstaller's methods as the page calls them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

using json = nlohmann::ordered_json;  // the keys in the order the page gets them

json Call(const app::App& a, const std::string& method, const std::string& args) {
  const auto r = a.contract.Call(method, args);
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return json::parse(r.json);
}

TEST(AppUninstall, MethodsAnswerThePagesRecords) {
  auto a = app::NewAppWithBuildVersion("v1");
  // Other tests of the prefix may register vendor entries meanwhile; this machine has none.
  a->uninstallService.findVendor = [](const uninstall::VendorProduct&) { return winregistry::UninstallInfo{}; };
  // The install root of the configuration: LOCALAPPDATA\Quillmere, which the test has not made.
  const json state = Call(*a, "GetUninstallState", "[]");
  std::vector<std::string> ids;
  for (const auto& item : state["items"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"application", "vscode-profile", "file-association", "credentials"}))
      << state.dump(2);
  EXPECT_EQ(state["items"][1].dump(),
            R"({"id":"vscode-profile","title":"Quillmere VS Code Profile","description":"删除 Quillmere 专用设置、终端环境和插件启用记录。","available":true,"selectedByDefault":true})");
  EXPECT_FALSE(state.contains("started"));

  testutil::WriteTextFile(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "Tarvox", "x"), "x");
  const json refused = Call(*a, "StartUninstall", R"([["", "toolchain"]])");
  EXPECT_EQ(refused["error"], "当前不可卸载：toolchain");
  EXPECT_FALSE(refused.contains("started"));
  EXPECT_EQ(refused["items"].size(), 6u) << "the answer's items are the machine as it is now";
  EXPECT_EQ(Call(*a, "StartUninstall", "[null]")["error"], "请至少选择一项卸载内容。");
}

}  // namespace
