/*
 * Pins down, with exact expected values, how Codex settings are read and quoted, which service
 * mode and host are detected, what counts as an existing set-up, and the project configuration
 * text. The detection tests work through state shared by the whole process: they write files where
 * the code under test looks and set environment variables, so they blank those variables before
 * they start. The rendering tests compare whole texts, count lines and finally load the result
 * with a TOML parser. A change in wording or line order therefore has to be made here as well.
 */
#include "internal/merovant/codex_project.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "internal/merovant/paths.h"
#include "internal/merovant/sandbox_test.h"
#include "internal/merovant/service.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

// The tests below show CODEX_API_BASE feeding the detection and OPENAI_API_KEY the set-up check,
// so a value from the developer's own environment would change the results.
const char* const kCodexVariables[] = {"CODEX_BASE_URL", "CODEX_API_BASE", "CODEX_API_KEY",
                                       "OPENAI_BASE_URL", "OPENAI_API_BASE", "OPENAI_API_KEY"};

// Blanks the variables on entry and again when the scope ends, so a test that stops early leaves
// nothing for the next one. Values from before the test are not restored.
struct CleanVariables {
  CleanVariables() { Clear(); }
  ~CleanVariables() { Clear(); }
  static void Clear() {
    for (const char* v : kCodexVariables) core::Setenv(v, "");
  }
};

TEST(CodexToml, LineReaders) {
  // The CR goes and the trailing LFs are cut before the split, which leaves two lines rather than
  // five, three of them empty.
  EXPECT_EQ(merovant::splitTomlLines("a\r\nb\n\n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(merovant::splitTomlLines("\n\n").empty());
  EXPECT_EQ(merovant::tomlLineKey("# k = v"), "");
  EXPECT_EQ(merovant::tomlLineKey("no equals"), "");
  EXPECT_EQ(merovant::tomlLineKey(" k  = v = w"), "k");
  // name stands before the table [t], model and base_url inside it. One text thus shows both
  // ranges: the topLevel readers stop at [t], firstTomlStringValue reads on through it.
  const std::string text =
      "model_provider = \"x\" # note\nname = 'single'\n[t]\nmodel = \"late\"\nbase_url = \"https://h/v1\"\n";
  // The raw value starts with a quote but ends in "note", so stripping takes the first quote and
  // the one after x stays. This is why a provider with a comment behind it is detected as "other"
  // further down.
  EXPECT_EQ(merovant::topLevelTomlStringValue(text, "model_provider"), "x\" # note");
  EXPECT_EQ(merovant::topLevelTomlRawValue(text, "name"), "'single'");
  EXPECT_EQ(merovant::topLevelTomlStringValue(text, "name"), "'single'");  // only double quotes go
  EXPECT_EQ(merovant::firstTomlStringValue(text, "name"), "single");
  EXPECT_EQ(merovant::topLevelTomlStringValue(text, "model"), "");  // after the first table
  EXPECT_EQ(merovant::firstTomlStringValue(text, "base_url"), "https://h/v1");
}

TEST(CodexToml, Quoting) {
  EXPECT_EQ(merovant::QuoteTOMLString("a\\b\"c\nd\re"), R"("a\\b\"c\nd\re")");
  EXPECT_EQ(merovant::quoteTomlString(std::string("esc\x1b tab\t nul") + '\0' + "del\x7f 中文"),
            "\"esc\\u001B tab\\u0009 nul\\u0000del\\u007F 中文\"");
}

TEST(CodexSource, DetectionTable) {
  merovanttest::Sandbox s;  // the fake platform is the current base address
  CleanVariables clean;
  const std::string platformURL = s.platform.URL();
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string mode, domain;
  } cases[] = {
      {"no file: variables are not consulted", std::nullopt, {{"OPENAI_BASE_URL", "https://other.example/v1"}}, "official", ""},
      {"the provider this program describes",
       "model_provider = \"custom\"\n[model_providers.custom]\nwire_api = \"responses\"\nrequires_openai_auth = true\n"
       "base_url = \"https://Any.Host:9443/v1\"\n",
       {}, "merovant", "any.host"},
      {"the same shape with an env key",
       "model_provider = \"custom\"\n[model_providers.custom]\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n",
       {}, "merovant", ""},
      {"a provider after the first table is not seen",
       "[profiles.x]\nmodel_provider = \"azure\"\nbase_url = \"https://api.openai.com/v1\"\n", {}, "official",
       "api.openai.com"},
      {"base_url without a scheme has no host", "base_url = \"api.x.com/v1\"\n", {}, "other", ""},
      {"openai alone", "model_provider = \"openai\"\n", {}, "official", ""},
      {"azure without an address", "model_provider = \"azure\"\n", {}, "other", ""},
      {"merovant by name", "model_provider = \"merovant\"\nbase_url = \"https://AI.Example/v1\"\n", {}, "merovant",
       "ai.example"},
      {"the platform's address", "base_url = \"" + platformURL + "/v1\"\n", {}, "merovant", "127.0.0.1"},
      {"an address from the variables", "model = \"o3\"\n",
       {{"OPENAI_BASE_URL", ""}, {"CODEX_API_BASE", "  https://proxy.example:8080/v1  "}}, "other", "proxy.example"},
      {"a comment behind the provider", "model_provider = \"merovant\" # mine\n", {}, "other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round starts with blank variables and no configuration file; otherwise a case without a
    // config would read the file of the case before it. The case's own variables have to be set
    // after this call, or it would wipe them.
    CleanVariables::Clear();
    (void)ownedtree::RemoveAll(merovant::codexConfigPath());
    // Without a file the mode is "official" even though OPENAI_BASE_URL names another host. With a
    // file that gives no address, the one in CODEX_API_BASE is used, its outer blanks trimmed.
    if (c.config) testutil::WriteTextFile(merovant::codexConfigPath(), *c.config);
    for (const auto& [k, v] : c.vars) core::Setenv(k, v);
    const merovant::CodexSource got = merovant::detectCodexSource();
    EXPECT_EQ(got.mode, c.mode);
    // Mode and host are found separately. In the [profiles.x] case the provider sits behind a
    // table header and is not seen, so the mode stays "official", yet base_url is found inside the
    // table and gives "api.openai.com".
    EXPECT_EQ(got.domain, c.domain);
    // The call that returns the mode alone must agree with the full detection on the same file and
    // variables.
    EXPECT_EQ(merovant::DetectCodexMode(), c.mode);
  }
}

// The three kinds of evidence are tried one after another, and the sign-in file and the variable
// are taken away before the next step, so a positive answer has one possible cause.
TEST(CodexSource, ExistingLoginOrConfiguration) {
  CleanVariables clean;
  const std::string home = core::Getenv("USERPROFILE");
  EXPECT_FALSE(merovant::CodexExistingLoginOrConfig().found);
  const std::string auth = winpath::Join(home, ".config", "codex", "auth.json");
  testutil::WriteTextFile(auth, "{}");
  EXPECT_FALSE(merovant::CodexExistingLoginOrConfig().found);  // two bytes: an empty object
  // This is still an empty JSON object, but it counts as a sign-in: the file is not judged by its
  // parsed content.
  testutil::WriteTextFile(auth, "{ }");
  auto got = merovant::CodexExistingLoginOrConfig();
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.message, "检测到 Codex 已登录");
  EXPECT_EQ(got.where, auth);
  (void)ownedtree::RemoveAll(auth);

  core::Setenv("OPENAI_API_KEY", "sk-secret");
  got = merovant::CodexExistingLoginOrConfig();
  EXPECT_EQ(got.message, "检测到 Codex/OpenAI 环境变量配置");
  // The variable's name is reported, not its value, so the key does not reach whoever shows the
  // result.
  EXPECT_EQ(got.where, "OPENAI_API_KEY");
  // A value of blanks counts as not set, which also clears the way for the config.json steps
  // below.
  core::Setenv("OPENAI_API_KEY", "   ");
  EXPECT_FALSE(merovant::CodexExistingLoginOrConfig().found);

  // A model name alone is no set-up; an address under "BaseURL", written with capitals, is.
  testutil::WriteTextFile(winpath::Join(home, ".codex", "config.json"), R"({"Model": "gpt"})");
  EXPECT_FALSE(merovant::CodexExistingLoginOrConfig().found);
  testutil::WriteTextFile(winpath::Join(home, ".codex", "config.json"), R"({"BaseURL": "x"})");
  got = merovant::CodexExistingLoginOrConfig();
  EXPECT_EQ(got.message, "检测到 Codex 已有配置");
  EXPECT_EQ(got.where, winpath::Join(home, ".codex", "config.json"));
}

TEST(CodexProjectConfig, Renders) {
  merovanttest::Sandbox s;
  const std::string url = "http://127.0.0.1:39188/mcp";
  // The instructions lose their outer blanks before they are quoted. A choice such as "codex"
  // gives this short form without any provider lines.
  EXPECT_EQ(merovant::RenderCodexProjectConfig(url, "codex", "tok", "  Use the chip tool.  "),
            "# Generated by Quillmere. This file intentionally contains no credentials.\n"
            "# Codex must trust this project before loading its MCP server.\n"
            "\n"
            "developer_instructions = \"Use the chip tool.\"\n"
            "\n"
            "[mcp_servers.tarvox]\n"
            "enabled = true\n"
            "url = \"http://127.0.0.1:39188/mcp\"\n"
            "http_headers = { Authorization = \"Bearer tok\" }\n");
  // The choice is matched without regard to case or outer blanks, and empty instructions still
  // write their key. model_provider and the two settings after it must stay above
  // [mcp_servers.tarvox], because in TOML a key below a table header belongs to that table.
  EXPECT_EQ(merovant::RenderCodexProjectConfig(url, " Merovant-OpenAI ", "tok", ""),
            "# Generated by Quillmere. This file intentionally contains no credentials.\n"
            "# Codex must trust this project before loading its MCP server.\n"
            "\n"
            "developer_instructions = \"\"\n"
            "\n"
            "# Provider choice: Calverion AI. Codex (0.177) ignores model_provider and [model_providers]\n"
            "# in a project's .codex\\config.toml, so Codex in this project keeps using your own Codex\n"
            "# set-up (its sign-in and service), not Calverion AI. To use Calverion AI here:\n"
            "# 1. Create an API key for Codex on the API keys page of your Calverion AI account.\n"
            "# 2. Copy the line model_provider below and the table [model_providers.calverion] at the\n"
            "#    end of this file into calverion.config.toml in your Codex folder: the folder that\n"
            "#    CODEX_HOME names when that variable is set, else %USERPROFILE%\\.codex.\n"
            "# 3. Set the variable CALVERION_API_KEY to the key, in a command prompt: setx CALVERION_API_KEY \"<your key>\"\n"
            "#    (or in Windows' \"Edit environment variables for your account\"). Only terminals and VS Code\n"
            "#    windows opened after that see it: close every VS Code window and open VS Code again.\n"
            "# 4. Start Codex in this folder with: codex --profile calverion\n"
            "model_provider = \"calverion\"\n"
            "model_reasoning_effort = \"low\"\n"
            "disable_response_storage = true\n"
            "\n"
            "[mcp_servers.tarvox]\n"
            "enabled = true\n"
            "url = \"http://127.0.0.1:39188/mcp\"\n"
            "http_headers = { Authorization = \"Bearer tok\" }\n"
            "\n"
            "[model_providers.calverion]\n"
            "name = \"Calverion AI\"\n"
            "wire_api = \"responses\"\n"
            "env_key = \"CALVERION_API_KEY\"\n"
            "env_key_instructions = \"Set CALVERION_API_KEY to an API key of your Calverion AI account.\"\n"
            "base_url = \"" +
                s.platform.URL() + "/v1\"\n");
  // The line break, the quotes and the ESC character all become escapes, so the instructions stay
  // on one line whatever they hold.
  const std::string multi = merovant::RenderCodexProjectConfig(url, "merovant", "t", "line one\nsay \"hi\"\x1b");
  EXPECT_NE(multi.find("developer_instructions = \"line one\\nsay \\\"hi\\\"\\u001B\"\n"), std::string::npos);
  // The final LF adds no line, since splitTomlLines cuts it; a raw line break in the instructions
  // would make this ten.
  EXPECT_EQ(merovant::splitTomlLines(multi).size(), 9u);
  // The 22 further lines are eleven of comment, three settings, two blank lines and the six of the
  // provider table.
  EXPECT_EQ(merovant::splitTomlLines(merovant::RenderCodexProjectConfig(url, "merovant-openai", "t", "x")).size(), 31u);
  // Only the platform's choice says what Codex does with it.
  EXPECT_EQ(merovant::CodexProviderNotice("codex"), "");
  EXPECT_EQ(merovant::CodexProviderNotice("merovant"), "");
  // The notice accepts the same loose spelling as the renderer, so the file and the message shown
  // with it cannot disagree about the choice.
  EXPECT_EQ(merovant::CodexProviderNotice(" Merovant-OpenAI "),
            "Codex 不读取工程内的模型服务设置：本工程中的 Codex 仍使用你自己的 Codex 配置，不经过 Calverion AI。"
            "如需使用 Calverion AI：在 Calverion AI 网站的 API Key 页面为 Codex 创建一个 API Key；"
            "把工程中 .codex\\config.toml 里的 model_provider 一行和末尾的 [model_providers.calverion] 表复制到 Codex 文件夹中的 "
            "calverion.config.toml（设置了 CODEX_HOME 时是它所指的文件夹，否则是 %USERPROFILE%\\.codex）；"
            "在命令提示符中运行 setx CALVERION_API_KEY \"你的 API Key\"（或在 Windows 的“编辑账户的环境变量”中添加），"
            "它只对此后打开的终端和 VS Code 窗口生效，请关闭所有 VS Code 窗口后重新打开；然后在工程文件夹中运行 codex --profile "
            "calverion。");
}

// Whatever the instructions and the platform address hold, the text is TOML that a real parser
// loads, with the values intact: bytes that are not UTF-8 (a tool's GBK output) become U+FFFD, and
// the address is quoted like every other text.
TEST(CodexProjectConfig, AlwaysValidTOML) {
  merovanttest::Sandbox s;
  // The blank before "chip" also ends the last hex escape, which would otherwise take the c as
  // another digit.
  const std::string gbk = "\xd6\xd0\xce\xc4 chip";  // "中文" in GBK
  // Written unescaped, the quote would end the TOML string early and \c would be an invalid
  // escape.
  const std::string base = "http://127.0.0.1:9/a\"b\\c";
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", base);
  ASSERT_EQ(merovant::CurrentBaseURL(), base);
  const std::string text = merovant::RenderCodexProjectConfig("http://127.0.0.1:1/mcp", "merovant-openai", "t", gbk);
  toml::table t;
  // A parse error fails the test with the whole text and leaves it at once, so the checks below do
  // not run on an empty table.
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << text;
  }
  // None of the four GBK bytes forms valid UTF-8 with its neighbour, so two characters become four
  // U+FFFD, each the bytes ef bf bd.
  EXPECT_EQ(t["developer_instructions"].value_or(std::string()), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd chip");
  EXPECT_EQ(t["model_providers"]["calverion"]["base_url"].value_or(std::string()), base + "/v1");
  EXPECT_EQ(t["mcp_servers"]["tarvox"]["http_headers"]["Authorization"].value_or(std::string()), "Bearer t");
}

}  // namespace
