// The workspace overview's methods as the pages call them: the record from the real services of
// the application object, and the ignore change through the settings service's preferences file.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/preferences.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

// Takes the arguments as the text of a JSON array, one element per parameter, and parses the JSON
// text of the result. A rejected call marks the test failed but lets it run on with a null Json.
Json Call(const app::App& a, const std::string& method, const std::string& args) {
  const auto r = a.contract.Call(method, args);
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return r.ok ? Json::parse(r.json) : Json();
}

// The pointer returned points into state, or is null when no item has the id. A temporary state
// therefore serves only within the same full expression.
const Json* Item(const Json& state, const std::string& id) {
  for (const auto& h : state["health"])
    if (h["id"] == id) return &h;
  return nullptr;
}

TEST(AppOverview, StateAndIgnoreThroughTheContract) {
  auto a = app::NewAppWithBuildVersion("v1");
  const std::string installRoot = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");

  const auto start = std::chrono::steady_clock::now();
  Json s = Call(*a, "GetQuillmereState", "[]");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The time is reported but not compared with a limit, so a slow machine does not fail here.
  std::cout << "[figure] GetQuillmereState on an empty profile: " << ms << " ms\n";
  RecordProperty("overview_ms", static_cast<int>(ms));

  // ordered_json keeps the keys as they stand in the text, so this checks their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "health", "tools", "projects", "ai", "context", "quickStart", "wizard"}));
  EXPECT_EQ(s["config"]["installRoot"], installRoot);
  // One health item per detected tool, the detection's own record beside them.
  ASSERT_EQ(s["health"].size(), s["tools"].size());
  EXPECT_EQ(s["health"][0]["id"], "arm-gcc");
  EXPECT_EQ(s["tools"][0]["category"], "编译器");
  EXPECT_TRUE(s["projects"].is_array());
  EXPECT_EQ(s["ai"]["providers"].size(), 3u);
  EXPECT_EQ(s["quickStart"].size(), 4u);
  // The wizard is the projects service's, as its own method gives it.
  EXPECT_EQ(s["wizard"], Call(*a, "GetProjectWizardState", "[]"));
  EXPECT_EQ(s["wizard"]["defaultProjectRoot"], s["config"]["defaultProjectRoot"]);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(Item(s, "arm-gcc"), nullptr);
  EXPECT_EQ((*Item(s, "arm-gcc"))["ignored"], false);

  s = Call(*a, "SetHealthItemIgnored", R"(["arm-gcc", true])");
  EXPECT_EQ((*Item(s, "arm-gcc"))["ignored"], true);
  // Read back from the preferences under the install root, so the change is shown to be stored and
  // not just echoed in the reply.
  EXPECT_EQ(settings::ReadPreferences(installRoot).IgnoredHealthItemIDs, std::vector<std::string>{"arm-gcc"});
  EXPECT_EQ((*Item(Call(*a, "GetQuillmereState", "[]"), "arm-gcc"))["ignored"], true);
  // The id stored as arm-gcc is removed by ARM-GCC: the match ignores case.
  s = Call(*a, "SetHealthItemIgnored", R"(["ARM-GCC", false])");
  EXPECT_EQ((*Item(s, "arm-gcc"))["ignored"], false);
  EXPECT_TRUE(settings::ReadPreferences(installRoot).IgnoredHealthItemIDs.empty());

  // A blank id does not reject the call: ok stays true and the refusal text arrives in the
  // record's context message.
  EXPECT_EQ(Call(*a, "SetHealthItemIgnored", R"([" ", true])")["context"]["message"], "忽略项标识不能为空。");
  // The contract itself rejects a missing argument, a string in place of the bool, and an argument
  // to a method that takes none.
  EXPECT_FALSE(a->contract.Call("SetHealthItemIgnored", R"(["arm-gcc"])").ok);
  EXPECT_FALSE(a->contract.Call("SetHealthItemIgnored", R"(["arm-gcc", "yes"])").ok);
  EXPECT_FALSE(a->contract.Call("GetQuillmereState", R"([1])").ok);
}

}  // namespace
