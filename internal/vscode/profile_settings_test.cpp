/*
 * Checks the settings merges on plain JSON values first, then through files and the profile
 * service in a fixture's folders. The helpers build an environment for a fixed toolchain root and
 * merge it into parsed text, so the expected paths can be written out literally. The file tests
 * compare bytes before and after a call, which shows both that an unchanged file is left alone and
 * that an unreadable one is not overwritten. The last tests cover the smaller workspace merge and
 * the clean-up of variables for child processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using nlohmann::json;
using testutil::ReadTextFile;
using testutil::VSCodeFixture;
using testutil::WriteTextFile;
using Names = std::vector<std::string>;

const char* kRoot = R"(C:\Q\Toolchain)";

vscode::EnvironmentMap Env(const char* jlink = "") { return vscode::TerminalEnvironment(kRoot, jlink); }

// Works on parsed text without a file, so a failure here concerns the merge alone. The settings
// are taken as valid JSON: json::parse throws on anything else, which fails the test.
json Merged(const std::string& before, const vscode::EnvironmentMap& env) {
  json j = json::parse(before);
  vscode::mergeManagedProfileSettings(j, env);
  return j;
}

// Applied to both sides of a comparison, so that a test fixes which names are reported and not
// their order.
Names Sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SettingsMerge, ManagedValues) {
  // The start object mixes members of the user's with managed ones that hold wrong values. JSON
  // keys are case-sensitive, so "openOCDPath" and "openocdPath" are two different members, and the
  // merge has to remove one while it sets the other.
  const json j = Merged(R"({"terminal.integrated.env.windows":{"MY_VAR":"mine","PATH":"old"},"workbench.colorTheme":"Mine",
                           "cortex-debug.openOCDPath":"x","cortex-debug.openOCDPath.windows":"y","editor.fontSize":13,
                           "cortex-debug.JLinkGDBServerPath":"kept"})",
                        Env());
  const json& env = j["terminal.integrated.env.windows"];
  EXPECT_EQ(env["MY_VAR"], "mine") << "the user's own variable stays";
  // The former value "old" is replaced, not extended. Only the placeholder at the end brings in
  // the inherited PATH, so the toolchain folders are searched first.
  EXPECT_EQ(env["PATH"], R"(C:\Q\Toolchain\make;C:\Q\Toolchain\gcc-arm-none-eabi\bin;C:\Q\Toolchain\openocd\bin;${env:PATH})");
  EXPECT_EQ(env["QUILLMERE_TOOLCHAIN_ROOT"], kRoot);
  EXPECT_FALSE(env.contains("QUILLMERE_JLINK_BIN"));
  EXPECT_EQ(j["workbench.colorTheme"], "Quillmere Amber") << "overwritten";
  EXPECT_EQ(j["workbench.iconTheme"], "quillmere-icons");
  EXPECT_EQ(j["window.title"], "${dirty}${activeEditorShort}${separator}${rootName} — Quillmere");
  EXPECT_EQ(j["chat.disableAIFeatures"], true);
  EXPECT_EQ(j["chat.titleBar.openInAgentsWindow.enabled"], false);
  EXPECT_EQ(j["chat.agentsHandoffTip.mode"], "hidden");
  EXPECT_EQ(j["editor.fontSize"], 13);
  const std::string gcc = R"(C:\Q\Toolchain\gcc-arm-none-eabi\bin)";
  // The toolchain keys are written twice, plain and with the ".windows" suffix, and both must hold
  // the same path.
  for (const char* suffix : {"", ".windows"}) {
    SCOPED_TRACE(suffix);
    const std::string s = suffix;
    EXPECT_EQ(j["cortex-debug.armToolchainPath" + s], gcc);
    EXPECT_EQ(j["C_Cpp.default.compilerPath" + s], gcc + R"(\arm-none-eabi-gcc.exe)");
    EXPECT_EQ(j["cortex-debug.gdbPath" + s], gcc + R"(\arm-none-eabi-gdb.exe)");
    EXPECT_EQ(j["cortex-debug.objdumpPath" + s], gcc + R"(\arm-none-eabi-objdump.exe)");
    EXPECT_EQ(j["cortex-debug.openocdPath" + s], R"(C:\Q\Toolchain\openocd\bin\openocd.exe)");
    EXPECT_FALSE(j.contains("cortex-debug.openOCDPath" + s)) << "the old spelling goes";
  }
  EXPECT_EQ(j["cortex-debug.JLinkGDBServerPath"], "kept") << "no J-Link folder: left as it was";
  EXPECT_FALSE(j.contains("cortex-debug.JLinkGDBServerPath.windows"));

  const json withJLink = Merged("{}", Env(R"(C:\SEGGER\JLink)"));
  EXPECT_EQ(withJLink["cortex-debug.JLinkGDBServerPath.windows"], R"(C:\SEGGER\JLink\JLinkGDBServerCL.exe)");
  EXPECT_EQ(withJLink["terminal.integrated.env.windows"]["QUILLMERE_JLINK_BIN"], R"(C:\SEGGER\JLink)");
}

TEST(SettingsMerge, ToolchainFolderFallbacks) {
  struct Case {
    const char* name;
    vscode::EnvironmentMap env;
    const char* wantGcc;      // nullptr: no toolchain key at all
    const char* wantOpenocd;
  };
  // In the first case the blanks around the value are trimmed, and two levels up from D:\t\gcc\bin
  // is D:\t, under which openocd\bin is expected. A folder given directly wins over one derived
  // from the root, as E:\o does in the third case.
  const Case cases[] = {
      {"GCC folder given, OpenOCD two levels up", {{"QUILLMERE_GCC_BIN", R"( D:\t\gcc\bin )"}}, R"(D:\t\gcc\bin)",
       R"(D:\t\openocd\bin\openocd.exe)"},
      {"root only", {{"QUILLMERE_TOOLCHAIN_ROOT", R"(D:\r)"}}, R"(D:\r\gcc-arm-none-eabi\bin)", R"(D:\r\openocd\bin\openocd.exe)"},
      {"OpenOCD given", {{"QUILLMERE_TOOLCHAIN_ROOT", R"(D:\r)"}, {"QUILLMERE_OPENOCD_BIN", R"(E:\o)"}},
       R"(D:\r\gcc-arm-none-eabi\bin)", R"(E:\o\openocd.exe)"},
      {"nothing known", {{"PATH", "x"}, {"QUILLMERE_JLINK_BIN", R"(C:\J)"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json j = Merged(R"({"cortex-debug.openOCDPath":"x"})", c.env);
    if (c.wantGcc == nullptr) {
      EXPECT_FALSE(j.contains("cortex-debug.armToolchainPath"));
      EXPECT_FALSE(j.contains("cortex-debug.JLinkGDBServerPath")) << "J-Link needs a GCC folder too";
      // Without a toolchain folder the merge has no new path to offer, so the old spelling is not
      // removed either.
      EXPECT_EQ(j["cortex-debug.openOCDPath"], "x");
      continue;
    }
    EXPECT_EQ(j["cortex-debug.armToolchainPath.windows"], c.wantGcc);
    EXPECT_EQ(j["cortex-debug.openocdPath"], c.wantOpenocd);
  }
}

TEST(SettingsMerge, WrittenOnlyOnChangeAndNeverOverAnOddFile) {
  VSCodeFixture f;
  const std::string path = winpath::Join(f.appData, "p", "settings.json");
  auto changed = vscode::configureProfileSettings(path, Env());
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  EXPECT_TRUE(*changed) << "a missing file is created";
  const std::string written = ReadTextFile(path);
  EXPECT_EQ(written.substr(0, 6), "{\n    ");
  EXPECT_EQ(written.back(), '\n');
  EXPECT_TRUE(vscode::missingProfileSettings(path, Env()).empty());

  // At target, even spelled differently and with unmanaged members of its own: not rewritten.
  json at = json::parse(written);
  at["editor.fontSize"] = 12;
  // dump() writes one line, unlike the indented text of the first write. A rewrite would therefore
  // show in the bytes, although the managed values are at target.
  const std::string compact = at.dump();
  WriteTextFile(path, compact);
  changed = vscode::configureProfileSettings(path, Env());
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(ReadTextFile(path), compact);

  // A comment is not strict JSON, so the decode fails. Going on from an empty object instead would
  // lose the user's font size and the comment.
  const std::string commented = "{\n  // mine\n  \"editor.fontSize\": 12\n}";
  WriteTextFile(path, commented);
  changed = vscode::configureProfileSettings(path, Env());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text.rfind("read VS Code settings: ", 0), 0u) << changed.error().text;
  EXPECT_EQ(ReadTextFile(path), commented);
  EXPECT_EQ(vscode::missingProfileSettings(path, Env()), Names{"settings.json"});
  // The workspace merge decodes the same way and must stop before its write too, even though it
  // has no check for changes.
  EXPECT_FALSE(vscode::ConfigureWorkspaceSettings(path, Env()).has_value());
  EXPECT_EQ(ReadTextFile(path), commented);
}

TEST(SettingsMerge, MissingSettingsNames) {
  VSCodeFixture f;
  const std::string path = winpath::Join(f.appData, "p", "settings.json");
  // Starts from a complete merge and damages four settings in different ways: a variable removed,
  // a variable changed, a value of another type and a key removed. Each must be reported under its
  // own name.
  json j = Merged("{}", Env());
  j["terminal.integrated.env.windows"].erase("QUILLMERE_MAKE_BIN");
  j["terminal.integrated.env.windows"]["PATH"] = "other";
  j["chat.disableAIFeatures"] = "true";  // a text never equals a bool
  j.erase("window.title");
  WriteTextFile(path, j.dump());
  EXPECT_EQ(Sorted(vscode::missingProfileSettings(path, Env())),
            Sorted({"terminal.integrated.env.windows.QUILLMERE_MAKE_BIN", "terminal.integrated.env.windows.PATH",
                    "chat.disableAIFeatures", "window.title"}));
  j["terminal.integrated.env.windows"] = "not an object";
  WriteTextFile(path, j.dump());
  // With no object to look into, all variables count as missing. The two others are the chat and
  // window title settings damaged above, which are still wrong.
  EXPECT_EQ(vscode::missingProfileSettings(path, Env()).size(), 2u + Env().size());
}

TEST(SettingsMerge, ProfileMergeClearsWindowChoicesAndRemembersThePath) {
  VSCodeFixture f;
  std::string remembered;
  vscode::ProfileDependencies d;
  d.ToolchainRoot = [] { return std::string(kRoot); };
  // The lambdas hold references to the local string, which is declared before the service and so
  // outlives it.
  d.ProfileSettingsPath = [&] { return remembered; };
  d.RememberProfileSettingsPath = [&](std::string_view p) {
    remembered = std::string(p);
    return core::Status();
  };
  auto s = f.Service(d);
  // Registering first gives the profile a folder in the storage, so the settings path below comes
  // from there.
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  const std::string user = vscode::VSCodeUserSettingsPath(f.appData);
  WriteTextFile(user, R"({"window.newWindowProfile":"Quillmere"})");
  auto changed = s->configureProfileTerminalEnvironment("Quillmere");
  ASSERT_TRUE(changed.has_value()) << changed.error().text;
  EXPECT_TRUE(*changed);
  const std::string path = winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8", "settings.json");
  EXPECT_EQ(remembered, path);
  EXPECT_EQ(json::parse(ReadTextFile(path))["terminal.integrated.env.windows"]["QUILLMERE_TOOLCHAIN_ROOT"], kRoot);
  // The choice of the managed profile was the only member, so its removal leaves an empty object,
  // written with a final line feed.
  EXPECT_EQ(ReadTextFile(user), "{}\n");
  changed = s->configureProfileTerminalEnvironment("Quillmere");
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(*changed);

  // A user settings file that cannot be read does not stop the merge.
  WriteTextFile(user, "{,}");
  // Emptied so that the merge has settings to write again while the user's file is unreadable.
  WriteTextFile(path, "{}");
  EXPECT_TRUE(s->ConfigureProfileTerminalEnvironment("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(user), "{,}");
  const auto lines = f.LogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[VS Code] clear default new window profile failed: ", 0) == 0;
  }));
}

TEST(SettingsMerge, WorkspaceSettings) {
  VSCodeFixture f;
  const std::string path = winpath::Join(f.home, "proj", ".vscode", "settings.json");
  WriteTextFile(path, R"({"files.eol":"\n","workbench.colorTheme":"Mine"})");
  ASSERT_TRUE(vscode::ConfigureWorkspaceSettings(path, Env()).has_value());
  const json j = json::parse(ReadTextFile(path));
  EXPECT_EQ(j["files.eol"], "\n");
  EXPECT_EQ(j["workbench.colorTheme"], "Mine") << "the fixed profile values stay out of workspaces";
  EXPECT_FALSE(j.contains("chat.disableAIFeatures"));
  EXPECT_EQ(j["cortex-debug.variableUseNaturalFormat"], false);
  EXPECT_EQ(j["C_Cpp.errorSquiggles"], "enabled");
  EXPECT_EQ(j["C_Cpp.intelliSenseEngine"], "default");
  EXPECT_EQ(j["cortex-debug.gdbPath.windows"], R"(C:\Q\Toolchain\gcc-arm-none-eabi\bin\arm-none-eabi-gdb.exe)");
  EXPECT_EQ(j["terminal.integrated.env.windows"]["QUILLMERE_GCC_BIN"], R"(C:\Q\Toolchain\gcc-arm-none-eabi\bin)");
}

TEST(SettingsMerge, ProcessEnvironment) {
  EXPECT_FALSE(vscode::ProcessEnvironment({}).has_value());
  // Read at run time, because the expected value depends on the machine that runs the test.
  const std::string processPath = core::Getenv("PATH");
  // Four rules in one map: "Path" matches PATH in any case and its value is trimmed, a blank value
  // and a blank name are dropped, and in OTHER the placeholder stays as text because only PATH is
  // expanded.
  auto env = vscode::ProcessEnvironment(
      {{"Path", R"( C:\tools;${env:PATH} )"}, {" BLANK", "  "}, {"  ", "x"}, {"OTHER", "a${env:PATH}"}});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, (vscode::EnvironmentMap{{"Path", R"(C:\tools;)" + processPath}, {"OTHER", "a${env:PATH}"}}));
}

}  // namespace
