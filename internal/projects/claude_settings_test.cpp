// Claude Code's project-local settings: the hook's three forms, the new file, and the merge into an
// existing file that keeps what is not the program's.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/claude_settings.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::json;

// What the note form must say when the development environment is vscode_gcc. Cases that pass an
// empty environment or a refused id expect this same text, so it also fixes vscode_gcc as the
// fallback. The "echo." between the two texts prints an empty line.
const char* const kNote =
    "cmd.exe /d /c echo # Quillmere MCU 工程& echo.& echo 本工程选择的代码生成开发环境：vscode_gcc& "
    "echo **必须通过 `tarvox` MCP 修改 Drom(Tarvox) 配置**";

// The `${env:PATH}` at the end stands for the PATH of the test process: with PATH set to C:\W the
// merge writes "C:\T\make;C:\W". Tests that use this map set PATH first, so the result does not
// depend on the machine.
const projects::EnvironmentMap kEnv = {{"PATH", "C:\\T\\make;${env:PATH}"}, {"QUILLMERE_TOOLCHAIN_ROOT", "C:\\T"}};

std::string GoldenPath(const std::string& name) {
  return winpath::Join(testutil::SourceDir(), "tests", "fixtures", "projects", name);
}

// A missing key reads as null, because operator[] on a non-const Json adds it, so a file without
// the hook shows up as an unequal value. Text that is not JSON throws from parse.
Json Hooks(const std::string& text) { return Json::parse(text)["hooks"]["SessionStart"]; }

TEST(ProjectsClaudeSettings, SessionStartHookForms) {
  testutil::EnvScope env;
  struct Case {
    const char* what;
    const char* localAppData;
    const char* devEnv;
    const char* series;
    Json hook;
  };
  // Blanks around the inputs belong to the cases: " R90x " must give ...\R90x\Drom.exe, and a
  // LOCALAPPDATA of one blank counts as not set, which leaves the path to the shell through
  // %LOCALAPPDATA%. The environment id and the series both end up in a command, so "x&calc" or a
  // series with quotes or "..\" must not appear in the hook at all; the plain note is expected
  // instead.
  const Case cases[] = {
      {"the chip tool itself", " C:\\Users\\u\\AppData\\Local ", "vscode_gcc", " R90x ",
       {{"type", "command"},
        {"command", "C:\\Users\\u\\AppData\\Local\\Quillmere\\Tarvox\\R90x\\Drom.exe"},
        {"args", {"command", "claude_hook"}}}},
      {"through the shell when LOCALAPPDATA is blank", " ", "vscode_gcc", "R90x",
       {{"type", "command"},
        {"command", "cmd.exe"},
        {"args", {"/d", "/s", "/c", "\"%LOCALAPPDATA%\\Quillmere\\Tarvox\\R90x\\Drom.exe\" command claude_hook"}}}},
      {"a note without a series", "C:\\L", "", " ", {{"type", "command"}, {"command", kNote}}},
      {"the note names the development environment", "C:\\L", " my_env-1 ", "",
       {{"type", "command"},
        {"command", core::Join({"cmd.exe /d /c echo # Quillmere MCU 工程", "echo.",
                                "echo 本工程选择的代码生成开发环境：my_env-1",
                                "echo **必须通过 `tarvox` MCP 修改 Drom(Tarvox) 配置**"},
                               "& ")}}},
      {"an id that would add a command is not used", "C:\\L", "x&calc", "", {{"type", "command"}, {"command", kNote}}},
      {"a series that would end the quoted part is not used", " ", "", "a\"&calc&\"", {{"type", "command"}, {"command", kNote}}},
      {"a series that is a path is not used", "C:\\L", "", "R\\..\\..\\x", {{"type", "command"}, {"command", kNote}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.Set("LOCALAPPDATA", c.localAppData);
    EXPECT_EQ(projects::claudeSessionStartHook(c.devEnv, c.series), c.hook);
    const std::string text = projects::RenderClaudeProjectLocalSettingsWithEnvironment(c.devEnv, c.series, {});
    EXPECT_EQ(Hooks(text), Json::array({{{"hooks", Json::array({c.hook})}}}));
    // Each of these is recognised as the program's own on the next merge.
    EXPECT_TRUE(projects::isQuillmereClaudeHook(c.hook));
  }
  // The note's ampersands as the file shows them.
  env.Set("LOCALAPPDATA", "C:\\L");
  const std::string text = projects::RenderClaudeProjectLocalSettingsWithEnvironment("", "", {});
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_NE(text.find("工程\\u0026 echo.\\u0026 echo"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(ProjectsClaudeSettings, MergeKeepsWhatIsNotTheProgramsAndIsStable) {
  testutil::EnvScope env;
  env.Set("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  env.Set("PATH", "C:\\windows\\system32");
  const std::string existing = testutil::ReadTextFile(GoldenPath("settings.local.existing.json"));
  // Empty text is taken as "no file yet" and gives the new file, so with an empty fixture nothing
  // about keeping the user's keys would be tested.
  ASSERT_FALSE(existing.empty());
  auto merged = projects::MergeClaudeProjectLocalSettingsWithEnvironment(existing, "vscode_gcc", "R90x", kEnv);
  ASSERT_TRUE(merged) << merged.error().text;
  // With QUILLMERE_UPDATE_GOLDEN set, the result becomes the expected file before it is read back.
  // The comparison below then holds by construction, and the second merge is the check that
  // remains.
  if (!core::Getenv("QUILLMERE_UPDATE_GOLDEN").empty())
    testutil::WriteTextFile(GoldenPath("settings.local.merged.json"), *merged);
  EXPECT_EQ(*merged, testutil::ReadTextFile(GoldenPath("settings.local.merged.json")));
  // Merging again gives the same bytes: the group added first is recognised and replaced.
  EXPECT_EQ(projects::MergeClaudeProjectLocalSettingsWithEnvironment(*merged, "vscode_gcc", "R90x", kEnv).value(), *merged);
}

TEST(ProjectsClaudeSettings, MergeCases) {
  testutil::EnvScope env;
  env.Set("LOCALAPPDATA", "C:\\L");
  env.Set("PATH", "C:\\W");
  // Read from LOCALAPPDATA during this call, so it has to come after env.Set and use the same
  // arguments as the merges below.
  const Json hook = projects::claudeSessionStartHook("vscode_gcc", "R90x");
  const Json group = {{"hooks", Json::array({hook})}};
  const Json foreign = {{"matcher", "startup"}, {"hooks", Json::array({{{"type", "command"}, {"command", "echo hi"}}})}};
  struct Case {
    const char* what;
    std::string existing;
    const char* key;  // the part of the result compared
    Json want;
  };
  // Lists are compared in order, objects by content alone. The added permission comes after the
  // user's "Read". In the SessionStart case the first group goes because its args hold Drom.exe,
  // although its command is just cmd.exe, and the third because its command contains Quillmere.
  // The foreign group and the stray text keep their order, and the new group is put last.
  const Case cases[] = {
      {"server list: texts trimmed, repeats and others dropped",
       R"({"enabledMcpjsonServers":[" tarvox ","other",3,"other",""]})", "enabledMcpjsonServers",
       Json::array({"tarvox", "other"})},
      {"server list that is no list", R"({"enabledMcpjsonServers":"tarvox"})", "enabledMcpjsonServers",
       Json::array({"tarvox"})},
      {"permissions that are a text become an object with allow alone", R"({"permissions":"all"})", "permissions",
       {{"allow", Json::array({"mcp__tarvox__tarvox_command"})}}},
      {"other permission keys stay", R"({"permissions":{"deny":["Bash"],"allow":["Read"]}})", "permissions",
       {{"allow", Json::array({"Read", "mcp__tarvox__tarvox_command"})}, {"deny", Json::array({"Bash"})}}},
      {"a foreign group stays first, old groups of the program go",
       Json{{"hooks",
             {{"SessionStart",
               Json::array({{{"hooks", Json::array({{{"type", "command"}, {"command", "cmd.exe"},
                                                     {"args", {"/c", "C:\\Tools\\Drom.exe"}}}})}},
                            foreign,
                            {{"hooks", Json::array({{{"type", "command"}, {"command", "notify Quillmere started"}}})}},
                            "not an object"})}}}}
           .dump(),
       "hooks", {{"SessionStart", Json::array({foreign, "not an object", group})}}},
      {"other hook events stay; a SessionStart that is no list counts as empty",
       R"({"hooks":{"PreToolUse":[{"hooks":[]}],"SessionStart":{"x":1}}})", "hooks",
       {{"PreToolUse", Json::array({{{"hooks", Json::array()}}})}, {"SessionStart", Json::array({group})}}},
      {"hooks that are no object", R"({"hooks":[1]})", "hooks", {{"SessionStart", Json::array({group})}}},
      {"environment: other variables stay, the program's are set", R"({"env":{"MINE":"1","PATH":"old"}})", "env",
       {{"MINE", "1"}, {"PATH", "C:\\T\\make;C:\\W"}, {"QUILLMERE_TOOLCHAIN_ROOT", "C:\\T"}}},
      {"environment that is no object", R"({"env":"x"})", "env",
       {{"PATH", "C:\\T\\make;C:\\W"}, {"QUILLMERE_TOOLCHAIN_ROOT", "C:\\T"}}},
      {"other keys stay", R"({"model":"opus","enabledMcpjsonServers":[]})", "model", "opus"},
      {"bytes that are not UTF-8 are replaced, not a broken file", "{\"note\":\"\xb9\xa4\xb3\xcc\"}", "note",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = projects::MergeClaudeProjectLocalSettingsWithEnvironment(c.existing, "vscode_gcc", "R90x", kEnv);
    ASSERT_TRUE(merged) << merged.error().text;
    EXPECT_EQ(Json::parse(*merged)[c.key], c.want) << *merged;
  }

  // Empty, blank and null content gives the new file.
  const std::string fresh = projects::RenderClaudeProjectLocalSettingsWithEnvironment("vscode_gcc", "R90x", kEnv);
  for (const char* empty : {"", " \r\n\t", "null", " null\n"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(projects::MergeClaudeProjectLocalSettingsWithEnvironment(empty, "vscode_gcc", "R90x", kEnv).value(), fresh);
  }
  // Without an environment there is no env key.
  EXPECT_FALSE(Json::parse(projects::RenderClaudeProjectLocalSettingsWithEnvironment("", "R90x", {})).contains("env"));
  // Content that is no object is never merged into.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string deepInObject = "{\"a\":" + deep + "}";
  // The second part is what the message must continue with after its common prefix. It is empty
  // for the deep text, whose kind of error is checked separately below. "{} x" shows that text
  // after a complete object is an error too.
  const std::pair<std::string, const char*> invalid[] = {{"{\"a\":", "parse error"},
                                                          {"[1]", "not a JSON object"},
                                                          {"\"text\"", "not a JSON object"},
                                                          {"{} x", "parse error"},
                                                          {deepInObject, ""}};
  for (const auto& [content, cause] : invalid) {
    SCOPED_TRACE(content.substr(0, 20));
    auto r = projects::MergeClaudeProjectLocalSettingsWithEnvironment(content, "vscode_gcc", "R90x", kEnv);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::HasPrefix(r.error().text, std::string("Claude Code settings.local.json 格式无效：") + cause))
        << r.error().text;
  }
  // Nested too deep for the reader: refused as such.
  auto deepResult = projects::MergeClaudeProjectLocalSettingsWithEnvironment(deepInObject, "vscode_gcc", "R90x", kEnv);
  EXPECT_TRUE(deepResult.error().Is(core::ErrTooDeep()));
  // Numbers of the user's keys are written back as the file had them.
  auto numbers = projects::MergeClaudeProjectLocalSettingsWithEnvironment(R"({"cleanupPeriodDays": 1e2, "x": 12345678901234567890123})",
                                                                          "vscode_gcc", "R90x", kEnv);
  ASSERT_TRUE(numbers) << numbers.error().text;
  EXPECT_NE(numbers->find("\"cleanupPeriodDays\": 1e2,"), std::string::npos) << *numbers;
  EXPECT_NE(numbers->find("\"x\": 12345678901234567890123"), std::string::npos) << *numbers;
}

TEST(ProjectsClaudeSettings, ProgramHookMarkers) {
  // Letter case does not matter, and args are joined before they are searched: "claude_" and
  // "hooks" give "claude_hooks", which contains claude_hook, and "tar", 3, "vox" give "tarvox". A
  // hook that is no object is not the program's, even if its text would match.
  const std::pair<Json, bool> cases[] = {
      {{{"command", "C:\\x\\DROM.EXE"}}, true},
      {{{"command", "run"}, {"args", {"claude_", "hooks"}}}, true},  // joined without separators
      {{{"command", "type"}, {"args", {"C:\\ctx\\quillmere-context.md"}}}, true},
      {{{"command", "x"}, {"args", {"mcp_desc"}}}, true},
      {{{"command", "echo hi"}, {"args", {"tar", 3, "vox"}}}, true},  // the number is skipped
      {{{"command", "echo hi"}}, false},
      {{{"command", 3}, {"args", "tarvox"}}, false},  // neither a text command nor a list
      {"tarvox", false},
  };
  for (const auto& [hook, mine] : cases) EXPECT_EQ(projects::isQuillmereClaudeHook(hook), mine) << hook.dump();
  // One matching hook, here the second, makes the whole group the program's. A group has to be an
  // object with a list under "hooks": neither a text there nor an array in place of the group
  // counts.
  EXPECT_TRUE(projects::isQuillmereClaudeHookGroup({{"hooks", {{{"command", "x"}}, {{"command", "tarvox"}}}}}));
  EXPECT_FALSE(projects::isQuillmereClaudeHookGroup({{"hooks", {{{"command", "x"}}}}}));
  EXPECT_FALSE(projects::isQuillmereClaudeHookGroup({{"hooks", "tarvox"}}));
  EXPECT_FALSE(projects::isQuillmereClaudeHookGroup(Json::array({{{"command", "tarvox"}}})));
}

}  // namespace
