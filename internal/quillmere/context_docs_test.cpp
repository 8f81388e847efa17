// The agent context documents: each one against a golden file written out by hand from the
// documents' form, the five files written and checked, and a writing that cannot make its folder.
#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/quillmere/context_docs.h"
#include "internal/quillmere/service.h"
#include "internal/tarvox/service.h"
#include "tests/support/testutil.h"

namespace {

using devenv::ToolStatus;

std::string Golden(const std::string& name) {
  return testutil::ReadTextFile(winpath::Join(testutil::SourceDir(), "tests", "fixtures", "quillmere", "context", name));
}

settings::RuntimeConfig Config() {
  settings::RuntimeConfig c;
  c.InstallRoot = "C:\\Users\\ada\\AppData\\Local\\Quillmere";
  c.ToolchainRoot = "C:\\Users\\ada\\AppData\\Local\\Quillmere\\Toolchain";
  c.TarvoxRoot = "C:\\Users\\ada\\AppData\\Local\\Tarvox";
  c.VSCodeProfile = "Quillmere";
  c.DefaultProjectRoot = "C:\\Users\\ada\\VeskProjects";
  c.DefaultAIProvider = "codex";
  return c;
}

// A version of blanks only counts as none; a real one is written with its blanks. VS Code is never
// a toolchain.
const std::vector<ToolStatus> kTools = {
    {"make", "Make", "构建系统", "OK", "   ", "C:\\T\\make.exe", "已就绪", true},
    {"vscode", "VS Code", "开发入口", "OK", "1.85", "C:\\VS\\Code.exe", "已就绪", true},
    {"jlink", "J-Link", "调试烧录", "MISSING", " 7.94 ", "", "未找到 JLink.exe", true},
};

quillmere::TarvoxContext Tarvox(std::vector<tarvox::SeriesInfo> installed) {
  return {"C:\\Users\\ada\\AppData\\Local\\Tarvox", "https://updates.example/update/tarvox/", std::move(installed)};
}

TEST(ContextDocs, EachDocumentLineForLine) {
  std::vector<quillmere::HealthCheckResult> health(2);
  health[0].Name = "Make", health[0].Status = "OK", health[0].Message = "已就绪";
  health[1].Name = "J-Link", health[1].Status = "MISSING", health[1].Message = "未找到 JLink.exe";
  EXPECT_EQ(quillmere::renderEnvironmentDoc(Config(), health), Golden("environment.md"));
  EXPECT_EQ(quillmere::renderEnvironmentDoc(Config(), {}), Golden("environment-quiet.md"));

  EXPECT_EQ(quillmere::renderToolchainsDoc(kTools), Golden("toolchains.md"));

  tarvox::SeriesInfo r90x;
  r90x.name = "R90x", r90x.installedVersion = 123, r90x.exePath = "C:\\Users\\ada\\AppData\\Local\\Tarvox\\R90x\\Drom.exe";
  tarvox::SeriesInfo r91x;
  r91x.name = "R91x";
  EXPECT_EQ(quillmere::renderVeskDoc(kTools, Tarvox({r90x, r91x})), Golden("tarvox.md"));
  EXPECT_EQ(quillmere::renderVeskDoc(kTools, Tarvox({})), Golden("tarvox-none.md"));

  quillmere::AIProvider codex{"codex", "Codex", "official-plugin", "", "official-login", true, false,
                              "VS Code / Codex CLI", "未检测到 Codex。"};
  quillmere::AIProvider platform{"merovant-openai", "Calverion AI", "openai-compatible", "https://ai.example/v1",
                                 "oauth", false, true, " ", "已登录。"};
  EXPECT_EQ(quillmere::renderAIDoc("official", {codex, platform}), Golden("ai-providers.md"));

  projects::Summary blink{"blink", "blink", "D:\\Work\\blink", "R90x", "", "", "codex", "", ""};
  projects::Summary motor{"motor", "motor", "D:\\Work\\motor", "R91x", "EVB-1", "vscode_gcc", "merovant-openai", "", ""};
  EXPECT_EQ(quillmere::renderProjectsDoc({blink, motor}), Golden("projects.md"));
  EXPECT_EQ(quillmere::renderProjectsDoc({}), Golden("projects-empty.md"));
}

quillmere::Service BareService(std::vector<ToolStatus> tools) {
  return quillmere::NewService(nullptr, nullptr, nullptr, nullptr, nullptr, [](std::string_view) { return false; },
                               [tools] { return tools; }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
}

TEST(ContextDocs, GenerationWritesAllFiveAndTheCheckSeesThem) {
  testutil::EnvScope env;
  for (const char* name : {"CODEX_BASE_URL", "CODEX_API_BASE", "CODEX_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                           "OPENAI_API_KEY"})
    env.Set(name, "");
  const quillmere::Service svc = BareService(kTools);
  const settings::RuntimeConfig c = svc.Config();

  quillmere::State s = svc.GenerateAgentContext();
  EXPECT_TRUE(s.Context.Generated);
  EXPECT_EQ(s.Context.Message, "Agent 上下文文档已生成。");
  const std::string env_md = testutil::ReadTextFile(winpath::Join(c.ContextDir, "environment.md"));
  EXPECT_NE(env_md.find("## Health\n\n- Make: OK - 已就绪\n- J-Link: MISSING - 未找到 JLink.exe\n"), std::string::npos) << env_md;
  // Nothing installed in the test's profile: no series, and no projects.
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(c.ContextDir, "tarvox.md")),
            "# Tarvox And Packs\n\n- Tarvox root: " + c.TarvoxRoot + "\n- Update source: " + tarvox::DefaultUpdateBaseURL() +
                "/\n\n## Installed Series\n\n- None\n");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(c.ContextDir, "projects.md")), "# Projects\n\n");

  // The quiet refresh leaves the health section empty; a deleted document is one missing.
  svc.RefreshAgentContextDocs();
  EXPECT_TRUE(testutil::ReadTextFile(winpath::Join(c.ContextDir, "environment.md")).ends_with("## Health\n\n"));
  ASSERT_TRUE(core::RemoveAll(winpath::Join(c.ContextDir, "toolchains.md")));
  EXPECT_EQ(svc.State().Context.Message, "还有 1 个上下文文档待生成。");
}

TEST(ContextDocs, AFolderThatCannotBeMadeIsReportedInTheState) {
  const quillmere::Service svc = BareService(kTools);
  const settings::RuntimeConfig c = svc.Config();
  // The install root is a file, so the context folder below it cannot be made.
  testutil::WriteTextFile(c.InstallRoot, "not a folder");
  const std::string want = core::MakeDirs(c.ContextDir).error().Text();

  quillmere::State s = svc.GenerateAgentContext();
  EXPECT_FALSE(s.Context.Generated);
  EXPECT_EQ(s.Context.Message, want);
  EXPECT_EQ(s.Context.Files.size(), 5u);
  EXPECT_EQ(s.Tools, kTools);  // the rest of the state is there
  svc.RefreshAgentContextDocs();  // dropped quietly
}

}  // namespace
