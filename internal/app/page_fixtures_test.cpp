// The canned answers of the page tests' fake bridge come from here: this test drives the real
// services into the situations those tests need and writes each method's answers, as the pages
// receive them, to tests/fakes/bridge/fixtures/<Method>.json ({"situation": answer, ...}). A file
// is rewritten only when an answer changed, so a changed record shows in the diff and the page
// tests, which run after these, already see it.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/app/page_fixtures_test.h"
#include "internal/devenv/devenv_json.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/service.h"
#include "internal/quillmere/state.h"
#include "internal/settings/service.h"
#include "internal/uninstall/items.h"
#include "internal/uninstall/service.h"
#include "internal/vscode/extensions.h"
#include "tests/fakes/updateserver/tarvox.h"
#include "tests/fakes/vscode/fake_vscode.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

using Json = nlohmann::ordered_json;

using pagefixtures::FixturePath;
using pagefixtures::WriteFixture;

// A job body that does its first steps, then waits until it is released or the job is stopped.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;

  core::Status Wait(const core::Ctx& ctx, std::optional<core::Error> outcome) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    while (!open && !ctx->Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
    entered = false;
    open = false;
    if (outcome) return core::Fail(*outcome);
    return {};
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Every key the environment page reads of a job state; each must appear in some situation.
const char* const kSetupKeysThePageReads[] = {"running",  "currentStep", "progressText", "progressPct",
                                              "speedBytesPerSecond", "canRetry", "logs", "steps",
                                              "exitCode", "error", "startedAt", "finishedAt"};

TEST(PageFixtures, EnvironmentJob) {
  auto s = devenv::NewService(nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, nullptr,
                              [] { return std::string("C:\\Users\\dev\\AppData\\Local"); },
                              [] { return std::string("C:\\Users\\dev"); }, nullptr);
  s->vscodeFolder = [] { return std::string(); };
  s->isExecutableRunning = [](const std::string&) { return false; };
  // A fixed moment, so the files change only when a record does.
  s->now = [] { return core::Clock::time_point(std::chrono::seconds(1740963600)); };
  Gate gate;

  Json state = Json::object();
  state["idle"] = s->GetSetupState();

  // A full setup: the first step done, the second downloading.
  s->bodies.setup = [&](const core::Ctx& ctx, const std::string&) {
    s->setEnvSetupStep(1, "running", "准备目录");
    s->logEnvSetup("[目录] C:\\Users\\dev\\AppData\\Local\\Quillmere\\Toolchain");
    s->setEnvSetupStep(1, "done");
    s->setEnvSetupStep(2, "running", "安装 Arm GCC");
    s->setEnvSetupDownloadProgress(50, "下载 Arm GCC 12.0 MB / 24.0 MB", 2621440);
    return gate.Wait(ctx, std::nullopt);
  };
  s->StartSetup("");
  gate.WaitEntered();
  state["running"] = s->GetSetupState();
  gate.Release();
  state["done"] = testutil::WaitJobEnded(*s);

  // A repair whose download fails, then its retry, stopped while it runs.
  Json repair = Json::object(), retry = Json::object(), stop = Json::object();
  s->bodies.repair = [&](const core::Ctx& ctx, const std::string&, const std::vector<std::string>&) {
    s->setEnvSetupStep(1, "running", "安装 Arm GCC");
    return gate.Wait(ctx, core::NewError("下载失败：404 Not Found"));
  };
  repair["started"] = s->RepairHealthItems({"arm-gcc", "file-association"});
  gate.WaitEntered();
  gate.Release();
  state["failed"] = testutil::WaitJobEnded(*s);
  retry["started"] = s->RetrySetup();
  gate.WaitEntered();
  stop["running"] = s->StopSetup();
  state["stopped"] = testutil::WaitJobEnded(*s);

  Json path = Json::object();
  s->bodies.path = [](const core::Ctx&, const std::string&) { return core::Status{}; };
  path["started"] = s->ConfigureUserToolchainPath();
  testutil::WaitJobEnded(*s);

  std::set<std::string> seen;
  for (const auto& [situation, answer] : state.items())
    for (const auto& [key, value] : answer.items()) seen.insert(key);
  for (const char* key : kSetupKeysThePageReads) EXPECT_TRUE(seen.count(key)) << key;
  EXPECT_EQ(state["failed"]["exitCode"], 1);
  EXPECT_EQ(state["failed"]["canRetry"], true);
  EXPECT_EQ(state["stopped"]["exitCode"], 130);

  WriteFixture("GetEnvSetupState", state);
  WriteFixture("RepairHealthItems", repair);
  WriteFixture("RetryEnvSetup", retry);
  WriteFixture("StopEnvSetup", stop);
  WriteFixture("ConfigureUserToolchainPath", path);
}

// Every text of the answer with `from` replaced by `to` (the test's folders and the fake's port
// give way to the fixed ones of the other fixtures).
Json Replaced(Json j, const std::string& from, const std::string& to) {
  if (j.is_string()) {
    std::string t = j.get<std::string>();
    for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
    return t;
  }
  if (j.is_structured())
    for (auto& v : j) v = Replaced(v, from, to);
  return j;
}

TEST(PageFixtures, ChipTool) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  const std::string local = core::Getenv("LOCALAPPDATA");
  const auto fixed = [&](Json j) {
    j = Replaced(std::move(j), local, "C:\\Users\\dev\\AppData\\Local");
    return Replaced(std::move(j), server.URL(), "http://127.0.0.1:18610");
  };
  auto older = core::ReadFile(testutil::HelperProgram("fake_drom"));
  auto newer = core::ReadFile(testutil::HelperProgram("fake_drom_v1010"));
  ASSERT_TRUE(older && newer);
  fakes::PublishTarvoxCatalog(server, {"R90x", "R70x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1010, {{"Drom.exe", "", *newer}});
  fakes::PublishTarvoxSeries(server, "R70x", 1015, {{"Drom.exe", "", *older}});

  auto svc = tarvox::NewService(std::nullopt, server.URL() + fakes::kTarvoxDir, nullptr, nullptr, nullptr);
  // A clock that moves two seconds after the first reading and then stands still, so the speed of
  // the first file's transfer is the same on every run.
  auto readings = std::make_shared<int>(0);
  svc->now = [readings] {
    const auto t0 = core::Clock::time_point(std::chrono::seconds(1740963600));
    return (*readings)++ == 0 ? t0 : t0 + std::chrono::seconds(2);
  };

  Json state = Json::object(), progress = Json::object();
  progress["idle"] = svc->Progress();
  state["nothingInstalled"] = svc->GetLauncherState();
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("R90x")));
  ASSERT_TRUE(core::WriteFileAtomic(tarvox::ExePath("R90x"), *older));
  state["updateAvailable"] = svc->GetLauncherState();

  // The update, held after its first 64 KiB until the client has them.
  const int catalogHook = server.AddHook([&](const fakes::UpdateRequest& r) -> std::optional<fakes::UpdateAnswer> {
    if (r.path == "/update/tarvox/R90x/UpdateIndex.txt" && !progress.contains("started")) progress["started"] = svc->Progress();
    return std::nullopt;
  });
  fakes::UpdateAnswer paced;
  paced.body = *newer;
  paced.chunkBytes = 65536;
  paced.afterChunk = [&](size_t sent) {
    if (sent != 65536) return;
    for (int i = 0; i < 1000 && svc->Progress().downloadedBytes < 65536; ++i) ::Sleep(10);
    progress["downloading"] = svc->Progress();
  };
  const int pacedHook = server.Override("/update/tarvox/R90x/1010/Drom.exe", paced);
  state["upToDate"] = svc->InstallSeries("R90x");
  progress["completed"] = svc->Progress();
  server.RemoveHook(pacedHook);
  server.RemoveHook(catalogHook);

  // A published file whose digest file holds no digest.
  fakes::PublishTarvoxSeries(server, "R90x", 1011, {{"Drom.exe", "", *newer, fakes::TarvoxSidecar::NoDigest}});
  svc->InstallSeries("R90x");
  progress["failed"] = svc->Progress();

  server.Remove("/update/tarvox/series.json");
  state["catalogError"] = svc->GetLauncherState();
  state["badName"] = svc->InstallSeries(" ");

  EXPECT_EQ(state["updateAvailable"]["catalog"][0]["needsUpdate"], true);
  EXPECT_EQ(state["upToDate"]["catalog"][0]["installedVersion"], 1010);
  EXPECT_EQ(progress["started"]["stage"], "catalog");
  EXPECT_EQ(progress["downloading"]["downloadedBytes"], 65536);
  EXPECT_EQ(progress["downloading"]["speedBytesPerSecond"], 32768);
  EXPECT_EQ(progress["failed"]["stage"], "error");
  EXPECT_TRUE(state["badName"]["catalog"].is_null());

  WriteFixture("GetLauncherState", fixed(state));
  WriteFixture("GetLauncherProgress", fixed(progress));
}

// The workspace overview from the application object's own services on a prepared profile: the
// real tool detection over a toolchain, J-Link, a fake VS Code with its extensions and one project,
// first complete ("healthy"), then with parts gone and one item ignored ("needsRepair"). What
// Wine's reg.exe cannot search, the file association and the managed profile's answers are given.
TEST(PageFixtures, WorkspaceOverview) {
  testutil::EnvScope env;
  const std::string base = testutil::TestTempDir();
  const std::string local = core::Getenv("LOCALAPPDATA"), roaming = core::Getenv("APPDATA"),
                    home = core::Getenv("USERPROFILE");
  const std::string pf = winpath::Join(base, "pf"), pf86 = winpath::Join(base, "pf86");
  env.Set("ProgramFiles", pf);
  env.Set("ProgramFiles(x86)", pf86);
  const std::string sys = core::Getenv("SystemRoot");
  env.Set("PATH", winpath::Join(sys, "system32") + ";" + sys);
  for (const char* name : {"CODEX_BASE_URL", "CODEX_API_BASE", "CODEX_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                           "OPENAI_API_KEY"})
    env.Set(name, "");
  const auto exe = settings::OwnExecutablePath();
  ASSERT_TRUE(exe);
  const auto fixed = [&](Json j) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {*exe, "C:\\Users\\dev\\AppData\\Local\\Programs\\Quillmere\\Quillmere.exe"},
             {local, "C:\\Users\\dev\\AppData\\Local"},
             {roaming, "C:\\Users\\dev\\AppData\\Roaming"},
             {home, "C:\\Users\\dev"},
             {pf86, "C:\\Program Files (x86)"},
             {pf, "C:\\Program Files"}})
      j = Replaced(std::move(j), from, to);
    for (auto& p : j["projects"]) {
      if (p.contains("lastModifiedAt")) p["lastModifiedAt"] = "2025-03-01T09:30:00+08:00";
      if (p.contains("lastOpenedAt")) p["lastOpenedAt"] = "2025-03-02T14:00:00+08:00";
    }
    return j;
  };

  // The machine: the toolchain, J-Link with the chip support, VS Code with every managed extension.
  const std::string toolchain = winpath::Join(local, "Quillmere", "Toolchain");
  const auto touch = [](const std::string& path, const std::string& bytes = "x") {
    testutil::WriteTextFile(path, bytes);
    return path;
  };
  touch(winpath::Join(toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe"));
  touch(winpath::Join(toolchain, "make", "make.exe"));
  touch(winpath::Join(toolchain, "openocd", "bin", "openocd.exe"));
  const std::string jlink = winpath::Join(pf, "SEGGER", "JLink");
  touch(winpath::Join(jlink, "JLink.exe"));
  touch(winpath::Join(jlink, "JLinkDevices.xml"),
        "<DataBase><Device><ChipInfo Vendor=\"Merovant\"/></Device><Device><ChipInfo Vendor=\"Calverion\"/></Device></DataBase>");
  for (const char* sub : {"Devices\\Merovant", "Devices\\Calverion", "Samples\\JFlash\\ProjectFiles\\Merovant"})
    ASSERT_TRUE(core::MakeDirs(winpath::Join(jlink, sub)));
  ASSERT_TRUE(fakes::InstallFakeVSCode(fakes::DefaultVSCodeInstallDir(), testutil::ProgramDir()));
  const std::string extensions = winpath::Join(home, ".vscode", "extensions");
  std::map<std::string, std::string> enabled;
  for (const auto& id : vscode::ManagedExtensionIDs()) {
    const bool own = id == vscode::kQuillmereExtensionID;
    ASSERT_TRUE(core::MakeDirs(winpath::Join(extensions, id + (own ? "-0.9.0" : "-1.0.0"))));
    enabled[id] = own ? "0.9.0" : "1.0.0";
  }
  touch(winpath::Join(extensions, std::string(vscode::kClaudeCodeExtensionID) + "-1.0.0", "resources", "native-binary",
                      "claude.exe"));
  // One project in the default project folder.
  touch(winpath::Join(home, "VeskProjects", "Blinky", "Blinky.zkproj"), R"({
  "schema": 1,
  "project": {
    "id": "blinky-20250301T013000Z-0123456789abcdef",
    "name": "Blinky"
  },
  "vesk": {
    "chip": "VeskM717KA",
    "series": "VeskM71x",
    "tarvoxSeries": "M71x"
  },
  "quillmere": {
    "version": "v1.4.2.0",
    "os": "windows",
    "arch": "amd64",
    "createdAt": "2025-03-01T01:30:00Z"
  },
  "developmentEnvironment": "vscode_gcc",
  "mcpConfig": ".mcp.json"
}
)");

  auto a = app::NewAppWithBuildVersion("v1.4.2.0");
  devenv::Service& detection = *a->envService;
  detection.regQuery = [](const std::vector<std::string>&) -> core::Result<std::string> {
    return tl::unexpected(core::NewError("exit status 1"));
  };
  bool associated = true;
  detection.fileAssociationRegistered = [&](const std::string&) { return associated; };
  vscode::ProfileHealth profile;
  profile.Exists = true;
  profile.Dir = winpath::Join(roaming, "Code", "User", "profiles", "5f3a9c1e");
  profile.SettingsPath = winpath::Join(profile.Dir, "settings.json");
  profile.Message = "Profile 已就绪。";
  detection.vscodeQueries.profileHealth = [&](const std::string&, const std::vector<std::string>&) { return profile; };
  detection.vscodeQueries.enabledExtensions = [&](const std::string&, const std::string&) { return enabled; };
  detection.vscodeQueries.carriedQuillmereVersion = [] { return std::string("0.9.0"); };

  const auto call = [&](const std::string& method, const std::string& args) {
    const auto r = a->contract.Call(method, args);
    EXPECT_TRUE(r.ok) << method << ": " << r.error;
    return fixed(Json::parse(r.json));
  };
  Json state = Json::object();
  const auto start = std::chrono::steady_clock::now();
  state["healthy"] = call("GetQuillmereState", "[]");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "[figure] GetQuillmereState on a complete environment with one project: " << ms << " ms\n";
  RecordProperty("overview_ms", static_cast<int>(ms));
  for (const auto& h : state["healthy"]["health"]) EXPECT_EQ(h["status"], "OK") << h["id"];
  ASSERT_EQ(state["healthy"]["projects"].size(), 1u);
  EXPECT_EQ(state["healthy"]["projects"][0]["name"], "Blinky");

  // Parts gone: the compiler, OpenOCD (then ignored), the chip support, the C/C++ extension (and
  // with it the profile's list), the file association.
  testutil::RemoveTree(winpath::Join(toolchain, "gcc-arm-none-eabi"));
  testutil::RemoveTree(winpath::Join(toolchain, "openocd"));
  testutil::RemoveTree(winpath::Join(jlink, "Devices"));
  testutil::RemoveTree(winpath::Join(extensions, std::string(vscode::kCppToolsExtensionID) + "-1.0.0"));
  enabled.erase(std::string(vscode::kCppToolsExtensionID));
  profile.MissingExtensions = {std::string(vscode::kCppToolsExtensionID)};
  profile.Message = "Profile 中有 1 个插件未启用，需要修复。";
  associated = false;
  state["needsRepair"] = call("SetHealthItemIgnored", R"(["openocd", true])");

  std::map<std::string, Json> repair;
  for (const auto& h : state["needsRepair"]["health"]) repair[h["id"].get<std::string>()] = h;
  EXPECT_EQ(repair["openocd"]["ignored"], true);
  EXPECT_EQ(repair["arm-gcc"]["fixLabel"], "一键修复");
  EXPECT_EQ(repair["make"]["status"], "OK");
  EXPECT_NE(repair["file-association"]["status"], "OK");
  EXPECT_EQ(state["needsRepair"]["quickStart"][0]["status"], "todo");
  EXPECT_EQ(state["healthy"]["quickStart"][0]["status"], "done");

  WriteFixture("GetQuillmereState", state);
}

// The answers of the project pages and the settings page from the application object's own
// services: the wizard record before and after a series install (from the fake update server),
// a creation and its refusal, deleting the project, the settings record and a refused folder, and
// the uninstaller's items with two refused starts.
TEST(PageFixtures, ProjectsSettingsAndUninstall) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  auto drom = core::ReadFile(testutil::HelperProgram("fake_drom"));
  ASSERT_TRUE(drom);
  fakes::PublishTarvoxCatalog(server, {"R90x"});
  fakes::PublishTarvoxSeries(server, "R90x", 1007, {{"Drom.exe", "", *drom}});

  auto a = app::NewAppWithBuildVersion("v1.4.2.0");
  a->tarvoxService->updateBaseURL = server.URL() + fakes::kTarvoxDir;
  // Other tests of the prefix may register vendor entries meanwhile; this machine has none.
  a->uninstallService.findVendor = [](const uninstall::VendorProduct&) { return winregistry::UninstallInfo{}; };
  const std::string local = core::Getenv("LOCALAPPDATA"), roaming = core::Getenv("APPDATA"),
                    home = core::Getenv("USERPROFILE");
  const auto exe = settings::OwnExecutablePath();
  ASSERT_TRUE(exe);
  const auto fixed = [&](Json j) {
    j = Replaced(std::move(j), *exe, "C:\\Users\\dev\\AppData\\Local\\Programs\\Quillmere\\Quillmere.exe");
    j = Replaced(std::move(j), local, "C:\\Users\\dev\\AppData\\Local");
    j = Replaced(std::move(j), roaming, "C:\\Users\\dev\\AppData\\Roaming");
    j = Replaced(std::move(j), home, "C:\\Users\\dev");
    return Replaced(std::move(j), server.URL(), "http://127.0.0.1:18610");
  };
  const auto call = [&](const std::string& method, const Json& args) {
    const auto r = a->contract.Call(method, args.dump());
    EXPECT_TRUE(r.ok) << method << ": " << r.error;
    return fixed(r.ok ? Json::parse(r.json) : Json());
  };
  // What a creation makes new (its id and times) is fixed as in the overview's fixture.
  const auto fixedProject = [](Json result) {
    Json& p = result["project"];
    if (p.is_object() && p.contains("id") && !p["id"].get<std::string>().empty()) {
      p["id"] = "blinky-20250301T013000Z-0123456789abcdef";
      if (p.contains("lastModifiedAt")) p["lastModifiedAt"] = "2025-03-01T09:30:00+08:00";
      if (p.contains("lastOpenedAt") && !p["lastOpenedAt"].get<std::string>().empty())
        p["lastOpenedAt"] = "2025-03-02T14:00:00+08:00";
    }
    return result;
  };

  Json wizard = Json::object(), ensure = Json::object(), create = Json::object(), remove = Json::object(),
       settings = Json::object(), save = Json::object(), uninstallState = Json::object(), start = Json::object();
  wizard["seriesMissing"] = call("GetProjectWizardState", Json::array());
  ensure["unsupported"] = call("EnsureTarvoxSeries", Json::array({"R70x"}));
  ensure["installed"] = call("EnsureTarvoxSeries", Json::array({"R90x"}));
  wizard["seriesInstalled"] = call("GetProjectWizardState", Json::array());

  const std::string location = winpath::Join(home, "VeskProjects");
  const Json request = {{"name", "Blinky"},
                        {"location", location},
                        {"series", "R90x"},
                        {"developmentEnvironment", "vscode_gcc"},
                        {"aiProvider", "codex"}};
  create["created"] = fixedProject(call("CreateProject", Json::array({request})));
  // The platform as Codex's provider: the answer says what Codex does with it.
  Json forThePlatform = request;
  forThePlatform["name"] = "Motor";
  forThePlatform["aiProvider"] = "merovant-openai";
  create["createdForThePlatform"] = fixedProject(call("CreateProject", Json::array({forThePlatform})));
  create["folderExists"] = call("CreateProject", Json::array({request}));
  const std::string dir = winpath::Join(location, "Blinky");
  remove["deleted"] = call("DeleteProject", Json::array({dir}));
  remove["notListed"] = call("DeleteProject", Json::array({dir}));

  settings["current"] = call("GetQuillmereSettings", Json::array());
  save["saved"] = call("SaveQuillmereSettings", Json::array({winpath::Join(home, "Work")}));
  save["relative"] = call("SaveQuillmereSettings", Json::array({"Work"}));

  uninstallState["fresh"] = call("GetUninstallState", Json::array());
  start["nothingChosen"] = call("StartUninstall", Json::array({Json::array()}));
  start["unavailable"] = call("StartUninstall", Json::array({Json::array({"toolchain"})}));

  EXPECT_EQ(wizard["seriesMissing"]["series"][0]["installed"], false) << wizard.dump(2);
  EXPECT_EQ(wizard["seriesInstalled"]["series"][0]["installed"], true) << wizard.dump(2);
  EXPECT_EQ(ensure["installed"]["ok"], true) << ensure.dump(2);
  EXPECT_EQ(ensure["unsupported"]["ok"], false);
  EXPECT_EQ(create["created"]["ok"], true) << create.dump(2);
  EXPECT_EQ(create["createdForThePlatform"]["ok"], true) << create.dump(2);
  EXPECT_EQ(create["folderExists"]["ok"], false);
  EXPECT_EQ(remove["deleted"], "");
  EXPECT_NE(remove["notListed"], "");
  EXPECT_FALSE(save["saved"].contains("error")) << save.dump(2);
  EXPECT_TRUE(save["relative"].contains("error"));
  EXPECT_EQ(start["nothingChosen"]["error"], "请至少选择一项卸载内容。");
  EXPECT_TRUE(start["unavailable"].contains("error"));

  WriteFixture("GetProjectWizardState", wizard);
  WriteFixture("EnsureTarvoxSeries", ensure);
  WriteFixture("CreateProject", create);
  WriteFixture("DeleteProject", remove);
  WriteFixture("GetQuillmereSettings", settings);
  WriteFixture("SaveQuillmereSettings", save);
  WriteFixture("GetUninstallState", uninstallState);
  WriteFixture("StartUninstall", start);
}

}  // namespace
