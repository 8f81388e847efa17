// The overview's rules over plain inputs: health item order, groups and marks, the ignore list
// update, the quick-start steps, the context document check and the JSON the pages receive.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/quillmere/state.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

using devenv::ToolStatus;
using quillmere::HealthCheckResult;

ToolStatus Tool(std::string id, std::string name, std::string status = "OK") {
  return ToolStatus{std::move(id), std::move(name), "cat", std::move(status), "", "", "msg", true};
}

std::vector<HealthCheckResult> Build(const std::vector<ToolStatus>& tools) {
  return quillmere::BuildHealthChecks(tools, {}, {}, {});
}

TEST(HealthChecks, OrderGroupsAndRepairLabels) {
  // Given in an order unlike the page's, with two unknown ids whose names sort differently by bytes
  // ("Zed" < "alpha") than by letters, and two equal unknown names that keep their order.
  const std::vector<ToolStatus> tools = {
      Tool("foo", "Zed", "MISSING"),
      Tool("vscode-example-ext", "alpha", "WARNING"),
      Tool("file-association", "工程文件关联", "MISSING"),
      Tool("vscode-profile", "Quillmere Profile", "ERROR"),
      Tool("vscode-marus25-cortex-debug", "Cortex-Debug 插件"),
      Tool("vscode-anthropic-claude-code", "Claude Code 插件"),
      Tool("toolchain-path", "用户 PATH", "WARNING"),
      Tool("vscode", "VS Code"),
      Tool("bar", "same", "MISSING"),
      Tool("baz", "same"),
      Tool("vscode-mcu-debug-rtos-views", "RTOS"),
      Tool("jlink-merovant", "J-Link 设备支持", "WARNING"),
      Tool("arm-gcc", "Arm GCC 编译器", "MISSING"),
      Tool("make", "Make"),
      Tool("vscode-ms-vscode-cpptools", "C/C++"),
      Tool("openocd", "OpenOCD"),
      Tool("jlink", "J-Link"),
      Tool("vscode-quillmere-quillmere-vscode", "Quillmere VS Code 插件"),
  };
  struct Want {
    const char* id;
    const char* group;
    const char* fixLabel;
  };
  const Want want[] = {
      {"arm-gcc", "编译与构建", "一键修复"},
      {"make", "编译与构建", ""},
      {"openocd", "调试与烧录", ""},
      {"jlink", "调试与烧录", ""},
      {"jlink-merovant", "调试与烧录", "一键修复"},
      {"toolchain-path", "开发环境", ""},  // set by its own action, never by a repair
      {"vscode", "开发入口", ""},
      {"vscode-quillmere-quillmere-vscode", "VS Code 插件", ""},
      {"vscode-ms-vscode-cpptools", "VS Code 插件", ""},
      {"vscode-mcu-debug-rtos-views", "VS Code 插件", ""},
      {"vscode-marus25-cortex-debug", "VS Code 插件", ""},
      {"vscode-anthropic-claude-code", "VS Code 插件", ""},
      {"vscode-profile", "VS Code Profile", "一键修复"},
      {"file-association", "工程文件关联", "一键修复"},
      {"foo", "", "一键修复"},
      {"vscode-example-ext", "VS Code 插件", "一键修复"},
      {"bar", "", "一键修复"},
      {"baz", "", ""},
  };
  const auto items = Build(tools);
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].ID, want[i].id);
    EXPECT_EQ(items[i].Group, want[i].group);
    EXPECT_EQ(items[i].FixLabel, want[i].fixLabel);
    EXPECT_FALSE(items[i].Ignored);
  }
}

TEST(HealthChecks, ItemCarriesTheToolsFieldsButNotItsCategory) {
  const ToolStatus t{"make", "Make", "构建系统", "WARNING", "4.4", "C:\\m\\make.exe", "版本过旧", false};
  const auto items = Build({t});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (HealthCheckResult{"make", "Make", "编译与构建", "WARNING", "4.4", "C:\\m\\make.exe", "版本过旧",
                                         "一键修复", false, false}));
  EXPECT_EQ(nlohmann::ordered_json(items[0]).dump(),
            R"({"id":"make","name":"Make","group":"编译与构建","status":"WARNING","version":"4.4",)"
            R"("path":"C:\\m\\make.exe","message":"版本过旧","fixLabel":"一键修复","required":false,"ignored":false})");
  // Empty group, version, path and repair label are left out; the marks never are.
  EXPECT_EQ(nlohmann::ordered_json(Build({Tool("foo", "Foo")})[0]).dump(),
            R"({"id":"foo","name":"Foo","status":"OK","message":"msg","required":true,"ignored":false})");
}

TEST(HealthChecks, IgnoreMarks) {
  const auto items = Build({Tool("jlink", "J-Link", "MISSING"), Tool("make", "Make"), Tool("openocd", "OpenOCD", "ERROR"),
                            Tool("arm-gcc", "GCC", "WARNING")});
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> ignored;  // ids marked, in item order
  } cases[] = {
      {{}, {}},
      {{"jlink", "make"}, {"jlink"}},      // an OK item is never marked
      {{" openocd\t", "", "  "}, {"openocd"}},  // stored ids are trimmed, blank ones dropped
      {{"JLINK", "Arm-GCC"}, {}},          // the comparison is exact
      {{"arm-gcc", "openocd", "jlink"}, {"arm-gcc", "openocd", "jlink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    // Marks from an earlier application do not survive a new one.
    auto marked = quillmere::ApplyIgnoredHealthChecks(quillmere::ApplyIgnoredHealthChecks(items, {"jlink"}), c.stored);
    std::vector<std::string> got;
    for (const auto& h : marked)
      if (h.Ignored) got.push_back(h.ID);
    EXPECT_EQ(got, c.ignored);
  }
}

TEST(HealthChecks, IgnoreListUpdate) {
  struct Case {
    std::vector<std::string> stored;
    std::string id;
    bool ignored;
    std::vector<std::string> want;
  } cases[] = {
      {{"JLink"}, "jlink", true, {"jlink"}},
      {{"jlink"}, "JLINK", false, {}},
      {{"make"}, "jlink", true, {"make", "jlink"}},
      {{"make", "JLink", "x"}, "jlink", true, {"make", "jlink", "x"}},  // replaced in place
      {{"make", "JLink", "x"}, "jlink", false, {"make", "x"}},
      {{"JLink", "jlink"}, "jlink", true, {"jlink", "jlink"}},         // each match becomes the id
      {{}, "jlink", false, {}},
      {{" jlink"}, "jlink", false, {" jlink"}},                       // stored entries are compared as they stand
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.ignored ? " on " : " off ") + testing::PrintToString(c.stored));
    EXPECT_EQ(quillmere::updateIgnoredHealthItemIDs(c.stored, c.id, c.ignored), c.want);
  }
}

TEST(QuickStart, StepsFromHealthProjectsAndContext) {
  auto items = Build({Tool("jlink", "J-Link", "MISSING"), Tool("make", "Make"), Tool("openocd", "OpenOCD", "ERROR")});
  quillmere::ContextDocsState context;
  context.Message = "还有 2 个上下文文档待生成。";

  auto steps = quillmere::BuildQuickStart(items, {}, context);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(nlohmann::ordered_json(steps).dump(),
            nlohmann::ordered_json::parse(R"([
    {"id":"health","title":"环境体检","status":"todo","message":"仍有必需工具缺失，建议先运行环境搭建。","action":"运行检测"},
    {"id":"install","title":"一键修复","status":"todo","message":"安装 Arm GCC、Make、OpenOCD、VS Code 插件等。","action":"开始修复"},
    {"id":"project","title":"工程入口","status":"todo","message":"新建或导入一个 Vesk 工程。","action":"打开工程"},
    {"id":"context","title":"Agent 上下文","status":"todo","message":"还有 2 个上下文文档待生成。","action":"生成文档"}
  ])").dump());

  // Every item that is not OK ignored: done, although both are required.
  items = quillmere::ApplyIgnoredHealthChecks(items, {"jlink", "openocd"});
  context.Generated = true;
  context.Message = "Agent 上下文文档已生成。";
  steps = quillmere::BuildQuickStart(items, {projects::Summary{"p", "p", "D:\\p", "VK"}}, context);
  for (const auto& s : steps) EXPECT_EQ(s.Status, "done") << s.ID;
  EXPECT_EQ(steps[0].Message, "核心工具已通过检测。");
  EXPECT_EQ(steps[1].Message, "安装 Arm GCC、Make、OpenOCD、VS Code 插件等。");
  EXPECT_EQ(steps[2].Message, "已有工程记录，可直接打开 VS Code。");
  EXPECT_EQ(steps[3].Message, "Agent 上下文文档已生成。");

  // One left over is enough to keep both steps open.
  items = quillmere::ApplyIgnoredHealthChecks(items, {"jlink"});
  steps = quillmere::BuildQuickStart(items, {}, context);
  EXPECT_EQ(steps[0].Status, "todo");
  EXPECT_EQ(steps[1].Status, "todo");
}

TEST(ContextDocs, CountsTheMissingFiles) {
  settings::RuntimeConfig config;
  config.ContextDir = winpath::Join(testutil::TestTempDir(), "ctx");
  const std::vector<std::string> names = {"environment.md", "toolchains.md", "tarvox.md", "ai-providers.md",
                                          "projects.md"};
  auto s = quillmere::InspectContextDocs(config);  // no folder at all
  EXPECT_EQ(s, (quillmere::ContextDocsState{config.ContextDir, names, false, "还有 5 个上下文文档待生成。"}));

  for (const auto& n : names) testutil::WriteTextFile(winpath::Join(config.ContextDir, n), "# x\n");
  s = quillmere::InspectContextDocs(config);
  EXPECT_TRUE(s.Generated);
  EXPECT_EQ(s.Message, "Agent 上下文文档已生成。");
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            nlohmann::ordered_json({{"path", config.ContextDir}, {"files", names}, {"generated", true},
                                    {"message", "Agent 上下文文档已生成。"}})
                .dump());

  ASSERT_TRUE(ownedtree::RemoveAll(winpath::Join(config.ContextDir, "tarvox.md")));
  EXPECT_EQ(quillmere::InspectContextDocs(config).Message, "还有 1 个上下文文档待生成。");
  // A folder in a document's place is no document.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(config.ContextDir, "tarvox.md")));
  ASSERT_TRUE(ownedtree::RemoveAll(winpath::Join(config.ContextDir, "projects.md")));
  ASSERT_TRUE(core::MakeDirs(winpath::Join(config.ContextDir, "projects.md")));
  s = quillmere::InspectContextDocs(config);
  EXPECT_FALSE(s.Generated);
  EXPECT_EQ(s.Message, "还有 2 个上下文文档待生成。");
}

// The whole record: keys in the pages' order, empty lists as [] (never null), the wizard's four keys
// even when the projects service gave nothing.
TEST(StateJSON, KeysInOrderAndEmptyListsAsLists) {
  quillmere::State s;
  s.Config.InstallRoot = "C:\\Q";
  s.AI.DefaultProvider = "official";
  s.AI.Providers.push_back({"codex", "Codex", "official-plugin", "", "official-login", true, false, "", "m"});
  const nlohmann::ordered_json j = s;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "health", "tools", "projects", "ai", "context", "quickStart", "wizard"}));
  EXPECT_EQ(j["config"]["installRoot"], "C:\\Q");
  EXPECT_EQ(j["config"].size(), 7u);
  for (const char* list : {"health", "tools", "projects", "quickStart"}) EXPECT_TRUE(j[list].is_array() && j[list].empty()) << list;
  EXPECT_EQ(j["context"].dump(), R"({"path":"","files":[],"generated":false,"message":""})");
  EXPECT_EQ(j["wizard"].dump(), R"({"defaultProjectRoot":"","series":[],"chips":[],"developmentEnvironments":[]})");
  // A card without base address and export target leaves both out.
  EXPECT_EQ(j["ai"].dump(),
            R"({"defaultProvider":"official","providers":[{"id":"codex","name":"Codex","type":"official-plugin",)"
            R"("authType":"official-login","enabled":true,"loggedIn":false,"message":"m"}]})");
}

}  // namespace
