// The chip tool manager's methods as the page calls them: exact JSON of the answers.
#include <gtest/gtest.h>

#include "internal/app/app.h"
#include "internal/platform/core/fileio.h"
#include "internal/tarvox/paths.h"
#include "tests/support/testutil.h"

namespace {

// A rejected call is reported with its text but does not stop the test; the returned JSON is then
// "null".
std::string Call(const app::App& a, const std::string& method, const std::string& args) {
  const auto r = a.contract.Call(method, args);
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return r.json;
}

TEST(AppTarvox, MethodsAnswerThePagesRecords) {
  auto a = app::NewAppWithBuildVersion("v1");
  EXPECT_EQ(Call(*a, "GetLauncherProgress", "[]"), R"({"running":false,"progressPct":0})");
  // Held as JSON so that dump() escapes the path's backslashes the way the answers do.
  const nlohmann::json root = tarvox::InstallRoot();
  EXPECT_EQ(Call(*a, "InstallSeries", R"([" "])"),
            R"({"installRoot":)" + root.dump() + R"(,"catalog":null,"error":"系列名称不能为空。"})");
  // The JSON text decodes to a\b, a name with a path separator in it.
  EXPECT_EQ(Call(*a, "DeleteSeries", R"(["a\\b"])"),
            R"({"installRoot":)" + root.dump() + R"(,"catalog":null,"error":"系列名称非法。"})");
  EXPECT_EQ(Call(*a, "LaunchSeries", R"(["R90x"])"), nlohmann::json("启动文件不存在：" + tarvox::ExePath("R90x")).dump());
  EXPECT_EQ(Call(*a, "OpenInstallFolder", R"([".."])"), R"("系列名称非法。")");
  // Goes past the helper, which expects success: zero arguments for a one-argument method are
  // rejected before the handler runs.
  EXPECT_FALSE(a->contract.Call("InstallSeries", "[]").ok);
}

}  // namespace
