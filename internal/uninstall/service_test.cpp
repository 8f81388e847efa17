/*
 * Runs the uninstall service against real folders, real child processes and, in one test, the real
 * registry. It checks which items Preview offers, which choices Start refuses, and what a
 * successful start leaves in its stage folder. Each test builds a Machine, adjusts its members and
 * then calls the service, whose callbacks read those members at call time, so a change takes
 * effect without building the service again. Results are read back from the returned State, the
 * captured log and the stage folders found under the temporary folder.
 */
#include "internal/uninstall/service.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/extensions.h"
#include "tests/support/testutil.h"

namespace {

using Ids = std::vector<std::string>;

// Keeps the order of the items, so comparing two of these lists checks the page's order as well as
// which items are there.
Ids IdsOf(const uninstall::State& s) {
  Ids out;
  for (const auto& item : s.items) out.push_back(item.id);
  return out;
}

// A service over the test's own install root and temporary folder; `exe` is what the program
// reports as its executable. Machines of one test need folders of their own names: a helper that
// an earlier one started may still run from its stage.
struct Machine {
  std::string root, temp, exe;
  // One entry per log call, in call order. There is no lock, so a test with two threads has to
  // keep their log calls apart in time.
  Ids log;
  bool vscodeRunning = false;
  winregistry::UninstallInfo vscodeEntry;
  // Its callbacks capture this Machine's address, so a Machine has to stay where it was built for
  // as long as the service is used.
  uninstall::Service svc;
  testutil::EnvScope env;

  explicit Machine(const std::string& tempName = "Temp") {
    root = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");
    temp = testutil::MakeTempSubdir(tempName);
    // Windows looks at TMP before TEMP when it picks the temporary folder. Setting both puts the
    // stages where Stages() searches, whichever of the two is read.
    env.Set("TMP", temp);
    env.Set("TEMP", temp);
    // Start copies this program into the stage and runs the copy, so qm_child plays the helper: it
    // records its folder and arguments in helper.args, and the wait for readiness ends well.
    exe = testutil::HelperProgram("qm_child");
    svc = uninstall::NewService([this] { return root; }, [this]() -> core::Result<std::string> { return exe; },
                                [this](std::string_view line) { log.emplace_back(line); });
    svc.isRunning = [this](std::string_view image) { return vscodeRunning && core::EqualFold(image, "Code.exe"); };
    // An elevated vendor gets an empty entry, so its item is not offered on this machine. Any
    // other vendor gets vscodeEntry, which is empty too until a test fills it.
    svc.findVendor = [this](const uninstall::VendorProduct& v) {
      return v.elevated ? winregistry::UninstallInfo{} : vscodeEntry;
    };
  }
  // Full paths of the stage folders, told from other content of the temporary folder by their name
  // prefix. A folder that cannot be read gives an empty list.
  Ids Stages() const {
    Ids out;
    if (auto entries = core::ReadDir(temp))
      for (const auto& e : *entries)
        if (core::HasPrefix(e.name, "Quillmere-Uninstall-")) out.push_back(winpath::Join(temp, e.name));
    return out;
  }
};

// Installed-program entries of the test, removed when it ends. These names are the vendors' own,
// so all registry cases of this package live in this one test.
struct VendorKeys {
  std::vector<std::pair<HKEY, std::wstring>> made;
  // Keys under HKEY_LOCAL_MACHINE need administrator rights. ASSERT_EQ leaves only this method
  // when it fails, so the calling test runs on without the entry, and nothing is noted for
  // removal.
  void Add(HKEY root, const std::string& sub, const std::string& name, const std::string& command) {
    const std::wstring path =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + core::Widen(sub);
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    for (const auto& [n, v] : {std::pair{L"DisplayName", name}, std::pair{L"UninstallString", command}}) {
      // A REG_SZ value is stored with its terminating null and its size is given in bytes: a name
      // of 10 characters takes (10 + 1) * 2 = 22 bytes.
      const std::wstring w = core::Widen(v);
      ::RegSetValueExW(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(k);
    made.emplace_back(root, path);
  }
  ~VendorKeys() {
    // RegDeleteKeyW removes a key with its values but refuses one that has subkeys; Add creates
    // none.
    for (const auto& [root, path] : made) ::RegDeleteKeyW(root, path.c_str());
  }
};

// Each case prepares a fresh Machine and lists the exact ids Preview must give. The profile, the
// file association and the credentials are offered in every case; the application depends on the
// executable's path, and the rest on what exists on disk.
TEST(UninstallPreview, OffersWhatIsThere) {
  const std::string ext = vscode::ExtensionsDirectory(core::Getenv("USERPROFILE"));
  struct Case {
    const char* what;
    std::function<void(Machine&)> setup;
    Ids ids;
  } cases[] = {
      {"a bare machine", [](Machine& m) { (void)ownedtree::RemoveAll(m.root); },
       {"application", "vscode-profile", "file-association", "credentials"}},
      {"installed",
       [&](Machine& m) {
         // These folders lie inside the install root, so the root exists as well and local-data is
         // offered along with toolchain and tarvox.
         for (const char* d : {"Toolchain", "Tarvox"}) (void)core::MakeDirs(winpath::Join(m.root, d));
         (void)core::MakeDirs(winpath::Join(ext, "mcu-debug.rtos-views-0.0.7"));
         (void)core::MakeDirs(winpath::Join(ext, "ms-vscode.cpptools-extension-pack-1.3.0"));  // another extension
         // The vendor's command counts only if it names an existing program. The content does not
         // matter here, as Preview looks the file up without running it.
         testutil::WriteTextFile(winpath::Join(m.temp, "VS Code", "unins000.exe"), "MZ");
         // The quotes are needed because the path has a space: without them the command would
         // split after "VS" and name no existing file.
         m.vscodeEntry = {"Microsoft Visual Studio Code (User)",
                          "\"" + winpath::Join(m.temp, "VS Code", "unins000.exe") + "\"", ""};
       },
       {"application", "local-data", "toolchain", "tarvox", "vscode-profile", "file-association", "credentials",
        "vscode-mcu-debug", "vscode-app"}},
      {"a file where the chip tool folder would be",
       [](Machine& m) { testutil::WriteTextFile(winpath::Join(m.root, "Tarvox"), "x"); },
       {"application", "local-data", "tarvox", "vscode-profile", "file-association", "credentials"}},
      {"run from the store's folder",
       [](Machine& m) { m.exe = "C:\\Program Files\\WINDOWSAPPS\\Quillmere_1.0\\Quillmere.exe"; },
       {"vscode-profile", "file-association", "credentials"}},
      {"no executable path", [](Machine& m) { m.exe = "  "; }, {"vscode-profile", "file-association", "credentials"}},
      {"a VS Code entry whose uninstaller is gone",
       [](Machine& m) { m.vscodeEntry = {"Microsoft Visual Studio Code", "C:\\gone\\unins000.exe", ""}; },
       {"application", "vscode-profile", "file-association", "credentials"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The install root and the extensions folder come from the environment and are the same for
    // each case, so both are emptied before setup; otherwise one case's folders would add items to
    // the next.
    Machine m;
    (void)ownedtree::RemoveAll(m.root);
    (void)ownedtree::RemoveAll(ext);
    c.setup(m);
    const uninstall::State s = m.svc.Preview();
    EXPECT_EQ(IdsOf(s), c.ids);
    EXPECT_FALSE(s.started);
    for (const auto& item : s.items) {
      EXPECT_TRUE(item.available);
      // Built per case because the texts hold this machine's own paths. An item that is not in the
      // map passes without a check of its description.
      const std::map<std::string, std::string> described = {
          {"application", m.exe},
          {"local-data", m.root + "（设置、缓存、日志和下载文件）"},
          {"toolchain", m.root + "\\Toolchain（Arm GCC、Make、OpenOCD）"}};
      if (auto it = described.find(item.id); it != described.end()) {
        EXPECT_EQ(item.description, it->second);
      }
    }
  }
}

TEST(UninstallPreview, VendorEntriesFromTheRegistry) {
  Machine m;
  m.svc = uninstall::NewService([&] { return m.root; }, [&]() -> core::Result<std::string> { return m.exe; }, nullptr);
  const std::string dir = testutil::MakeTempSubdir("vendors");
  const std::string unins = winpath::Join(dir, "unins000.exe"), insiders = winpath::Join(dir, "unins001.exe"),
                    jlink = winpath::Join(dir, "JLink", "Uninstall.exe");
  for (const auto& f : {unins, insiders, jlink}) testutil::WriteTextFile(f, "MZ");
  // Gives whether vscode-app and jlink-app are offered, in that order. It runs Preview anew on
  // each call, so keys added in between are seen.
  const auto offered = [&] {
    const Ids ids = IdsOf(m.svc.Preview());
    return std::make_pair(std::find(ids.begin(), ids.end(), "vscode-app") != ids.end(),
                          std::find(ids.begin(), ids.end(), "jlink-app") != ids.end());
  };
  VendorKeys keys;
  // The commands of these three entries all name existing files, so a missing program cannot be
  // the reason that they are passed over.
  keys.Add(HKEY_CURRENT_USER, "{Insiders}_is1", "Microsoft Visual Studio Code - Insiders (User)", "\"" + insiders + "\"");
  keys.Add(HKEY_CURRENT_USER, "SEGGER J-Link", "SEGGER J-Link V7.94e", "\"" + jlink + "\"");
  keys.Add(HKEY_LOCAL_MACHINE, "J-Link RTT Viewer", "J-Link RTT Viewer", "\"" + jlink + "\"");
  EXPECT_EQ(offered(), std::make_pair(false, false)) << "an Insiders build, a per-user J-Link, another J-Link tool";

  keys.Add(HKEY_CURRENT_USER, "{Stable}_is1", "Microsoft Visual Studio Code (User)", "\"" + unins + "\"");
  // Display name and command are the same as in the per-user entry that was passed over above;
  // what differs is the key, which now lies under HKEY_LOCAL_MACHINE.
  keys.Add(HKEY_LOCAL_MACHINE, "J-Link V7.94e", "SEGGER J-Link V7.94e", "\"" + jlink + "\"");
  EXPECT_EQ(offered(), std::make_pair(true, true));
  // The Insiders key is still there, so this proves that the lookup picks unins000.exe and not the
  // other build's unins001.exe.
  EXPECT_EQ(m.svc.findVendor(uninstall::VSCodeVendor()).uninstallString, "\"" + unins + "\"");
}

// Blank ids count as no choice, and ids are compared with case, so "Toolchain" is unknown although
// "toolchain" is an item. The last case shows that availability is judged before the check for a
// running VS Code: it gets the "not available" answer while VS Code runs.
TEST(UninstallStart, RefusesBeforeStaging) {
  struct Case {
    Ids ids;
    bool vscodeRunning;
    std::string error;
  } cases[] = {
      {{}, false, "请至少选择一项卸载内容。"},
      {{"", "  "}, false, "请至少选择一项卸载内容。"},
      {{"tarvox", "Toolchain"}, false, "无效的卸载项目：Toolchain"},
      {{"credentials", "jlink-app"}, false, "当前不可卸载：jlink-app"},
      {{"vscode-app", "vscode-profile"}, true, "请先关闭全部 VS Code 窗口，再确认卸载。"},
      {{"vscode-claude-code"}, true, "当前不可卸载：vscode-claude-code"},  // not installed: offered never
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.ids, ","));
    Machine m;
    testutil::WriteTextFile(winpath::Join(m.temp, "unins000.exe"), "MZ");
    // Makes vscode-app available in every case, so that the fifth one gets past the availability
    // check and is refused only because VS Code is running.
    m.vscodeEntry = {"Microsoft Visual Studio Code", "\"" + winpath::Join(m.temp, "unins000.exe") + "\"", ""};
    m.vscodeRunning = c.vscodeRunning;
    const uninstall::State s = m.svc.Start(c.ids);
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(IdsOf(s), IdsOf(m.svc.Preview())) << "every answer carries the items";
    EXPECT_EQ(m.Stages(), Ids{});
    // Exactly one line is logged per refusal, and it carries the same text as the returned error.
    EXPECT_EQ(m.log, Ids{"[Uninstall] staging failed: " + c.error});
  }
}

TEST(UninstallStart, StagesTheHelperWithItsPlan) {
  Machine m;
  (void)core::MakeDirs(winpath::Join(m.root, "Toolchain"));
  testutil::WriteTextFile(winpath::Join(m.temp, "unins000.exe"), "MZ");
  m.vscodeEntry = {"Microsoft Visual Studio Code", "\"" + winpath::Join(m.temp, "unins000.exe") + "\"", ""};
  m.vscodeRunning = true;  // its own uninstaller copes with a running VS Code
  // Ids are trimmed, then blanks and repeats are dropped with the first order kept: these four
  // entries become "toolchain" and "vscode-app", as the log line and the plan show.
  const uninstall::State s = m.svc.Start({" toolchain", "", "toolchain", "vscode-app"});
  ASSERT_EQ(s.error, "");
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.message, "卸载程序已启动，Quillmere 将关闭。J-Link 如被选择，随后会请求管理员授权。");
  EXPECT_EQ(IdsOf(s), IdsOf(m.svc.Preview()));
  EXPECT_EQ(m.log, (Ids{"[Uninstall] staged selected items: toolchain,vscode-app", "[Uninstall] helper is ready"}));

  const Ids stages = m.Stages();
  ASSERT_EQ(stages.size(), 1u);
  const std::string stage = stages[0];
  EXPECT_EQ(winpath::Dir(stage), m.temp);
  const std::string plan = winpath::Join(stage, "plan.json");
  // An ordered object keeps its keys in insertion order. The plan is compared as text below, so
  // the order of these assignments and the compact form of dump() are part of the check.
  nlohmann::ordered_json want = nlohmann::ordered_json::object();
  want["schema"] = 1;
  want["parentPid"] = ::GetCurrentProcessId();
  want["originalExecutable"] = m.exe;
  want["installRoot"] = m.root;
  want["itemIds"] = Ids{"toolchain", "vscode-app"};
  want["stageDir"] = stage;
  EXPECT_EQ(testutil::ReadTextFile(plan), want.dump());
  // The copy in the stage is named Quillmere.exe whatever the running program's file is called;
  // here the source is qm_child.
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(stage, "Quillmere.exe")), testutil::ReadTextFile(m.exe));
  // The helper ran in the stage with the switch and the plan's full path.
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(stage, "helper.args")), stage + "\n--uninstall-run\n" + plan + "\n");
}

TEST(UninstallStart, AHelperThatNeverAnswersIsToldToStandDown) {
  Machine m;
  m.exe = testutil::HelperProgram("qm_started_gui");  // starts, but never writes the ready file
  // Replaces the default of 12 seconds, so the timeout that this test provokes comes quickly.
  m.svc.readyLimit = std::chrono::milliseconds(400);
  const uninstall::State s = m.svc.Start({"credentials"});
  EXPECT_EQ(s.error, "卸载辅助程序未能启动，请稍后重试。");
  EXPECT_FALSE(s.started);
  EXPECT_EQ(IdsOf(s), IdsOf(m.svc.Preview()));
  const Ids stages = m.Stages();
  ASSERT_EQ(stages.size(), 1u) << "the stage stays for a helper that starts late";
  for (const char* f : {"Quillmere.exe", "plan.json"}) EXPECT_TRUE(core::Stat(winpath::Join(stages[0], f))) << f;
  // The program and the plan are still in the stage, so this file is what tells a helper that
  // comes up after the limit to do nothing.
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(stages[0], "helper.cancel")), "cancel");
  EXPECT_EQ(m.log.back(), "[Uninstall] staging failed: 卸载辅助程序未能启动，请稍后重试。");

  // A program that cannot be copied: the stage goes again.
  Machine gone("Temp-copy");
  // The folder "missing" is never created, so the copy into the stage fails after the stage was
  // made.
  gone.exe = winpath::Join(gone.temp, "missing", "Quillmere.exe");
  const uninstall::State g = gone.svc.Start({"credentials"});
  EXPECT_TRUE(core::HasPrefix(g.error, "准备卸载程序失败：")) << g.error;
  EXPECT_EQ(gone.Stages(), Ids{});

  Machine lost("Temp-exe");
  lost.svc.executable = []() -> core::Result<std::string> { return core::Fail(core::NewError("no module")); };
  EXPECT_EQ(lost.svc.Start({"credentials"}).error, "无法定位 Quillmere 程序：no module");
}

// A second start, sent while the first is staging or after it has started its helper, is refused
// at once and stages nothing: two helpers would each remove what they were told.
TEST(UninstallStart, OneStartAtATimeAndNoneAfterAHelperStarted) {
  Machine m;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> checks{0};
  // The first start waits at its check for VS Code (it names a VS Code item) until the test lets it go.
  m.svc.isRunning = [&](std::string_view) {
    // Only the first check blocks. Later checks, from whichever start, return at once, so the test
    // cannot lock itself up. The 60 second limit turns a lost release into a failure instead of a
    // hang.
    if (checks++ == 0) {
      entered.set_value();
      if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "never released";
    }
    return false;
  };
  uninstall::State first;
  std::thread starter([&] { first = m.svc.Start({"vscode-profile", "credentials"}); });
  // Called once by the test and again by the scope guard. The joinable check makes the second call
  // do nothing; a second set_value would throw.
  const auto finishFirst = [&] {
    if (!starter.joinable()) return;
    release.set_value();
    starter.join();
  };
  // If an assertion leaves the test early, this still releases and joins the thread. Destroying a
  // thread that is still joinable would end the whole process.
  core::ScopeExit finishOnExit{finishFirst};
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  const std::string refused = "卸载已在进行中，请勿重复启动。";
  const uninstall::State during = m.svc.Start({"credentials"});
  EXPECT_EQ(during.error, refused);
  EXPECT_FALSE(during.started);
  EXPECT_EQ(IdsOf(during), IdsOf(m.svc.Preview())) << "the refusal carries the items too";
  EXPECT_EQ(m.Stages(), Ids{}) << "nothing staged beside the first start";

  finishFirst();
  // The other thread writes `first`, so it may be read only now, after the join.
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.started);
  const uninstall::State after = m.svc.Start({"credentials"});
  EXPECT_EQ(after.error, refused);
  EXPECT_EQ(m.Stages().size(), 1u) << "one helper only";
  // The order proves the overlap: the second start's refusal is logged before the first start,
  // held at its check, has staged anything.
  EXPECT_EQ(m.log, (Ids{"[Uninstall] staging failed: " + refused, "[Uninstall] staged selected items: vscode-profile,credentials",
                        "[Uninstall] helper is ready", "[Uninstall] staging failed: " + refused}));
}

// A refused start leaves the way open for another try.
TEST(UninstallStart, ARefusalDoesNotHoldTheNextStart) {
  Machine m;
  EXPECT_EQ(m.svc.Start({"Toolchain"}).error, "无效的卸载项目：Toolchain");
  // Uses the same service and so the same gate: had the refused start left it marked as starting,
  // this one would be refused as well.
  const uninstall::State s = m.svc.Start({"credentials"});
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.started);
}

// The folder name must be a whole path element: "WindowsAppsOld" begins with it, but no backslash
// follows directly, so it does not match.
TEST(UninstallStart, PackageManagedPaths) {
  for (const char* p : {"C:\\Program Files\\WindowsApps\\Q\\Quillmere.exe", "c:\\x\\windowsapps\\q.exe"})
    EXPECT_TRUE(uninstall::isPackageManagedExecutable(p)) << p;
  for (const char* p : {"C:\\WindowsAppsOld\\q.exe", "C:\\Program Files\\Quillmere\\Quillmere.exe", ""})
    EXPECT_FALSE(uninstall::isPackageManagedExecutable(p)) << p;
}

}  // namespace
