// The overview service over the test's own profile: the configuration from the stored
// preferences, the AI center from what is installed and configured, the ignore change through the
// real preferences file, and the record built from a tool provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/merovant/account.h"
#include "internal/merovant/client.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/quillmere/detect.h"
#include "internal/quillmere/service.h"
#include "internal/settings/preferences.h"
#include "tests/support/testutil.h"

namespace {

using devenv::ToolStatus;

// The variables that tell Codex where its service is, all blank, so the machine running the tests
// cannot leak into them.
struct QuietCodex {
  // Declared first, so it is built before the three folders below are read from the environment
  // and destroyed after them.
  testutil::EnvScope env;
  std::string home = core::Getenv("USERPROFILE");
  std::string appData = core::Getenv("APPDATA");
  std::string local = core::Getenv("LOCALAPPDATA");
  QuietCodex() {
    // The blanking happens on construction, so a test that needs one of these variables sets it
    // afterwards through env, as the variable rows of CodexAPICheck do in their lay step.
    for (const char* name : {"CODEX_BASE_URL", "CODEX_API_BASE", "CODEX_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                             "OPENAI_API_KEY"})
      env.Set(name, "");
  }
  // ASSERT_TRUE leaves only this function, not the calling test: after a failed write the caller
  // runs on, with the failure already recorded.
  void SignIn() {
    merovant::AccountState s;
    s.LoggedIn = true;
    s.Status = "logged-in";
    s.Message = "已登录 Calverion AI。";
    ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), s));
  }
};

// A service over the test's folders whose ignore list lives in the real preferences file.
quillmere::Service PrefsService(std::vector<ToolStatus> tools) {
  // The command check answers false for every name, so tools on the PATH of the machine cannot
  // change a result. The tool list is captured by value because the provider outlives this call.
  // The null arguments take the defaults of NewService, which here means the folders come from the
  // environment.
  return quillmere::NewService(
      nullptr, nullptr, nullptr, nullptr, nullptr, [](std::string_view) { return false; },
      [tools] { return tools; }, nullptr, nullptr,
      [](std::string_view root) { return settings::ReadPreferences(root).DefaultProjectRoot; },
      [](std::string_view root) { return settings::ReadPreferences(root).IgnoredHealthItemIDs; },
      [](std::string_view root, const quillmere::IgnoredIDsChange& change) {
        // The change gets the list held by the preferences being updated, not one read earlier by
        // the caller. OverlappingChangesAreAllKept depends on this.
        return settings::UpdatePreferences(
            root, [&](settings::Preferences& p) { p.IgnoredHealthItemIDs = change(p.IgnoredHealthItemIDs); });
      },
      nullptr, nullptr, nullptr);
}

// The order differs on purpose from the display order. The ranks are 20, 40 and 10, so the health
// list comes out as arm-gcc, make, jlink, and the tests below use those indexes. Only make is OK,
// which gives one item that can never show as ignored and two that can.
const std::vector<ToolStatus> kTools = {
    {"make", "Make", "构建系统", "OK", "", "C:\\T\\make.exe", "已就绪", true},
    {"jlink", "J-Link", "调试烧录", "MISSING", "", "", "未找到 JLink.exe", true},
    {"arm-gcc", "Arm GCC 编译器", "编译器", "MISSING", "", "", "未找到", true},
};

TEST(OverviewConfig, HonoursTheStoredDefaultProjectRoot) {
  QuietCodex m;
  auto svc = PrefsService({});
  // The configuration must arrive at this same folder by itself; it is also where the preferences
  // are written further down.
  const std::string installRoot = winpath::Join(m.local, "Quillmere");
  settings::RuntimeConfig c = svc.Config();
  EXPECT_EQ(c.InstallRoot, installRoot);
  EXPECT_EQ(c.DefaultProjectRoot, winpath::Join(m.home, "VeskProjects"));
  EXPECT_EQ(c.ContextDir, winpath::Join(installRoot, "context"));
  EXPECT_EQ(c.ToolchainRoot, winpath::Join(installRoot, "Toolchain"));

  // Written after the service was built and already asked once, so the next Config() call passes
  // only if it reads the preferences again.
  ASSERT_TRUE(settings::UpdatePreferences(installRoot, [](settings::Preferences& p) { p.DefaultProjectRoot = "D:\\Work"; }));
  c = svc.Config();
  EXPECT_EQ(c.DefaultProjectRoot, "D:\\Work");
  EXPECT_EQ(c.InstallRoot, installRoot);
  // The overview has to carry the same configuration that Config() returns, the stored project
  // root included.
  EXPECT_EQ(svc.State().Config, c);
}

TEST(OverviewState, BuiltFromTheProviderWithEverythingDefaulted) {
  QuietCodex m;
  // Nothing given at all: the defaults keep every part of the record complete.
  auto bare = quillmere::NewService(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // With no tool provider the tool list is empty, and so is the health list made from it.
  quillmere::State s = bare.State();
  EXPECT_TRUE(s.Tools.empty());
  EXPECT_TRUE(s.Health.empty());
  EXPECT_EQ(s.QuickStart.size(), 4u);
  // The health step is done when no item is open, and that holds for an empty list too.
  EXPECT_EQ(s.QuickStart[0].Status, "done");
  EXPECT_EQ(s.Wizard, projects::WizardState());
  EXPECT_EQ(s.AI.Providers.size(), 3u);
  // None of the five documents exists in this profile, so the count is the full five.
  EXPECT_EQ(s.Context.Message, "还有 5 个上下文文档待生成。");

  auto svc = PrefsService(kTools);
  s = svc.State();
  // Only the health list is sorted; the tools stay in the order make, jlink, arm-gcc.
  EXPECT_EQ(s.Tools, kTools);  // as the provider gave them, category included
  ASSERT_EQ(s.Health.size(), 3u);
  EXPECT_EQ(s.Health[0].ID, "arm-gcc");
  EXPECT_EQ(s.Health[2].ID, "jlink");
  EXPECT_EQ(s.QuickStart[0].Status, "todo");
  // Index 2 is the project step; this is its text for an empty project list.
  EXPECT_EQ(s.QuickStart[2].Message, "新建或导入一个 Vesk 工程。");
  // A provider set later replaces the first; an empty one gives no tools.
  svc.SetEnvironmentToolsProvider(nullptr);
  EXPECT_TRUE(svc.State().Tools.empty());
}

TEST(OverviewIgnore, ThroughThePreferencesFile) {
  QuietCodex m;
  auto svc = PrefsService(kTools);
  const std::string root = svc.Config().InstallRoot;
  // Reads the file again on each call, so the checks see what was really saved and not a copy held
  // by the service.
  const auto stored = [&] { return settings::ReadPreferences(root).IgnoredHealthItemIDs; };
  // Starts with the id in another case and with an unrelated setting, to show that the first is
  // rewritten and the second survives.
  ASSERT_TRUE(settings::UpdatePreferences(root, [](settings::Preferences& p) {
    p.IgnoredHealthItemIDs = {"JLink"};
    p.UITheme = "dark";
  }));

  // The blanks around the id are dropped and "jlink" then matches the stored "JLink" ignoring
  // case. The entry is replaced, so the list still has one element.
  quillmere::State s = svc.SetHealthItemIgnored("  jlink ", true);
  EXPECT_EQ(stored(), std::vector<std::string>{"jlink"});
  // Marking compares ids with case, so this holds only because the stored spelling was changed to
  // that of the item.
  EXPECT_TRUE(s.Health[2].Ignored);
  // The ordinary document count stands here because a failed save would have put its own text in
  // this place.
  EXPECT_EQ(s.Context.Message, "还有 5 个上下文文档待生成。");
  const nlohmann::json file = nlohmann::json::parse(testutil::ReadTextFile(settings::PreferencesPath(root)));
  EXPECT_EQ(file["ignoredHealthItemIds"], nlohmann::json::array({"jlink"}));
  EXPECT_EQ(file["uiTheme"], "dark");  // the rest of the preferences stays

  // An OK item can be stored but is never shown ignored.
  s = svc.SetHealthItemIgnored("make", true);
  // No stored entry matches "make", so it goes to the end of the list.
  EXPECT_EQ(stored(), (std::vector<std::string>{"jlink", "make"}));
  EXPECT_FALSE(s.Health[1].Ignored);

  // Restoring ignores case as well: "JLINK" removes the stored "jlink" and leaves "make" alone.
  s = svc.SetHealthItemIgnored("JLINK", false);
  EXPECT_EQ(stored(), std::vector<std::string>{"make"});
  EXPECT_FALSE(s.Health[2].Ignored);
  svc.SetHealthItemIgnored("make", false);
  // Once the last id is gone the key itself is left out of the file, not written as an empty
  // array.
  EXPECT_FALSE(nlohmann::json::parse(testutil::ReadTextFile(settings::PreferencesPath(root))).contains("ignoredHealthItemIds"));
}

TEST(OverviewIgnore, FailuresOnlyInTheContextMessage) {
  QuietCodex m;
  auto svc = PrefsService(kTools);
  // An id that is blank after trimming is refused with its own message.
  EXPECT_EQ(svc.SetHealthItemIgnored(" \t", true).Context.Message, "忽略项标识不能为空。");

  // A copy, so that taking the writer away leaves svc intact for the second half of the test.
  auto noWriter = svc;
  noWriter.writeIgnoredHealthItemIDs = nullptr;
  quillmere::State s = noWriter.SetHealthItemIgnored("jlink", true);
  EXPECT_EQ(s.Context.Message, "保存忽略项失败：偏好设置写入器未初始化。");
  EXPECT_EQ(s.Health.size(), 3u);  // the rest of the record is complete

  // The config folder is a file: the write fails and nothing is marked.
  testutil::WriteTextFile(winpath::Join(svc.Config().InstallRoot, "config"), "not a folder");
  std::string cause;
  auto failing = svc;
  // Passes the call on to the real writer of svc and keeps the error text, so the message can be
  // compared with the actual cause without fixing the wording of a system error here. It holds svc
  // and cause by reference; both are declared before failing and outlive it.
  failing.writeIgnoredHealthItemIDs = [&](std::string_view root, const quillmere::IgnoredIDsChange& change) {
    core::Status st = svc.writeIgnoredHealthItemIDs(root, change);
    if (!st) cause = st.error().Text();
    return st;
  };
  s = failing.SetHealthItemIgnored("jlink", true);
  // Proves that the write did fail; with an empty cause the next comparison would say nothing
  // about the error text.
  ASSERT_FALSE(cause.empty());
  EXPECT_EQ(s.Context.Message, "保存忽略项失败：" + cause);
  // The mark follows the stored list, which the failed write did not change.
  EXPECT_FALSE(s.Health[2].Ignored);
}

// Overlapping changes each keep their own: the list is changed inside the preferences' own
// read-change-write.
TEST(OverviewIgnore, OverlappingChangesAreAllKept) {
  QuietCodex m;
  auto svc = PrefsService(kTools);
  std::vector<std::thread> threads;
  std::vector<std::string> ids;
  // The names are made in ascending order, which the final comparison with the sorted list needs.
  // That works for single digits only: "item-10" would sort before "item-2".
  for (int i = 0; i < 8; ++i) ids.push_back("item-" + std::to_string(i));
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<std::string> messages(ids.size());
  // The index and the id are captured by value, since the loop moves on while the threads run; the
  // service is shared by all of them.
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&svc, &messages, i, id = ids[i]] { messages[i] = svc.SetHealthItemIgnored(id, true).Context.Message; });
  // All threads must have ended before the messages and the file are read.
  for (auto& t : threads) t.join();
  for (const auto& m : messages) EXPECT_EQ(m, "还有 5 个上下文文档待生成。");
  auto got = settings::ReadPreferences(svc.Config().InstallRoot).IgnoredHealthItemIDs;
  // The threads finish in no fixed order and new ids are appended, so the stored order varies from
  // run to run.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, ids);
}

TEST(AICenter, NothingDetected) {
  QuietCodex m;
  const quillmere::AICenterState ai = quillmere::BuildAICenter(m.home, "C:\\T", m.appData, false, false);
  // Parsed as ordered JSON so that the comparison of the dumps below covers the order of the keys
  // as well as their values.
  nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({
    "defaultProvider": "official",
    "providers": [
      {"id": "codex", "name": "Codex", "type": "official-plugin", "authType": "official-login", "enabled": true,
       "loggedIn": false, "exportTo": "VS Code / Codex CLI",
       "message": "未检测到 Codex，可通过 Agent 配置引导安装和官方登录。 未检测到 Codex/OpenAI Compatible API 配置。"},
      {"id": "claude-code", "name": "Claude Code", "type": "official-plugin", "authType": "official-login",
       "enabled": true, "loggedIn": false, "exportTo": "VS Code / Claude Code CLI",
       "message": "未检测到 Claude Code，可通过 Agent 配置引导安装和官方登录。"},
      {"id": "merovant-openai", "name": "Calverion AI", "type": "openai-compatible", "baseUrl": "",
       "authType": "oauth-session", "enabled": true, "loggedIn": false, "exportTo": "Codex / Claude / 自研 Agent",
       "message": "尚未登录 Calverion AI。"}
    ]})");
  // The address depends on the current base URL and cannot stand in the literal. The key is
  // already there, so assigning to it keeps its place between type and authType.
  want["providers"][2]["baseUrl"] = merovant::CurrentBaseURL() + "/v1";
  EXPECT_EQ(nlohmann::ordered_json(ai).dump(), want.dump());
}

// The agent cards' first sentence from the extension folder and the command; only Codex's card
// carries the API check behind it.
TEST(AICenter, AgentCards) {
  // Three of the four combinations; neither extension nor command is the case of NothingDetected.
  struct Case {
    bool extension, command;
    const char* codex;
    const char* claude;
  } cases[] = {
      {true, true, "Codex 插件和 CLI 已检测到。", "Claude Code 插件和 CLI 已检测到。"},
      {true, false, "Codex 插件已检测到，CLI 登录状态待补充。", "Claude Code 插件已检测到，CLI 登录状态待补充。"},
      {false, true, "Codex CLI 已检测到，VS Code 插件待安装。", "Claude Code CLI 已检测到，VS Code 插件待安装。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codex);
    QuietCodex m;
    const std::string extensions = winpath::Join(m.home, ".vscode", "extensions");
    // The rows share one home folder, so extension folders of an earlier row would otherwise still
    // be found in the row that has none.
    testutil::RemoveTree(extensions);
    ASSERT_TRUE(core::MakeDirs(extensions));
    if (c.extension) {
      for (const char* dir : {"openai.chatgpt-0.4.0", "anthropic.claude-code-2.0.1"})
        ASSERT_TRUE(core::MakeDirs(winpath::Join(extensions, dir)));
    }
    // One flag serves both agents, so each row checks the Codex and the Claude Code card in the
    // same situation.
    const auto ai = quillmere::BuildAICenter(m.home, "C:\\T", m.appData, c.command, c.command);
    EXPECT_EQ(ai.Providers[0].Message, std::string(c.codex) + " 未检测到 Codex/OpenAI Compatible API 配置。");
    // The login mark follows the command alone: the row with only the extension expects false.
    EXPECT_EQ(ai.Providers[0].LoggedIn, c.command);
    EXPECT_EQ(ai.Providers[1].Message, c.claude);
    EXPECT_EQ(ai.Providers[1].LoggedIn, c.command);
  }
  // The platform card follows the stored account.
  QuietCodex m;
  m.SignIn();
  const auto ai = quillmere::BuildAICenter(m.home, "C:\\T", m.appData, false, false);
  EXPECT_TRUE(ai.Providers[2].LoggedIn);
  // The card shows the message stored by SignIn, not a text of its own.
  EXPECT_EQ(ai.Providers[2].Message, "已登录 Calverion AI。");
}

TEST(CodexAPICheck, FirstMatchWins) {
  // The warnings for another service contain this name, so the expected texts are built from it.
  const std::string host = quillmere::PlatformHostName();
  ASSERT_FALSE(host.empty());
  struct Case {
    const char* name;
    // Puts the one source of the row in place: a variable, a file or a stored account.
    std::function<void(QuietCodex&)> lay;
    std::string status, path, message;
  };
  // The expected paths are built before a QuietCodex exists, so the home folder is read directly;
  // it has to be the same as m.home in the loop.
  const std::string home = core::Getenv("USERPROFILE");
  const auto codexFile = [](QuietCodex& m, const char* name) { return winpath::Join(m.home, ".codex", name); };
  std::vector<Case> cases = {
      {"nothing", [](QuietCodex&) {}, "MISSING", "", "未检测到 Codex/OpenAI Compatible API 配置。"},
      {"variable naming the platform", [](QuietCodex& m) { m.env.Set("OPENAI_BASE_URL", merovant::CurrentBaseURL() + "/v1"); },
       "OK", "OPENAI_BASE_URL", "已配置 Calverion AI 大模型 API。"},
      {"variable naming another service", [](QuietCodex& m) { m.env.Set("CODEX_BASE_URL", "https://api.example.com/v1"); },
       "WARNING", "CODEX_BASE_URL", "已检测到 API 配置，但不是 " + host + "。"},
      {"file naming the platform in capitals",
       [&](QuietCodex& m) {
         // The whole URL is put in capitals, so the row passes only if the platform is recognised
         // whatever the case.
         std::string url = merovant::CurrentBaseURL();
         // toupper is undefined for negative values, which a plain char can hold; hence the step
         // through unsigned char.
         for (auto& ch : url) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         testutil::WriteTextFile(codexFile(m, "config.toml"), "base_url = \"" + url + "/v1\"\n");
       },
       "OK", winpath::Join(home, ".codex", "config.toml"), "已配置 Calverion AI 大模型 API。"},
      {"file with a key for another service",
       [&](QuietCodex& m) {
         testutil::WriteTextFile(codexFile(m, "config.json"), R"({"baseUrl":"https://other.example/v1","apiKey":"sk-live-123"})");
       },
       "WARNING", winpath::Join(home, ".codex", "config.json"), "已检测到 API 配置，但不是 " + host + "。"},
      {"signed in to Codex",
       [&](QuietCodex& m) { testutil::WriteTextFile(codexFile(m, "auth.json"), R"({"tokens":{"id_token":"x"}})"); }, "OK",
       winpath::Join(home, ".codex", "auth.json"), "检测到 Codex 已登录。如需使用 Calverion AI，可点击配置。"},
      {"a key variable only", [](QuietCodex& m) { m.env.Set("CODEX_API_KEY", "sk-secret-456"); }, "OK", "CODEX_API_KEY",
       "检测到 Codex/OpenAI 环境变量配置。如需使用 Calverion AI，可点击配置。"},
      {"signed in to the platform", [](QuietCodex& m) { m.SignIn(); }, "WARNING", "",
       "Calverion AI 已登录；Codex 仍使用官方配置，可在首页主动切换服务来源。"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietCodex m;
    // Both removals come before lay: the rows share the profile, and a file left by an earlier row
    // could be found in place of the source under test.
    testutil::RemoveTree(winpath::Join(m.home, ".codex"));
    testutil::RemoveTree(merovant::aiAccountStatePath());
    c.lay(m);
    const ToolStatus t = quillmere::DetectCodexAPIConfig(m.home, m.appData);
    EXPECT_EQ(t.ID, "codex-api");
    EXPECT_EQ(t.Name, "Codex 大模型 API 配置");
    EXPECT_EQ(t.Category, "AI");
    EXPECT_FALSE(t.Required);
    EXPECT_EQ(t.Status, c.status);
    EXPECT_EQ(t.Message, c.message);
    // The path tells where the match was found: the variable's name or the file's full path, and
    // nothing when no such source matched.
    EXPECT_EQ(t.Path, c.path);
    // Keys that the configuration holds never reach the record.
    for (const char* secret : {"sk-live-123", "sk-secret-456"})
      EXPECT_EQ((t.Path + t.Message + t.Version).find(secret), std::string::npos);
  }
}

}  // namespace
