/*
 * Tests the application object through the contract table the pages use, mostly with JSON
 * arguments and answers, and through the real program for the window and the self-update. Most
 * tests build their own object and replace a job body or a native dialog with a closure, so no
 * user is needed. Work on other threads or in other processes is awaited with a promise, a join or
 * a bounded poll before its result is checked. The two Windows headers keep this order, because
 * windows.h alone brings in the older socket header, which clashes with winsock2.h.
 */
#include <winsock2.h>
#include <windows.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/process/process.h"
#include "tests/fakes/updateserver/app_update.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/support/testutil.h"

namespace {

using nlohmann::json;

// `args` is the text of a JSON array holding the arguments in order. A failed call is recorded but
// does not end the test here; if its answer is not JSON, parse throws, and the test framework
// reports that as a failure too.
json CallJSON(const app::App& a, const std::string& method, const std::string& args) {
  const auto r = a.contract.Call(method, args);
  EXPECT_TRUE(r.ok) << method << ": " << r.error;
  return json::parse(r.json);
}

TEST(App, VersionSettingsAndConfigurationThroughTheContract) {
  auto a = app::NewAppWithBuildVersion("");
  EXPECT_EQ(CallJSON(*a, "GetBuildVersion", "[]"), "v1.0.0.0");
  EXPECT_EQ(CallJSON(*app::NewAppWithBuildVersion("v2.3.4.5"), "GetBuildVersion", "[]"), "v2.3.4.5");

  // The expected folders are built from the same variable the program reads, so the test holds
  // wherever LOCALAPPDATA points.
  const std::string local = core::Getenv("LOCALAPPDATA");
  const json state = CallJSON(*a, "GetQuillmereSettings", "[]");
  EXPECT_EQ(state["config"]["installRoot"], winpath::Join(local, "Quillmere"));
  EXPECT_EQ(state["config"]["toolchainRoot"], winpath::Join(local, "Quillmere", "Toolchain"));
  EXPECT_EQ(state["config"]["tarvoxRoot"], winpath::Join(local, "Quillmere", "Tarvox"));

  // A saved default root is seen by the next configuration read, without a restart.
  const std::string root = testutil::MakeTempSubdir("projects");
  // The array is built and dumped rather than written by hand, because the backslashes of a
  // Windows path must be escaped in JSON.
  const json saved = CallJSON(*a, "SaveQuillmereSettings", json::array({root}).dump());
  EXPECT_EQ(saved.value("error", ""), "");
  EXPECT_EQ(a->Config().DefaultProjectRoot, root);
  EXPECT_EQ(CallJSON(*a, "GetOnboardingState", "[]")["version"], 1);
  EXPECT_EQ(CallJSON(*a, "SetOnboardingHidden", "[true]")["hidden"], true);
  // Read before and after the change: the first answer shows that the default is false, so the
  // later true must come from the call in between.
  EXPECT_EQ(CallJSON(*a, "IsAIProviderWarningSuppressed", "[]"), false);
  EXPECT_EQ(CallJSON(*a, "SetAIProviderWarningSuppressed", "[true]"), "");
  EXPECT_EQ(CallJSON(*a, "IsAIProviderWarningSuppressed", "[]"), true);
  // The local update state needs no network.
  EXPECT_EQ(a->contract.Call("GetAppUpdateState", "[]").json,
            R"({"currentVersion":"v1.0.0.0","available":false,"message":"当前已是本地版本。"})");
  // Both sides are parsed, so the order of the keys does not count here, while the update state
  // above is compared as exact text. `notes` has to be null; an empty list would fail.
  EXPECT_EQ(CallJSON(*a, "GetVSCodeMaintenanceState", "[]"), json::parse(R"({"running":false,"message":"","notes":null})"));
}

TEST(App, AIAccountMethodsReachTheService) {
  auto a = app::NewAppWithBuildVersion("v1");
  const json state = CallJSON(*a, "GetAIAccountState", "[]");
  EXPECT_EQ(state["loggedIn"], false);
  EXPECT_EQ(state["status"], "logged-out");
  EXPECT_EQ(state["message"], "尚未登录 Calverion AI。");
  EXPECT_TRUE(state["usage"].is_null());
  // A method without a result answers JSON null, which compares equal to nullptr. That says
  // nothing about the effect, so the next line asks the service for the zone it now holds.
  EXPECT_EQ(CallJSON(*a, "SetClientTimezone", R"(["Asia/Shanghai"])"), nullptr);
  EXPECT_EQ(a->aiService->merovantTimezone(), "Asia/Shanghai");
}

// No hook has run on this object, so its stored context is empty. The two choosers answer "" and
// the methods without a result answer null, instead of failing.
TEST(App, WindowOperationsDoNothingWithoutAWindow) {
  auto a = app::NewAppWithBuildVersion("v1");
  EXPECT_EQ(CallJSON(*a, "ChooseProjectLocation", R"(["C:\\x"])"), "");
  EXPECT_EQ(CallJSON(*a, "ChooseImportProjectFile", R"(["  "])"), "");
  EXPECT_EQ(CallJSON(*a, "OpenURL", R"(["https://example.com"])"), nullptr);
  EXPECT_EQ(CallJSON(*a, "Quit", "[]"), nullptr);
  EXPECT_EQ(CallJSON(*a, "ShowUninstallNotice", R"(["bye"])"), nullptr);
}

TEST(App, DialogsStartWhereThePagesExpect) {
  auto a = app::NewAppWithBuildVersion("v1");
  std::vector<std::string> seen;
  window::Options o;
  o.preferredPort = 0;
  o.firstConnectTimeoutMs = 0;
  o.bound = a->contract.Binding();
  // Reports success without opening anything, so the window loop runs with no browser.
  o.native.openWindow = [](const std::string&, const window::Options&) -> core::Result<uint32_t> { return 0u; };
  // The fake dialogs record what they were asked for as "start|title", and the file dialog adds
  // "|name=pattern" for each filter. One comparison at the end then covers the arguments, the
  // number of dialogs and their order.
  o.native.chooseFolder = [&](const std::string& start, const std::string& title) {
    seen.push_back(start + "|" + title);
    return std::string("C:\\chosen");
  };
  o.native.chooseFile = [&](const std::string& start, const std::string& title,
                            const std::vector<window::FileFilter>& filters) {
    std::string f;
    for (const auto& x : filters) f += "|" + x.displayName + "=" + x.pattern;
    seen.push_back(start + "|" + title + f);
    return std::string();
  };
  // Run blocks, so it gets a thread of its own, and the test has to wait for its start-up hook. A
  // dialog asked for earlier would find no context and answer "" without reaching the fakes.
  std::promise<void> started;
  o.onStartup = [&](const window::Context& ctx) {
    // The context is stored before the promise is set; the other way round, the test could go on
    // while the context is still empty.
    a->Startup(ctx);
    started.set_value();
  };
  std::thread run([&] { (void)window::Run(o); });
  started.get_future().wait();

  const std::string home = testutil::MakeTempSubdir("a");
  // Neither "missing" nor "deeper" exists, so the dialog is expected to start in `home`, the
  // nearest folder that does.
  EXPECT_EQ(CallJSON(*a, "ChooseProjectLocation", json::array({home + "\\missing\\deeper"}).dump()), "C:\\chosen");
  EXPECT_EQ(CallJSON(*a, "ChooseImportProjectFile", R"(["  "])"), "");
  // Quit makes Run return, so the join can finish. The thread must have ended before `o`, `seen`
  // and the promise it uses leave this scope.
  a->Quit();
  run.join();
  const std::string defaultRoot = a->Config().DefaultProjectRoot;
  EXPECT_EQ(seen, (std::vector<std::string>{
                      home + "|选择工程存放路径",
                      defaultRoot + "|选择要导入的工程文件|Vesk 工程文件 (*.drom;*.zkproj;*.zkproject)=*.drom;*.zkproj;"
                                    "*.zkproject|Tarvox 工程 (*.drom)=*.drom|Quillmere 工程 (*.zkproj;*.zkproject)="
                                    "*.zkproj;*.zkproject"}));
}

// The environment status reaches the pages as its record; the overview's tool provider is the
// environment service's detection, asked afresh on every call.
TEST(App, EnvironmentStatusAndTheOverviewsToolProvider) {
  auto a = app::NewAppWithBuildVersion("v1");
  const json st = CallJSON(*a, "GetEnvironmentStatus", "[]");
  EXPECT_EQ(st["vscode"]["installed"], false);
  EXPECT_EQ(st["agents"]["codex"]["message"], "未检测到 VS Code 扩展目录。");
  EXPECT_EQ(st["toolsDir"]["message"], "未找到 tools/veskexe/Drom.exe。");
  auto tools = a->quillmereService.EnvironmentTools();
  // An assertion that ends the test, since the lines below index into the list and would read past
  // the end of a shorter one.
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools[0].ID, "arm-gcc");
  EXPECT_EQ(tools[0].Status, "MISSING");
  // The file holds a single letter: being in the right place is enough for the tool to count as
  // present. The second request goes to the same object, so an answer kept from the first would
  // still say "MISSING".
  testutil::WriteTextFile(
      winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere", "Toolchain", "make", "make.exe"), "x");
  tools = a->quillmereService.EnvironmentTools();
  EXPECT_EQ(tools[1].Status, "OK");
}

// Closing the window stops a running environment job; the job's state reaches the pages as JSON.
TEST(App, ShutdownStopsTheEnvironmentJob) {
  auto a = app::NewAppWithBuildVersion("v1");
  EXPECT_EQ(CallJSON(*a, "GetEnvSetupState", "[]")["logs"], nullptr);
  // Replaces the real setup with a body that only waits for its context to be cancelled, looking
  // every 10 ms. Without a stop it would never end, so its end proves that Shutdown asked for one.
  a->envService->bodies.setup = [](const core::Ctx& ctx, const std::string&) {
    while (!ctx->Done()) ::Sleep(10);
    return core::Status{};
  };
  const json started = CallJSON(*a, "StartEnvSetup", R"(["C:\\tools"])");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["installDir"], "C:\\tools");
  a->Shutdown(window::Context());
  json end;
  // Up to 3000 turns of 10 ms, about 30 seconds, and it leaves as soon as the job is no longer
  // running. If that never happens, the last state is still checked below and fails there.
  for (int i = 0; i < 3000; ++i) {
    end = CallJSON(*a, "GetEnvSetupState", "[]");
    if (end["running"] == false) break;
    ::Sleep(10);
  }
  // The body returned an empty, successful status, so the 130 comes from the stop and not from the
  // body's own result. Asking to stop again after the end leaves it unchanged.
  EXPECT_EQ(end["exitCode"], 130);
  EXPECT_EQ(end["stopRequested"], true);
  EXPECT_EQ(CallJSON(*a, "StopEnvSetup", "[]")["exitCode"], 130);
}

// The close waits for a stopped job to reach its safe point instead of cutting it off.
TEST(App, ShutdownWaitsForTheStoppedJob) {
  auto a = app::NewAppWithBuildVersion("v1");
  // Atomic because the job's thread writes it and the test's thread reads it.
  std::atomic<bool> cleanedUp{false};
  a->envService->bodies.setup = [&](const core::Ctx& ctx, const std::string&) {
    while (!ctx->Done()) ::Sleep(10);
    ::Sleep(300);  // the step's own clean-up after the stop
    // Set about 300 ms after the stop is noticed, well within the 15 seconds Shutdown allows. A
    // Shutdown that only asked for the stop and returned would leave the flag false at the check
    // below.
    cleanedUp = true;
    return core::Status{};
  };
  EXPECT_EQ(CallJSON(*a, "StartEnvSetup", "[\"\"]")["running"], true);
  a->Shutdown(window::Context());
  EXPECT_TRUE(cleanedUp);
  EXPECT_FALSE(a->envService->GetSetupState().Running);
  a->envService->WaitJobEnded(std::chrono::seconds(30));  // the body uses this frame
}

// The fake bridge of the page tests answers by the same names as the real object.
TEST(App, FakeBridgeKnowsEveryBoundMethod) {
  const std::string text =
      testutil::ReadTextFile(winpath::Join(testutil::SourceDir(), "tests", "fakes", "bridge", "methods.json"));
  ASSERT_FALSE(text.empty());
  const json fake = json::parse(text);
  auto a = app::NewAppWithBuildVersion("v1");
  // Looks each bound name up in the fake's list, so a missing one is named in the failure. This
  // does not notice extra names in the fake; the count below does. Adding a bound method therefore
  // takes a new entry in methods.json and a count of 61.
  for (const auto& name : a->contract.Names())
    EXPECT_NE(std::find(fake.begin(), fake.end(), name), fake.end()) << name << " is missing from the fake bridge";
  EXPECT_EQ(fake.size(), 60u);
}

// The real program in window mode: it prints the window's address, a page connects and calls the
// bound object, and quitting ends the process.
TEST(App, TheProgramServesItsWindowAndQuits) {
  // TRUE makes both pipe ends inheritable, which the child needs for the write end. The read end
  // is taken out of that again after the pipe is made, so the child does not hold it as well.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readOut = nullptr, writeOut = nullptr;
  ASSERT_TRUE(::CreatePipe(&readOut, &writeOut, &sa, 0));
  ::SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
  process::Command cmd{testutil::HelperProgram("Quillmere"), {}};
  // The child gets a copy of this process's environment with one variable added. The copy has to
  // be assigned first, because cmd.env holds no list to append to until then.
  cmd.env = core::Environ();
  cmd.env->push_back("QUILLMERE_BROWSER=none");
  // The test's own write end is closed straight after the start. While it stayed open, the read
  // below could not see the end of the pipe, and a child that died before printing a line would
  // hang the test.
  auto child = process::StartWithHandles(cmd, nullptr, writeOut, nullptr);
  ::CloseHandle(writeOut);
  ASSERT_TRUE(child) << child.error().Text();
  std::string line;
  // Reads one byte at a time up to the line feed: the program keeps running after this line, so
  // waiting for a full buffer or for the end of its output would block.
  char c;
  DWORD n = 0;
  while (::ReadFile(readOut, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
  ::CloseHandle(readOut);
  ASSERT_TRUE(core::HasPrefix(line, "http://127.0.0.1:")) << line;

  // 17 is the length of the prefix checked above. If ":8123/a" follows the host, the port starts
  // at 17, the slash is at 21, the port is 8123 and the path requested below is "/a".
  const size_t portStart = 17, portEnd = line.find('/', portStart);
  const int port = std::stoi(line.substr(portStart, portEnd - portStart));
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  // The printed path is fetched first because its answer sets the session cookie that the later
  // requests carry. The client does not follow redirects by default, so the 302 itself is seen.
  auto auth = cli.Get(line.substr(portEnd));
  ASSERT_TRUE(auth);
  ASSERT_EQ(auth->status, 302);
  // Only the name and value before the first ';' are sent back; the rest of Set-Cookie is
  // attributes meant for the browser.
  const std::string cookie = auth->get_header_value("Set-Cookie").substr(0, auth->get_header_value("Set-Cookie").find(';'));
  const httplib::Headers session{{"Cookie", cookie}};
  auto methods = cli.Get("/webbridge/methods.js", session);
  ASSERT_TRUE(methods);
  EXPECT_NE(methods->body.find("\"GetBuildVersion\""), std::string::npos);
  auto runtime = cli.Get("/webbridge/runtime.js", session);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  // Filled by the reader thread and searched by the test's thread, so each access holds `mu` until
  // the reader has been joined.
  std::string events;
  std::mutex mu;
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", port);
    sse.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers stream = session;
    stream.emplace("Sec-Fetch-Dest", "empty");  // as the page's EventSource
    // Returning false ends the request, which is how the reader stops after the quit event. The
    // whole text gathered so far is searched, not just the new piece, because an event may arrive
    // split over two pieces.
    sse.Get("/bridge/events?page=p1", stream, [&](const char* d, size_t len) {
      std::lock_guard l(mu);
      events.append(d, len);
      return events.find("event: quit") == std::string::npos;
    });
  });
  // 202 only says the call was accepted; its answer arrives on the event stream and is recognised
  // by the id "v".
  ASSERT_EQ(cli.Post("/bridge/call", session, R"({"page":"p1","id":"v","method":"GetBuildVersion","args":[]})", "application/json")->status, 202);
  // Waits up to about 120 seconds (6000 turns of 20 ms) for the answer before Quit is sent, so
  // that closing the program cannot overtake it.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard l(mu);
      if (events.find("\"id\":\"v\"") != std::string::npos) break;
    }
    ::Sleep(20);
  }
  ASSERT_EQ(cli.Post("/bridge/call", session, R"({"page":"p1","id":"q","method":"Quit","args":[]})", "application/json")->status, 202);
  reader.join();
  EXPECT_NE(events.find(R"({"id":"v","ok":true,"result":"v1.0.0.0"})"), std::string::npos) << events;
  auto code = child->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  // Read after the process has ended, so the line written while shutting down is already in the
  // file.
  const std::string log = testutil::ReadTextFile(applog::Path());
  EXPECT_NE(log.find("[App] Quillmere started"), std::string::npos) << log;
  EXPECT_NE(log.find("[App] Quillmere shutting down"), std::string::npos) << log;
}

// A whole self-update. The running program is a copy of this test program named Quillmere.exe
// (its --test-install-app-update mode runs the window and asks for the install as the page does);
// the new version the server publishes is a copy of qm_started_gui, which writes started.txt beside
// itself when started without arguments. The program downloads the package, places and starts the
// updater it carries and quits; the updater waits for it, moves the new version over it and starts
// that.
TEST(App, SelfUpdateReplacesTheProgramAndStartsTheNewVersion) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  // An unreadable helper program becomes an empty string and stops the test on the next line,
  // before an empty package could be published.
  const std::string newVersion = core::ReadFile(testutil::HelperProgram("qm_started_gui")).value_or("");
  ASSERT_FALSE(newVersion.empty());
  fakes::AppRelease release;
  release.version = "v1.1.0";
  release.package = fakes::AppPackage(newVersion);
  fakes::PublishAppRelease(server, release);

  // The space in the folder name is useful: a command line built from this path without quotes
  // would be split at it.
  const std::string appDir = testutil::MakeTempSubdir("Program Files\\Quillmere");
  const std::string exe = winpath::Join(appDir, "Quillmere.exe");
  ASSERT_TRUE(::CopyFileW(core::Widen(winpath::Join(testutil::ProgramDir(), "app_tests.exe")).c_str(),
                          core::Widen(exe).c_str(), FALSE));
  process::Command cmd{exe, {"--test-install-app-update", server.URL() + fakes::UpdateServer::kManifestPath}};
  // Bounds the run at three minutes, so a program that never quits fails the test instead of
  // hanging it.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::minutes(3));
  auto out = testutil::RunProgram(cmd, ctx);
  cancel();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->exitCode, 0u) << out->stderrBytes;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object. The assertion then fails and shows what the program printed.
  const json record = json::parse(out->stdoutBytes, nullptr, false);
  ASSERT_TRUE(record.is_object()) << out->stdoutBytes;
  EXPECT_EQ(record.value("restarting", false), true) << out->stdoutBytes;
  EXPECT_EQ(record.value("latestVersion", ""), "v1.1.0");

  // The updater carried inside the program is the one the build made.
  const std::string installRoot = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(installRoot, "QuillmereUpdater.exe")),
            testutil::ReadTextFile(testutil::HelperProgram("QuillmereUpdater")));
  // The new version runs (in the updater's folder) once it has replaced the program.
  std::string started;
  // The program has already exited here and the updater works on by itself, so there is no process
  // to wait for. The file is looked for every 100 ms, for up to about 120 seconds.
  for (int i = 0; i < 1200 && started.empty(); ++i) {
    started = testutil::ReadTextFile(winpath::Join(appDir, "started.txt"));
    if (started.empty()) ::Sleep(100);
  }
  EXPECT_EQ(started, installRoot);
  // Checked after started.txt has appeared, so the replacement is finished: the file under the old
  // name must now hold exactly the published bytes.
  EXPECT_EQ(testutil::ReadTextFile(exe), newVersion);
}

}  // namespace
