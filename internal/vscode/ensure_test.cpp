#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/service.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/fakes/updateserver/vscode_extensions.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;
using Args = std::vector<std::string>;
using Notes = std::vector<vscode::MaintenanceNote>;

bool Logged(const VSCodeFixture& f, const std::string& text) {
  for (const auto& l : f.LogLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string ExtensionsDir(const VSCodeFixture& f) { return vscode::ExtensionsDirectory(f.home); }

void InstallFolder(const VSCodeFixture& f, const std::string& folder) {
  ASSERT_TRUE(core::MakeDirs(winpath::Join(ExtensionsDir(f), folder)));
}

// The profile registered at its stable location, with its folder.
std::string RegisterProfile(const VSCodeFixture& f) {
  testutil::WriteTextFile(vscode::VSCodeProfileStoragePath(f.appData),
                          R"({"userDataProfiles":[{"location":"-da0d49a8","name":"Quillmere"}]})");
  const std::string dir = winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8");
  EXPECT_TRUE(core::MakeDirs(dir));
  return dir;
}

// The own extension's package at this version, carried by the service instead of the program's.
void Carry(vscode::ProfileService& svc, const std::string& version) {
  svc.carriedPackage = std::make_shared<const vscode::CarriedExtension>(
      vscode::CarriedExtensionFromVSIX(fakes::VSIXPackage(std::string(vscode::kQuillmereExtensionID), version)));
}

// The ids the profile's extension list enables.
Args EnabledIDs(const std::string& profileDir) {
  Args ids;
  const std::string text = testutil::ReadTextFile(winpath::Join(profileDir, "extensions.json"));
  if (text.empty()) return ids;
  for (const auto& e : nlohmann::json::parse(text)) ids.push_back(e["identifier"]["id"]);
  return ids;
}

TEST(EnsureProfile, StartUpBranches) {
  struct Case {
    const char* name;
    bool installed;   // some version of the own extension
    bool registered;  // the managed profile
    bool ownUpdate;   // the own extension's update runs (here: its profile entry is written)
    Notes notes;
  };
  const Notes both = {{"vscode-profile", "已自动补启 1 个已安装插件"}, {"vscode-profile", "Profile 配置已自动同步"}};
  const std::string enabling = "[VS Code] Quillmere extension 1.0.0 is installed; enabling it for Quillmere Profile";
  const auto times = [](const VSCodeFixture& f, const std::string& text) {
    int n = 0;
    for (const auto& l : f.LogLines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const Case cases[] = {
      {"never set up", false, false, false, {}},
      {"profile only: settings only", false, true, false, {{"vscode-profile", "Profile 配置已自动同步"}}},
      {"own extension only: the profile is made", true, false, true, both},
      {"both", true, true, true, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VSCodeFixture f;
    // The cases share the test's folders: each starts from none.
    testutil::RemoveTree(winpath::Join(f.home, ".vscode"));
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    auto svc = f.Service();
    Carry(*svc, "1.0.0");
    InstallFolder(f, "ms-vscode.cpptools-1.2.3-win32-x64");
    if (c.installed) InstallFolder(f, "quillmere.quillmere-vscode-1.0.0");
    const std::string profileDir = winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8");
    if (c.registered) RegisterProfile(f);

    svc->SetMaintenanceRunning(true);
    ASSERT_TRUE(svc->EnsureProfile(core::Context::Background(), "Z:\\code.cmd", "Quillmere"));
    EXPECT_EQ(svc->MaintenanceState().notes, c.notes);
    EXPECT_EQ(times(f, enabling), c.ownUpdate ? 1 : 0);
    EXPECT_EQ(EnabledIDs(profileDir),
              c.installed ? (Args{"quillmere.quillmere-vscode", "ms-vscode.cpptools"}) : Args{});
    EXPECT_EQ(osutil::FileExists(winpath::Join(profileDir, "settings.json")), c.registered || c.installed);
    if (!c.installed && !c.registered) {
      EXPECT_TRUE(Logged(f, "[VS Code] Quillmere extension and profile have not been installed before; skipping"));
      EXPECT_FALSE(osutil::FileExists(vscode::VSCodeProfileStoragePath(f.appData))) << "nothing is created";
      continue;
    }
    // A second start finds everything in place: no notes, the state's notes are null.
    svc->SetMaintenanceRunning(true);
    ASSERT_TRUE(svc->EnsureProfile(core::Context::Background(), "Z:\\code.cmd", "Quillmere"));
    EXPECT_TRUE(svc->MaintenanceState().notes.empty());
    EXPECT_EQ(times(f, enabling), c.ownUpdate ? 1 : 0);
  }
}

TEST(EnsureProfile, InstallModeFailures) {
  VSCodeFixture f;
  auto svc = f.Service();
  // The own extension is in place, so only the settings can fail.
  Carry(*svc, "1.0.0");
  InstallFolder(f, "quillmere.quillmere-vscode-1.0.0");
  auto blank = svc->EnsureProfileForInstall(core::Context::Background(), "code", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "VS Code Profile 名称为空");

  // Settings that cannot be merged fail setup and repair, so that repair can be tried again.
  const std::string dir = RegisterProfile(f);
  const std::string settings = winpath::Join(dir, "settings.json");
  testutil::WriteTextFile(settings, "{ // the user's comment\n}");
  auto failed = svc->EnsureProfileForInstall(core::Context::Background(), "code", "Quillmere");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Logged(f, "[VS Code] profile terminal environment injection failed: "));
  EXPECT_EQ(testutil::ReadTextFile(settings), "{ // the user's comment\n}");
  // Start-up maintenance only logs the same failure.
  EXPECT_TRUE(svc->EnsureProfile(core::Context::Background(), "code", "Quillmere"));

  // Without a carried package of the own extension, install mode cannot succeed.
  svc->carriedPackage = std::make_shared<const vscode::CarriedExtension>();
  testutil::RemoveTree(winpath::Join(ExtensionsDir(f), "quillmere.quillmere-vscode-1.0.0"));
  testutil::WriteTextFile(settings, "{}");
  auto noPackage = svc->EnsureProfileForInstall(core::Context::Background(), "code", "Quillmere");
  ASSERT_FALSE(noPackage);
  EXPECT_EQ(noPackage.error().text, "准备 Quillmere VS Code 插件失败: 内置 Quillmere VSIX 为空");
}

TEST(EnsureProfile, SetupWaitsForTheStartUpMaintenance) {
  VSCodeFixture f;
  InstallFolder(f, "quillmere.quillmere-vscode-1.0.0");
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  std::atomic<bool> blocked{false};
  std::mutex mu;
  Args seen;
  vscode::ProfileDependencies d;
  // The start-up maintenance takes its time while it enables the own extension (inside its lock).
  d.Log = [&](std::string_view line) {
    if (line.find("is installed; enabling it") == std::string_view::npos) return;
    if (!blocked.exchange(true)) {
      inside.set_value();
      released.wait();
    }
    std::lock_guard lock(mu);
    seen.emplace_back(line);
  };
  auto svc = f.Service(std::move(d));
  Carry(*svc, "1.0.0");
  auto maintenance =
      std::async(std::launch::async, [&] { return svc->EnsureProfile(core::Context::Background(), "c", "Quillmere"); });
  inside.get_future().wait();
  auto setup = std::async(std::launch::async, [&] {
    return svc->EnsureProfileForInstall(core::Context::Background(), "c", "Quillmere");
  });
  EXPECT_EQ(setup.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "setup ran alongside";
  EXPECT_TRUE(svc->MaintenanceState().notes.empty()) << "the state answers meanwhile";
  release.set_value();
  EXPECT_TRUE(maintenance.get());
  EXPECT_TRUE(setup.get());
  // The setup found the extension enabled by the maintenance: it enabled nothing itself.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(EnabledIDs(winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8")),
            Args{"quillmere.quillmere-vscode"});
}

// Start-up maintenance re-enabling the installed extensions while the environment job's enable
// steps run, and seven enables at once: every entry must land in the profile's list. Several
// rounds, as a lost update shows only when two writers meet.
TEST(EnsureProfile, ConcurrentEnablesKeepEveryEntry) {
  VSCodeFixture f;
  auto svc = f.Service();
  // The own extension is current: the maintenance only writes its entry, as the job's steps do.
  Carry(*svc, "1.0.0");
  Args want;
  for (const auto& spec : vscode::MCUExtensions()) {
    InstallFolder(f, spec.ID + "-1.0.0");
    want.push_back(spec.ID);
  }
  std::sort(want.begin(), want.end());
  const std::string dir = RegisterProfile(f);
  const auto enable = [&](const std::string& id) {
    return svc->RunEnableExtensionForProfile(core::Context::Background(), "", "Quillmere",
                                             vscode::ExtensionSpecForID(id));
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    testutil::WriteTextFile(winpath::Join(dir, "extensions.json"), "[]");
    std::vector<std::future<std::string>> runs;
    if (round % 2 == 0) {
      runs.push_back(std::async(std::launch::async, [&]() -> std::string {
        auto st = svc->EnsureProfile(core::Context::Background(), "c", "Quillmere");
        return st ? "" : st.error().text;
      }));
      // The environment job's enable steps, one after another.
      runs.push_back(std::async(std::launch::async, [&] {
        std::string errors;
        for (const auto& id : want) errors += enable(id).ErrorText();
        return errors;
      }));
    } else {
      for (const auto& id : want) runs.push_back(std::async(std::launch::async, [&, id] { return enable(id).ErrorText(); }));
    }
    for (auto& r : runs) EXPECT_EQ(r.get(), "");
    Args got = EnabledIDs(dir);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// A user with profiles of their own: one renamed from the managed profile (VS Code keeps its
// folder), one in the URI form older VS Code stored, and a default profile whose new windows open
// in one of them. Setup, repair and start-up maintenance change none of their files.
TEST(EnsureProfile, TheUsersOwnProfilesStayAsTheyWere) {
  VSCodeFixture f;
  auto svc = f.Service();
  Carry(*svc, "1.0.0");  // installed and current: no command-line run
  for (const auto& spec : vscode::MCUExtensions()) InstallFolder(f, spec.ID + "-1.0.0");
  const std::string profiles = vscode::VSCodeProfilesDir(f.appData);
  const std::string oldURI = vscode::windowsPathToVSCodeURIPath(winpath::Join(profiles, "5e1f"));
  const nlohmann::json mine = {{"name", "Mine"}, {"location", "-da0d49a8"}, {"icon", "heart"}};
  const nlohmann::json old = {{"name", "Old"}, {"location", {{"$mid", 1}, {"path", oldURI}, {"scheme", "file"}}}};
  const nlohmann::json windows = {{"emptyWindows", {{"w1", "-da0d49a8"}, {"w2", "5e1f"}}}};
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  testutil::WriteTextFile(storagePath, nlohmann::json{{"userDataProfiles", {mine, old}},
                                                      {"profileAssociations", windows},
                                                      {"theme", "dark"}}
                                           .dump());
  // The user's files, each in a form the program would not write itself.
  const std::vector<std::pair<std::string, std::string>> files = {
      {winpath::Join(profiles, "-da0d49a8", "settings.json"), "{\"workbench.colorTheme\": \"Mine\"}"},
      {winpath::Join(profiles, "-da0d49a8", "extensions.json"), "[{\"identifier\": {\"id\": \"x.y\"}}]"},
      {winpath::Join(profiles, "5e1f", "settings.json"), "{ \"editor.fontSize\": 20 }"},
      {winpath::Join(profiles, "5e1f", "extensions.json"), "[ ]"},
      {vscode::VSCodeUserSettingsPath(f.appData), "{\"window.newWindowProfile\": \"Mine\", \"a\": 1}"},
  };
  for (const auto& [path, bytes] : files) testutil::WriteTextFile(path, bytes);

  const auto enableAll = [&] {
    for (const auto& spec : vscode::MCUExtensions())
      EXPECT_TRUE(svc->RunEnableExtensionForProfile(core::Context::Background(), "c", "Quillmere", spec).ok());
  };
  ASSERT_TRUE(svc->EnsureProfileForInstall(core::Context::Background(), "c", "Quillmere"));  // setup
  enableAll();
  ASSERT_TRUE(svc->EnsureProfileForInstall(core::Context::Background(), "c", "Quillmere"));  // repair
  enableAll();
  ASSERT_TRUE(svc->EnsureProfile(core::Context::Background(), "c", "Quillmere"));  // start-up maintenance

  for (const auto& [path, bytes] : files) EXPECT_EQ(testutil::ReadTextFile(path), bytes) << path;
  auto storage = nlohmann::json::parse(testutil::ReadTextFile(storagePath));
  EXPECT_EQ(storage["userDataProfiles"],
            nlohmann::json::array({mine, old, {{"location", "-da0d49a8-2"}, {"name", "Quillmere"}}}));
  EXPECT_EQ(storage["profileAssociations"], windows);
  EXPECT_EQ(storage["theme"], "dark");
  // The managed profile has a folder of its own with everything in it.
  const std::string managed = winpath::Join(profiles, "-da0d49a8-2");
  EXPECT_EQ(EnabledIDs(managed).size(), vscode::MCUExtensions().size());
  EXPECT_TRUE(vscode::missingProfileSettings(winpath::Join(managed, "settings.json"), svc->TerminalEnvironment()).empty());
}

// The managed extensions from a mirror that has none of them (so VS Code gets marketplace ids),
// and the own package written where a test can see it.
struct MCUFixture {
  VSCodeFixture f;
  fakes::UpdateServer server;
  const fakes::FakeVSCode* fake = nullptr;
  std::shared_ptr<vscode::ProfileService> svc;

  MCUFixture() {
    EXPECT_TRUE(server.Start());
    server.Put(fakes::VSCodeExtensionPath("versions.json"), R"({"extensions":[]})", "application/json");
    fake = f.InstallVSCode();
    EXPECT_NE(fake, nullptr);
    vscode::ProfileDependencies d;
    d.SoftwareBaseURL = server.URL() + fakes::UpdateServer::kSoftwareDir;
    d.DownloadFile = [](const core::Ctx&, const std::string&, const std::string&) -> core::Status {
      return core::Fail(core::NewError("no downloads here"));
    };
    svc = f.Service(std::move(d));
    Carry(*svc, "1.0.1");
  }
  std::string OwnVSIX() const { return winpath::Join(f.installRoot, "vscode", "quillmere-vscode.vsix"); }
  std::string ProfileDir() const { return winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8"); }
  void Rules(nlohmann::json rules) const { ASSERT_TRUE(fake->SetScenario({{"rules", std::move(rules)}})); }
};

TEST(EnsureMCUProfile, AllExtensionsWithARestartPending) {
  MCUFixture m;
  // Copilot is not installed (VS Code says so and fails): fine. Memory View waits for a restart.
  m.Rules({{{"verb", "install"},
            {"id", "mcu-debug.memory-view"},
            {"output", {{{"err", "Please restart VS Code before reinstalling mcu-debug.memory-view.\n"}}}},
            {"exit", 1}}});
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "VS Code Quillmere Profile 已配置完成。");
  EXPECT_TRUE(Logged(m.f, "[VS Code] Memory View update is pending a VS Code restart"));
  // The own extension first: the profile step enabled it before the managed list.
  Args want{"quillmere.quillmere-vscode"};
  for (const auto& spec : vscode::MCUExtensions())
    if (spec.ID != "mcu-debug.memory-view" && !spec.LocalVSIX) want.push_back(spec.ID);
  EXPECT_EQ(EnabledIDs(m.ProfileDir()), want);
  const auto calls = m.fake->CLICalls();
  ASSERT_EQ(calls.size(), 11u);
  // The profile step installs the carried package first; the managed list then finds it in place.
  EXPECT_EQ(calls[0], (Args{"--install-extension", m.OwnVSIX()}));
  EXPECT_EQ(calls[1], (Args{"--uninstall-extension", "github.copilot", "--force"}));
  EXPECT_EQ(calls[2], (Args{"--uninstall-extension", "github.copilot-chat", "--force"}));
  EXPECT_EQ(calls[3], (Args{"--install-extension", "ms-vscode.cpptools", "--force"}));
  EXPECT_EQ(calls[10], (Args{"--install-extension", m.OwnVSIX()}));
  EXPECT_TRUE(osutil::DirExists(winpath::Join(ExtensionsDir(m.f), "quillmere.quillmere-vscode-1.0.1")));
}

TEST(EnsureMCUProfile, InstalledExtensionsNeedNoMirror) {
  MCUFixture m;
  m.server.Override(fakes::VSCodeExtensionPath("versions.json"), fakes::UpdateAnswer{500, "down", "text/plain"});
  for (const auto& spec : vscode::MCUExtensions())
    if (!spec.LocalVSIX) InstallFolder(m.f, spec.ID + "-1.0.0");
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "VS Code Quillmere Profile 已配置完成。");
  EXPECT_EQ(EnabledIDs(m.ProfileDir()).size(), 8u);
  EXPECT_EQ(m.fake->CLICalls().size(), 4u) << "the own package at the profile step, the two removals, the own again";
}

TEST(EnsureMCUProfile, Sentences) {
  {
    VSCodeFixture f;
    EXPECT_EQ(f.Service()->EnsureMCUProfile(), "未找到 VS Code 命令行工具，请先安装 VS Code。");
  }
  MCUFixture m;
  // The own extension is in place, so the profile step runs no install of its own.
  InstallFolder(m.f, "quillmere.quillmere-vscode-1.0.1");
  const auto cppFails = [&](const std::string& output) {
    m.Rules({{{"verb", "install"}, {"id", "ms-vscode.cpptools"}, {"output", {{{"err", output}}}}, {"exit", 1},
              {"tempFolder", ".3f9c-extract"}}});
  };
  cppFails("Error: EPERM: operation not permitted, open 'vscode-userdata:/c:/Users/u/AppData/Roaming/Code/User/x'\n");
  EXPECT_EQ(m.svc->EnsureMCUProfile(), vscode::VSCodeProfilePermissionDeniedError("Quillmere").text);

  cppFails("Failed Installing Extensions: EPERM: operation not permitted, rename "
           "'C:\\Users\\u\\.vscode\\extensions\\.3f9c-extract'\n");
  EXPECT_EQ(m.svc->EnsureMCUProfile(), vscode::VSCodeExtensionExtractPermissionDeniedError("C/C++").text);
  EXPECT_TRUE(Logged(m.f, "[VS Code] cleaned 1 temporary extension directories after extract permission failure"));
  EXPECT_FALSE(osutil::DirExists(winpath::Join(ExtensionsDir(m.f), ".3f9c-extract")));

  cppFails("(node:1) DeprecationWarning: old\nnetwork unreachable\n");
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "安装 C/C++ 失败：network unreachable");

  m.Rules({{{"verb", "uninstall"}, {"id", "github.copilot"}, {"exit", 5}}});
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "移除 GitHub Copilot 失败：exit status 5");

  m.Rules(nlohmann::json::array());
  m.server.Override(fakes::VSCodeExtensionPath("versions.json"), fakes::UpdateAnswer{500, "down", "text/plain"});
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "准备 C/C++ 失败：读取 VS Code 插件镜像清单失败：500 Internal Server Error");

  // The own extension gone, and VS Code refusing its package: the profile step fails first.
  testutil::RemoveTree(winpath::Join(ExtensionsDir(m.f), "quillmere.quillmere-vscode-1.0.1"));
  m.Rules({{{"verb", "install"}, {"id", "quillmere.quillmere-vscode"}, {"output", {{{"err", "busy\n"}}}}, {"exit", 1}}});
  EXPECT_EQ(m.svc->EnsureMCUProfile(), "创建 VS Code Quillmere Profile 失败：安装 Quillmere VS Code 插件失败: busy");
}

TEST(RemoveExtensions, CleansFilesWithoutVSCodeAndSparesOtherExtensions) {
  VSCodeFixture f;
  auto svc = f.Service();
  const std::string ext = ExtensionsDir(f);
  const std::string profileDir = RegisterProfile(f);
  for (const char* dir : {"ms-vscode.cpptools-1.2.3-win32-x64", "ms-vscode.cpptools-extension-pack-1.3.0",
                          "ms-vscode.cpptools-themes-2.0.0", "marus25.cortex-debug-1.12.1", "other.tool-1.0.0"})
    InstallFolder(f, dir);
  const std::string profileList = winpath::Join(profileDir, "extensions.json");
  testutil::WriteTextFile(profileList,
                          R"([{"identifier":{"id":"ms-vscode.cpptools"}},{"identifier":{"id":"other.tool"}}])");
  const std::string registry = winpath::Join(ext, "extensions.json");
  testutil::WriteTextFile(
      registry,
      R"([{"identifier":{"id":"marus25.cortex-debug"}},{"identifier":{"id":"ms-vscode.cpptools-extension-pack"}}])");

  // Only ids the program does not manage: nothing happens.
  ASSERT_TRUE(svc->RemoveExtensions("Quillmere", {"other.tool", "ms-vscode.cpptools-extension-pack", " "}));
  EXPECT_EQ(testutil::ReadTextFile(profileList),
            R"([{"identifier":{"id":"ms-vscode.cpptools"}},{"identifier":{"id":"other.tool"}}])");
  EXPECT_TRUE(osutil::DirExists(winpath::Join(ext, "ms-vscode.cpptools-1.2.3-win32-x64")));

  ASSERT_TRUE(svc->RemoveExtensions("Quillmere", {" MS-VSCODE.CPPTOOLS ", "marus25.cortex-debug", "other.tool"}));
  EXPECT_EQ(EnabledIDs(profileDir), Args{"other.tool"});
  EXPECT_EQ(nlohmann::json::parse(testutil::ReadTextFile(registry)),
            nlohmann::json::parse(R"([{"identifier":{"id":"ms-vscode.cpptools-extension-pack"}}])"));
  auto left = core::ReadDir(ext);
  ASSERT_TRUE(left);
  Args names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, (Args{"extensions.json", "ms-vscode.cpptools-extension-pack-1.3.0", "ms-vscode.cpptools-themes-2.0.0",
                         "other.tool-1.0.0"}));

  // With VS Code, its own uninstall runs first; when it fails the files are cleaned all the same.
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  InstallFolder(f, "anthropic.claude-code-2.0.1-win32-x64");
  ASSERT_TRUE(fake->SetScenario({{"rules", {{{"verb", "uninstall"}, {"output", {{{"err", "locked\n"}}}}, {"exit", 1}}}}}));
  ASSERT_TRUE(svc->RemoveExtensions("Quillmere", {"anthropic.claude-code"}));
  EXPECT_EQ(fake->CLICalls(), (std::vector<Args>{{"--uninstall-extension", "anthropic.claude-code", "--force"}}));
  EXPECT_TRUE(Logged(f, "[VS Code] CLI uninstall anthropic.claude-code will use registry cleanup fallback: exit status 1"));
  EXPECT_FALSE(osutil::DirExists(winpath::Join(ext, "anthropic.claude-code-2.0.1-win32-x64")));

  // No extension folder at all is no failure.
  ASSERT_TRUE(ownedtree::RemoveAll(ext));
  EXPECT_TRUE(svc->RemoveExtensions("Quillmere", {"ms-vscode.cpptools"}));
}

TEST(RemoveExtensions, QuillmereIntegrationTakesProfileAndOwnExtensionOnly) {
  VSCodeFixture f;
  auto svc = f.Service();
  const std::string profileDir = RegisterProfile(f);
  InstallFolder(f, "quillmere.quillmere-vscode-1.0.0");
  InstallFolder(f, "ms-vscode.cpptools-1.2.3");
  ASSERT_TRUE(svc->RemoveQuillmereIntegration("Quillmere"));
  EXPECT_FALSE(svc->vscodeProfileDir("Quillmere").registered);
  EXPECT_FALSE(osutil::DirExists(profileDir));
  EXPECT_FALSE(osutil::DirExists(winpath::Join(ExtensionsDir(f), "quillmere.quillmere-vscode-1.0.0")));
  EXPECT_TRUE(osutil::DirExists(winpath::Join(ExtensionsDir(f), "ms-vscode.cpptools-1.2.3")));
}

}  // namespace
