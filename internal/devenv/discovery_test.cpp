#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/devenv/discovery.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/winregistry/winregistry.h"
#include "tests/fakes/vscode/fake_vscode.h"
#include "tests/support/testutil.h"

namespace {

using devenv::RegQueryRunner;
using testutil::EnvScope;

// `reg` as Windows answers: the installed-program search (which Wine's reg cannot do) from canned
// text, and every value query from the real reg.exe on the test prefix's registry.
struct CannedReg {
  std::map<std::string, std::string> searches;  // root -> output of "query <root> /s /f <text> /d"
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;

  RegQueryRunner Runner() {
    return [this](const std::vector<std::string>& args) -> core::Result<std::string> {
      {
        std::lock_guard lock(mu);
        calls.push_back(args);
      }
      if (args.size() == 6 && args[2] == "/s" && args[3] == "/f" && args[5] == "/d") {
        auto it = searches.find(args[1]);
        if (it == searches.end()) return tl::unexpected(core::NewError("exit status 1"));
        return it->second;
      }
      return devenv::RunRegQuery(args);
    };
  }
};

// A key of this test below HKCU\Software (never below the Uninstall roots, where the platform's
// own installed-program search of parallel tests would see it). Removed at the end.
struct TestKey {
  std::string path;
  explicit TestKey(const std::string& name)
      : path("HKEY_CURRENT_USER\\Software\\QuillmereTest\\" + std::to_string(::GetCurrentProcessId()) + "\\" + name) {}
  void Set(const std::string& value, const std::string& data) const {
    auto r = devenv::RunRegQuery({"add", path, "/v", value, "/t", "REG_SZ", "/d", data, "/f"});
    ASSERT_TRUE(r) << r.error().Text();
  }
  ~TestKey() { (void)devenv::RunRegQuery({"delete", path, "/f"}); }
};

std::string Touch(const std::string& path, const std::string& bytes = "x") {
  testutil::WriteTextFile(path, bytes);
  return path;
}

TEST(RegOutput, ValueIsTheRestOfTheLineAfterTheType) {
  // Canned output in Windows' own layout: four blanks between the columns, CR LF line ends.
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\J-Link";
  const auto output = [&](const std::string& line) { return "\r\n" + key + "\r\n    " + line + "\r\n\r\n"; };
  struct Case {
    std::string value, output, want;
  } cases[] = {
      {"DisplayIcon", output("DisplayIcon    REG_SZ    \"C:\\Program Files\\SEGGER\\JLink\\JLink.exe\",0"),
       "C:\\Program Files\\SEGGER\\JLink"},
      {"InstallLocation", output("InstallLocation    REG_SZ    D:\\Tools  Two\\SEGGER\\JLink\\"), "D:\\Tools  Two\\SEGGER\\JLink"},
      {"InstallLocation", output("installlocation    REG_EXPAND_SZ    \"C:\\J/\""), "C:\\J"},
      // UTF-8 as it is, and the GB18030 bytes a Chinese Windows' reg writes.
      {"InstallLocation", output("InstallLocation    REG_SZ    C:\\工具\\JLink"), "C:\\工具\\JLink"},
      {"InstallLocation", output("InstallLocation    REG_SZ    C:\\\xB9\xA4\xBE\xDF\\JLink"), "C:\\工具\\JLink"},
      // Only this exact case of DisplayIcon is a file with an icon index.
      {"displayicon", output("DisplayIcon    REG_SZ    C:\\J\\JLink.exe,0"), "C:\\J\\JLink.exe,0"},
      // A line with an empty value is passed over for the next one that names the value.
      {"InstallLocation", output("InstallLocation    REG_SZ    \"\"\r\n    InstallLocation    REG_SZ    C:\\Second"),
       "C:\\Second"},
      {"InstallLocation", output("InstallLocationX    REG_SZ    C:\\Other"), ""},
      {"InstallLocation", output("InstallLocation    REG_SZ"), ""},
      {"InstallLocation", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const RegQueryRunner run = [&](const std::vector<std::string>& args) -> core::Result<std::string> {
      asked = args;
      return c.output;
    };
    EXPECT_EQ(devenv::registryPathValue(key, c.value, run), c.want) << c.output;
    EXPECT_EQ(asked, (std::vector<std::string>{"query", key, "/v", c.value}));
  }
  const RegQueryRunner failing = [](const std::vector<std::string>&) -> core::Result<std::string> {
    return tl::unexpected(core::NewError("exit status 1"));
  };
  EXPECT_EQ(devenv::registryPathValue(key, "InstallLocation", failing), "");
  EXPECT_EQ(devenv::regQueryKeys("\r\nHKEY_A\\x\r\n    v    REG_SZ    1\r\n  hkey_b\\y  \r\nEnd of search: 2 match(es) found.\r\n"),
            (std::vector<std::string>{"HKEY_A\\x", "hkey_b\\y"}));
}

TEST(RegOutput, InstalledProgramSearchThroughTheRealValueQueries) {
  const TestKey empty("Empty"), jlink("J-Link V7.94");
  empty.Set("DisplayName", "J-Link leftovers");
  jlink.Set("DisplayName", "SEGGER J-Link V7.94");
  jlink.Set("DisplayIcon", "\"C:\\Program Files\\SEGGER\\JLink\\JLink.exe\",0");
  jlink.Set("InstallLocation", "C:\\Program Files\\SEGGER\\JLink\\");
  CannedReg reg;
  const std::string hkcu = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  reg.searches[hkcu] = "\r\n" + empty.path + "\r\n    DisplayName    REG_SZ    J-Link leftovers\r\n\r\n" + jlink.path +
                       "\r\n    DisplayName    REG_SZ    SEGGER J-Link V7.94\r\n\r\nEnd of search: 2 match(es) found.\r\n";
  EXPECT_EQ(devenv::findInstalledAppPath("J-Link", "InstallLocation", reg.Runner()), "C:\\Program Files\\SEGGER\\JLink");
  EXPECT_EQ(devenv::findInstalledAppPath("J-Link", "DisplayIcon", reg.Runner()), "C:\\Program Files\\SEGGER\\JLink");
  EXPECT_EQ(devenv::findInstalledAppPath("J-Link", "NoSuchValue", reg.Runner()), "");
  // The four roots searched once per call (side by side), then the keys in their order: the one
  // without the value before the one with it.
  const auto& calls = reg.calls;
  ASSERT_GE(calls.size(), 6u);
  std::vector<std::string> searched;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].size(), 6u);
    searched.push_back(calls[i][1] + " " + calls[i][2] + " " + calls[i][3] + " " + calls[i][4] + " " + calls[i][5]);
  }
  std::sort(searched.begin(), searched.end());
  EXPECT_EQ(searched, (std::vector<std::string>{
                          "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f J-Link /d",
                          "HKCU\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f J-Link /d",
                          "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f J-Link /d",
                          "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall /s /f J-Link /d"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"query", empty.path, "/v", "InstallLocation"}));
  EXPECT_EQ(calls[5], (std::vector<std::string>{"query", jlink.path, "/v", "InstallLocation"}));

  // The J-Link look-up searches once for both values.
  reg.calls.clear();
  EXPECT_EQ(devenv::FindJLinkInstallRoot(winpath::Join(testutil::TestTempDir(), "none"), reg.Runner()), "");
  size_t searches = 0;
  for (const auto& c : reg.calls) searches += c.size() == 6;
  EXPECT_EQ(searches, 4u);
}

TEST(PathValues, SplitTrimsQuotesExpandsDollarReferencesOnly) {
  EnvScope env;
  env.Set("QM_TOOLS", "C:\\Tools");
  env.Set("QM_UNSET", "");
  EXPECT_EQ(devenv::splitPathValue(" \"C:\\Tools\\bin\" ;;$QM_TOOLS\\a;${QM_TOOLS}b;%USERPROFILE%\\bin;$QM_UNSET;"
                                   "c:\\tools\\BIN ;$;${QM_TOOLS"),
            (std::vector<std::string>{"C:\\Tools\\bin", "C:\\Tools\\a", "C:\\Toolsb", "%USERPROFILE%\\bin", "$",
                                      "${QM_TOOLS"}));
  // The process PATH keeps its position; the same folder later in another letter case is dropped.
  EXPECT_EQ(devenv::configuredPathEntriesFrom("C:\\A;C:\\Tools", "c:\\tools ;D:\\User", "C:\\A;E:\\Machine"),
            (std::vector<std::string>{"C:\\A", "C:\\Tools", "D:\\User", "E:\\Machine"}));
}

TEST(PathValues, ToolOnTheConfiguredPathByExactName) {
  const std::string a = testutil::MakeTempSubdir("a"), b = testutil::MakeTempSubdir("b");
  Touch(winpath::Join(b, "JLink.exe"));
  Touch(winpath::Join(a, "JLink"));
  (void)core::MakeDirs(winpath::Join(a, "make.exe"));  // a folder of that name is no tool
  Touch(winpath::Join(b, "make.exe"));
  EnvScope env;
  env.Set("PATH", "%SystemRoot%;\"" + a + "\";" + b + ";" + core::Getenv("PATH"));
  EXPECT_EQ(devenv::FindToolInConfiguredPath("JLink.exe"), winpath::Join(b, "JLink.exe"));
  EXPECT_EQ(devenv::FindToolInConfiguredPath("JLink"), winpath::Join(a, "JLink"));
  EXPECT_EQ(devenv::FindToolInConfiguredPath("make.exe"), winpath::Join(b, "make.exe"));
  EXPECT_EQ(devenv::FindToolInConfiguredPath("qm-no-such-tool.exe"), "");
}

// Each route of the J-Link look-up on its own, and the order between them.
TEST(JLinkRoot, EveryRouteInItsOrder) {
  const std::string root = testutil::TestTempDir();
  const std::string toolchain = winpath::Join(root, "toolchain");
  const std::string pf = winpath::Join(root, "pf"), pf86 = winpath::Join(root, "pf86");
  EnvScope env;
  env.Set("ProgramFiles", pf);
  env.Set("ProgramFiles(x86)", pf86);
  const std::string basePath = core::Getenv("PATH");
  CannedReg reg;

  const TestKey key("J-Link Route");
  const std::string hklm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  const auto registryAnswers = [&] { reg.searches[hklm] = "\r\n" + key.path + "\r\n"; };

  struct Route {
    const char* name;
    std::function<std::string()> prepare;  // lays the route down, returns the folder it names
  } routes[] = {
      {"installed-program location",
       [&] {
         const std::string dir = winpath::Join(root, "loc", "J Link  V7");
         Touch(winpath::Join(dir, "JLink.exe"));
         key.Set("InstallLocation", dir + "\\");
         registryAnswers();
         return dir;
       }},
      {"installed-program icon",
       [&] {
         const std::string dir = winpath::Join(root, "icon");
         Touch(winpath::Join(dir, "JLinkDevices.xml"));
         key.Set("InstallLocation", winpath::Join(root, "gone"));
         key.Set("DisplayIcon", "\"" + winpath::Join(dir, "JLink.exe") + "\",0");
         registryAnswers();
         return dir;
       }},
      {"JLink.exe on the PATH",
       [&] {
         const std::string dir = winpath::Join(root, "onpath");
         Touch(winpath::Join(dir, "JLink.exe"));
         core::Setenv("PATH", dir + ";" + basePath);
         return dir;
       }},
      {"JLink on the PATH",
       [&] {
         const std::string dir = winpath::Join(root, "bare");
         Touch(winpath::Join(dir, "JLink"));
         Touch(winpath::Join(dir, "JLinkDevices.xml"));
         core::Setenv("PATH", dir + ";" + basePath);
         return dir;
       }},
      {"Program Files", [&] { return winpath::Dir(Touch(winpath::Join(pf, "SEGGER", "JLink", "JLink.exe"))); }},
      {"Program Files (x86)", [&] { return winpath::Dir(Touch(winpath::Join(pf86, "SEGGER", "JLink", "JLinkDevices.xml"))); }},
      {"toolchain", [&] { return winpath::Dir(Touch(winpath::Join(toolchain, "SEGGER", "J-Link", "JLinkDevices.xml"))); }},
  };
  // Laid down from the last route to the first: each new route wins over all the ones before.
  EXPECT_EQ(devenv::FindJLinkInstallRoot(toolchain, reg.Runner()), "");
  for (auto it = std::rbegin(routes); it != std::rend(routes); ++it) {
    const std::string want = it->prepare();
    EXPECT_EQ(devenv::FindJLinkInstallRoot(toolchain, reg.Runner()), want) << it->name;
  }
  // A folder that holds neither file does not count, whichever route names it.
  core::Setenv("PATH", basePath);
  testutil::RemoveTree(winpath::Join(root, "loc"));
  testutil::RemoveTree(winpath::Join(root, "icon"));
  (void)core::MakeDirs(winpath::Join(root, "icon"));
  EXPECT_EQ(devenv::FindJLinkInstallRoot(toolchain, reg.Runner()), winpath::Join(pf, "SEGGER", "JLink"));
}

TEST(VSCodeInstall, CodeOnThePathAndTheStandardFolders) {
  const std::string local = core::Getenv("LOCALAPPDATA"), home = core::Getenv("USERPROFILE");
  EnvScope env;
  env.Set("ProgramFiles", winpath::Join(testutil::TestTempDir(), "pf"));
  env.Set("ProgramFiles(x86)", winpath::Join(testutil::TestTempDir(), "pf86"));
  const std::string basePath = core::Getenv("PATH");
  EXPECT_EQ(devenv::FindVSCodeInstallPath(local, home), "");
  EXPECT_EQ(devenv::DetectEnvironment(home, "", "").VSCode.Message, "未检测到 VS Code。");

  // The user installer's folder.
  const std::string user = fakes::DefaultVSCodeInstallDir();
  ASSERT_TRUE(fakes::InstallFakeVSCode(user, testutil::ProgramDir()));
  EXPECT_EQ(devenv::FindVSCodeInstallPath(local, home), user);
  auto st = devenv::DetectEnvironment(home, "", "");
  EXPECT_TRUE(st.VSCode.Installed);
  EXPECT_EQ(st.VSCode.Path, winpath::Join(user, "Code.exe"));
  EXPECT_EQ(st.VSCode.Message, "已检测到 VS Code。");

  // code.cmd on the PATH wins: its install folder above bin, while the environment status names
  // the command file itself.
  const std::string other = winpath::Join(testutil::TestTempDir(), "Other Place", "Microsoft VS Code");
  auto fake = fakes::InstallFakeVSCode(other, testutil::ProgramDir());
  ASSERT_TRUE(fake);
  core::Setenv("PATH", winpath::Join(other, "bin") + ";" + basePath);
  EXPECT_EQ(devenv::FindVSCodeInstallPath(local, home), other);
  st = devenv::DetectEnvironment(home, "", "");
  EXPECT_TRUE(core::EqualFold(st.VSCode.Path, fake->CodeCmd())) << st.VSCode.Path;

  // A folder on the PATH that is not named bin is the install folder itself.
  core::Setenv("PATH", other + ";" + basePath);
  Touch(winpath::Join(other, "code.exe"));
  EXPECT_EQ(devenv::FindVSCodeInstallPath(local, home), other);
  EXPECT_EQ(devenv::VSCodeCandidates("B"),
            (std::vector<std::string>{winpath::Join(local, "Programs", "Microsoft VS Code", "Code.exe"),
                                      winpath::Join(testutil::TestTempDir(), "pf", "Microsoft VS Code", "Code.exe"),
                                      winpath::Join(testutil::TestTempDir(), "pf86", "Microsoft VS Code", "Code.exe"),
                                      "B\\Microsoft VS Code\\Code.exe"}));
}

TEST(NativeEnv, OnlyTheInstallFolderForTheTools) {
  const std::string dir = testutil::MakeTempSubdir("tc");
  const std::string local = core::Getenv("LOCALAPPDATA"), home = core::Getenv("USERPROFILE");
  EnvScope env;
  const std::string onPath = testutil::MakeTempSubdir("onpath");
  Touch(winpath::Join(onPath, "make.exe"));
  Touch(winpath::Join(onPath, "JLink.exe"));
  env.Set("PATH", onPath + ";" + core::Getenv("PATH"));
  const std::string gcc = Touch(winpath::Join(dir, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe"));
  const std::string openocd = Touch(winpath::Join(dir, "openocd", "bin", "openocd.exe"));
  const devenv::NativeEnv n = devenv::DetectNativeEnv(dir, local, home);
  EXPECT_EQ(n.GCC, gcc);
  EXPECT_EQ(n.Make, "");  // on the PATH, but not in the install folder
  EXPECT_EQ(n.OpenOCD, openocd);
  EXPECT_TRUE(core::EqualFold(n.JLink, onPath)) << n.JLink;
  EXPECT_EQ(n.VSCode, "");
}

TEST(EnvironmentStatus, AgentExtensionsAndTheChipTool) {
  const std::string home = testutil::MakeTempSubdir("h");
  auto st = devenv::DetectEnvironment(home, "", "tools\\veskexe\\Drom.exe");
  EXPECT_FALSE(st.Agents.ClaudeCode.Installed);
  EXPECT_EQ(st.Agents.ClaudeCode.Message, "未检测到 VS Code 扩展目录。");
  EXPECT_EQ(st.Agents.Codex.Message, "未检测到 VS Code 扩展目录。");
  EXPECT_FALSE(st.ToolsDir.Installed);
  EXPECT_EQ(st.ToolsDir.Path, "");
  EXPECT_EQ(st.ToolsDir.Message, "未找到 tools/veskexe/Drom.exe。");

  const std::string ext = winpath::Join(home, ".vscode", "extensions");
  (void)core::MakeDirs(ext);
  st = devenv::DetectEnvironment(home, "", "");
  EXPECT_EQ(st.Agents.ClaudeCode.Message, "未检测到 Claude Code 插件。");
  EXPECT_EQ(st.Agents.Codex.Message, "未检测到 Codex/OpenAI 插件。");

  Touch(winpath::Join(ext, "anthropic.claude-code-0.1.0"));  // a file, not an extension
  (void)core::MakeDirs(winpath::Join(ext, "openai.chatgpt-2.0.0"));
  (void)core::MakeDirs(winpath::Join(ext, "anthropic.claude-code-2.0.1"));
  (void)core::MakeDirs(winpath::Join(ext, "zz.codex-claude-1.0.0"));
  const std::string drom = Touch(winpath::Join(home, "tools", "veskexe", "Drom.exe"));
  st = devenv::DetectEnvironment(home, "", drom);
  EXPECT_TRUE(st.Agents.ClaudeCode.Installed);
  EXPECT_EQ(st.Agents.ClaudeCode.Path, winpath::Join(ext, "anthropic.claude-code-2.0.1"));
  EXPECT_EQ(st.Agents.ClaudeCode.Message, "Claude Code 插件已安装。");
  EXPECT_EQ(st.Agents.Codex.Path, winpath::Join(ext, "openai.chatgpt-2.0.0"));
  EXPECT_EQ(st.Agents.Codex.Message, "Codex/OpenAI 插件已安装。");
  EXPECT_TRUE(st.ToolsDir.Installed);
  EXPECT_EQ(st.ToolsDir.Path, drom);
  EXPECT_EQ(st.ToolsDir.Message, "已检测到 Tarvox 工具。");
}

TEST(CodexAPIConfig, VariablesThenFilesInOrder) {
  const std::string home = core::Getenv("USERPROFILE"), appData = core::Getenv("APPDATA");
  const std::string key = "sk-test-4b1d9e0c7a";
  EnvScope env;
  for (const char* v : {"CODEX_BASE_URL", "CODEX_API_BASE", "OPENAI_BASE_URL", "OPENAI_API_BASE"}) env.Set(v, "");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData), Pair("", ""));

  // A file that cannot be read (here a folder of that name) is skipped; a file that mentions none
  // of the words is passed over.
  (void)core::MakeDirs(winpath::Join(appData, "Code", "User", "settings.json"));
  Touch(winpath::Join(appData, "Code - Insiders", "User", "settings.json"), "{\"editor.fontSize\": 14}");
  const std::string codexToml = Touch(winpath::Join(home, ".codex", "config.toml"),
                                      "model_provider = \"m\"\n[model_providers.m]\nBase_URL = \"https://x\"\n"
                                      "experimental_bearer_token = \"" + key + "\"\n");
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData), Pair(codexToml, testutil::ReadTextFile(codexToml)));

  // The managed profile's settings mentioning OpenAI anywhere come before any Codex file, whole.
  const std::string profile = Touch(winpath::Join(appData, "Code", "User", "profiles", "Quillmere", "settings.json"),
                                    "{\"chatgpt.Note\": \"OpenAI\"}");
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData), Pair(profile, "{\"chatgpt.Note\": \"OpenAI\"}"));

  // Variables come first; one set to blanks does not count.
  env.Set("CODEX_BASE_URL", "   ");
  env.Set("OPENAI_BASE_URL", "  https://api.example.test/v1 \t");
  env.Set("OPENAI_API_BASE", "https://later.example.test");
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData), Pair("OPENAI_BASE_URL", "https://api.example.test/v1"));
  env.Set("CODEX_API_BASE", "https://codex.example.test");
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData).first, "CODEX_API_BASE");

  // The texts that may hold keys never reach the application log.
  core::Setenv("CODEX_API_BASE", "");
  core::Setenv("OPENAI_BASE_URL", "");
  core::Setenv("OPENAI_API_BASE", "");
  testutil::RemoveTree(winpath::Join(appData, "Code"));
  EXPECT_EQ(devenv::FindCodexAPIConfig(home, appData).first, codexToml);
  EXPECT_EQ(testutil::ReadTextFile(applog::Path()).find(key), std::string::npos);
}

}  // namespace
