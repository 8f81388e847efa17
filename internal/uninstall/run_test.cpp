// The helper run on real files below the test's own folders, with recording stand-ins for what
// leaves the machine's files (vendor uninstallers, VS Code, the registry, the credential manager,
// message boxes).
#include "internal/uninstall/run.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace {

using Ids = std::vector<std::string>;
using uninstall::Helper;

bool Exists(const std::string& p) { return core::Stat(p).has_value(); }

// A machine with an installed program (in the install root), a stage folder with its plan, and
// every outside operation recorded in `events` in the order it happened.
struct World {
  std::string temp, local, root, stage, exe, vendorDir;
  Ids events;
  winregistry::UninstallInfo vscodeEntry, jlinkEntry;
  std::vector<bool> vscodeRunning;  // answers in turn; false once used up
  std::vector<int> boxAnswers;      // answers in turn; OK (1) once used up
  std::function<core::Status()> onWaitForParent = [] { return core::Status(); };
  std::function<core::Status()> restore = [] { return core::Status(); };
  std::function<core::Status()> vendorResult = [] { return core::Status(); };
  Helper h;

  World() {
    temp = testutil::MakeTempSubdir("tmp");
    local = core::Getenv("LOCALAPPDATA");
    root = winpath::Join(local, "Quillmere");
    stage = winpath::Join(temp, "Quillmere-Uninstall-0a1b2c3d4e5f6071");
    exe = winpath::Join(root, "Quillmere.exe");
    vendorDir = testutil::MakeTempSubdir("Program Files\\Vendors");
    const std::string unins = winpath::Join(vendorDir, "unins000.exe"), jlink = winpath::Join(vendorDir, "Uninstall.exe");
    testutil::WriteTextFile(unins, "MZ");
    testutil::WriteTextFile(jlink, "MZ");
    vscodeEntry = {"Microsoft Visual Studio Code (User)", "\"" + unins + "\"", ""};
    jlinkEntry = {"SEGGER J-Link V7.94e", "\"" + jlink + "\"", "\"" + jlink + "\" /S"};
    for (const char* f : {"Toolchain\\gcc-arm-none-eabi\\bin\\arm-none-eabi-gcc.exe", "Toolchain\\make\\make.exe",
                          "Toolchain\\openocd\\bin\\openocd.exe", "Tarvox\\R90x\\Drom.exe", "config\\ai-account.json",
                          "logs\\quillmere.log", "temp\\x", "downloads\\x", "context\\environment.md",
                          "vscode\\quillmere-vscode.vsix", "webview\\x", "QuillmereUpdater.exe"})
      testutil::WriteTextFile(winpath::Join(root, f), "x");
    // The program, and the copy of it that was staged.
    testutil::WriteTextFile(exe, "MZ program");
    testutil::WriteTextFile(winpath::Join(stage, "Quillmere.exe"), "MZ program");

    const auto record = [this](std::string e) { events.push_back(std::move(e)); };
    h = uninstall::NewHelper();
    h.showProgress = [record](const std::function<core::Status(const uninstall::ProgressFunc&)>& work) {
      return work([record](const std::string& text) { record("p:" + text); });
    };
    h.messageBox = [this, record](const std::string& title, const std::string& text, unsigned flags) {
      record("box " + title + " " + std::to_string(flags) + " " + text);
      if (boxAnswers.empty()) return 1;
      const int a = boxAnswers.front();
      boxAnswers.erase(boxAnswers.begin());
      return a;
    };
    h.vscodeRunning = [this] {
      if (vscodeRunning.empty()) return false;
      const bool r = vscodeRunning.front();
      vscodeRunning.erase(vscodeRunning.begin());
      return r;
    };
    h.verifyParent = [record](uint32_t pid, const std::string& expected) {
      record("verifyParent " + std::to_string(pid) + " " + expected);
      return core::Status();
    };
    h.waitForParent = [this, record](uint32_t pid, std::chrono::milliseconds limit, const std::function<bool()>&) {
      record("waitForParent " + std::to_string(pid) + " " + std::to_string(limit.count()));
      return onWaitForParent();
    };
    h.findVendor = [this](const uninstall::VendorProduct& v) {
      return v.elevated ? jlinkEntry : vscodeEntry;
    };
    h.runElevated = [this, record](const core::Ctx&, const std::string& program, const Ids& args) {
      record("runElevated " + winpath::Base(program) + " " + core::Join(args, " "));
      return vendorResult();
    };
    h.runDetached = [this, record](std::chrono::milliseconds limit, const std::string& program, const Ids& args) {
      record("runDetached " + std::to_string(limit.count()) + " " + winpath::Base(program) + " " + core::Join(args, " "));
      return vendorResult();
    };
    h.removeProfile = [record] {
      record("removeProfile");
      return core::Status();
    };
    h.removeExtensions = [record](const Ids& ids) {
      record("removeExtensions " + core::Join(ids, ","));
      return core::Status();
    };
    h.unregisterFileAssociation = [record] {
      record("unregisterFileAssociation");
      return core::Status();
    };
    h.deleteCredentials = [record] {
      record("deleteCredentials");
      return core::Status();
    };
    h.restoreClaudeCode = [this, record] {
      record("restoreClaudeCode");
      return restore();
    };
    h.removeDesktopShortcut = [this, record] {
      // What is still there when the program's own files start to go.
      record(std::string("removeDesktopShortcut exe=") + (Exists(exe) ? "there" : "gone") +
             " config=" + (Exists(winpath::Join(root, "config")) ? "there" : "gone") +
             " tarvox=" + (Exists(winpath::Join(root, "Tarvox")) ? "there" : "gone"));
      return core::Status();
    };
    h.scheduleStageCleanup = [record](const std::string& dir) { record("scheduleStageCleanup " + dir); };
    h.tempDir = [this] { return temp; };
    h.localAppData = [this] { return local; };
    h.ownImage = [this] { return winpath::Join(stage, "Quillmere.exe"); };  // the helper runs from its stage
    h.deleteAttempts = 2;
    h.deleteRetryDelay = std::chrono::milliseconds(10);
  }

  uninstall::Plan PlanFor(const Ids& ids) const {
    uninstall::Plan p;
    p.parentPid = 4321;
    p.originalExecutable = exe;
    p.installRoot = root;
    p.itemIds = ids;
    p.stageDir = stage;
    return p;
  }
  std::string WritePlan(const uninstall::Plan& p) const {
    const std::string path = winpath::Join(stage, "plan.json");
    testutil::WriteTextFile(path, uninstall::EncodePlan(p));
    return path;
  }
  core::Status Run(const Ids& ids) {
    const std::string plan = WritePlan(PlanFor(ids));
    return uninstall::runPlan(plan, [this](const std::string& t) { events.push_back("p:" + t); }, h);
  }
  // The events after the handshake, the part every run shares.
  Ids ItemEvents() const {
    Ids out;
    bool started = false;
    for (const auto& e : events) {
      if (started) out.push_back(e);
      if (core::HasPrefix(e, "waitForParent")) started = true;
    }
    return out;
  }
};

TEST(UninstallRun, ItemsRunInTheirOrderWithTheProgramAndItsDataLast) {
  World w;
  std::string stage;
  const std::string plan = w.WritePlan(w.PlanFor(uninstall::ItemIDs()));
  auto st = uninstall::runPlan(plan, [&](const std::string& t) { w.events.push_back("p:" + t); }, w.h, &stage);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(stage, w.stage);
  const Ids want = {
      "p:正在读取卸载计划…",
      "verifyParent 4321 " + w.exe,
      "p:正在等待 Quillmere 主程序关闭…",
      "waitForParent 4321 90000",
      "p:正在确认 VS Code 已关闭…",
      "p:正在恢复 Claude Code 原有配置…",
      "restoreClaudeCode",
      "p:正在运行 VS Code 原厂卸载程序…",
      "runDetached 1200000 unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART",
      "p:正在运行 J-Link 原厂卸载程序…",
      "runElevated Uninstall.exe /S",
      "p:正在清理 Arm GCC、Make 和 OpenOCD…",
      "p:正在清理 Tarvox 本地组件…",
      "p:正在移除 Quillmere VS Code Profile…",
      "removeProfile",
      "p:正在移除 Quillmere VS Code 插件…",
      "removeExtensions quillmere.quillmere-vscode",
      "p:正在取消工程文件关联…",
      "unregisterFileAssociation",
      "p:正在删除 Calverion 登录凭据…",
      "deleteCredentials",
      "p:正在移除 C/C++ 插件…",
      "removeExtensions ms-vscode.cpptools",
      "p:正在移除 MCU 调试插件组…",
      "removeExtensions mcu-debug.debug-tracker-vscode,mcu-debug.memory-view,mcu-debug.rtos-views,"
      "mcu-debug.peripheral-viewer,marus25.cortex-debug",
      "p:正在移除 Claude Code VS Code 插件…",
      "removeExtensions anthropic.claude-code",
      "p:正在移除 Quillmere 主程序…",
      "removeDesktopShortcut exe=there config=there tarvox=gone",
      "p:正在清理 Quillmere 本地数据…",
      "p:卸载完成。",
  };
  EXPECT_EQ(w.events, want);
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(w.stage, "helper.ready")), "ready");
  EXPECT_FALSE(Exists(w.root)) << "the install root goes last, once nothing is left in it";
  EXPECT_TRUE(Exists(winpath::Join(w.stage, "plan.json"))) << "the stage is removed later, from outside";
}

TEST(UninstallRun, WhatIsNotTheProgramsStays) {
  World w;
  testutil::WriteTextFile(winpath::Join(w.root, "Toolchain", "SEGGER", "mine.txt"), "mine");
  ASSERT_TRUE(w.Run({"toolchain", "local-data"}));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(w.root, "Toolchain", "SEGGER", "mine.txt")), "mine");
  for (const char* gone : {"Toolchain\\make", "Toolchain\\openocd", "Toolchain\\gcc-arm-none-eabi", "config", "webview"})
    EXPECT_FALSE(Exists(winpath::Join(w.root, gone))) << gone;
  for (const char* kept : {"Tarvox\\R90x\\Drom.exe", "Quillmere.exe", "QuillmereUpdater.exe"})
    EXPECT_TRUE(Exists(winpath::Join(w.root, kept))) << kept;

  // Nothing chosen: only an empty install root goes, and the run succeeds.
  World empty;
  ASSERT_TRUE(ownedtree::RemoveAll(empty.root));
  ASSERT_TRUE(core::MakeDirs(empty.root));
  std::string stage;
  ASSERT_TRUE(uninstall::runPlan(empty.WritePlan(empty.PlanFor({})), [](const std::string&) {}, empty.h, &stage));
  EXPECT_FALSE(Exists(empty.root));
  EXPECT_EQ(stage, empty.stage);
}

TEST(UninstallRun, PlanChecks) {
  World w;
  const std::string other = testutil::MakeTempSubdir("elsewhere");
  const std::string otherApp = winpath::Join(w.temp, "OtherApp");
  const std::string nested = winpath::Join(otherApp, "Quillmere-Uninstall-0a1b2c3d4e5f6071");
  const std::string report = winpath::Join(core::Getenv("USERPROFILE"), "Documents", "report.docx");
  testutil::WriteTextFile(report, "the user's report");
  const std::string notTheProgram =
      "拒绝卸载：" + report + " 不是 Quillmere 主程序（与卸载程序暂存的副本不一致），未删除任何内容";
  // A folder with the stage's name that leads to the user's own folder, the plan placed through it.
  const std::string myStuff = winpath::Join(core::Getenv("USERPROFILE"), "MyStuff");
  testutil::WriteTextFile(winpath::Join(myStuff, "photos", "a.jpg"), "a photo");
  const std::string linkedStage = winpath::Join(w.temp, "Quillmere-Uninstall-1111222233334444");
  ASSERT_TRUE(testutil::MakeDirectoryLink(linkedStage, myStuff));
  testutil::WriteTextFile(winpath::Join(linkedStage, "Quillmere.exe"), "MZ program");
  // Another copy of the helper, not in the plan's stage.
  const std::string elsewhere = winpath::Join(other, "Quillmere.exe");
  testutil::WriteTextFile(elsewhere, "MZ program");
  struct Case {
    const char* what;
    std::function<void(uninstall::Plan&, std::string& planPath)> change;
    std::string error;  // "" when accepted
  } cases[] = {
      {"as staged", [](uninstall::Plan&, std::string&) {}, ""},
      {"install root in other letter case",
       [&](uninstall::Plan& p, std::string&) { p.installRoot = core::ToUpperASCII(w.root) + "\\"; }, ""},
      {"schema", [](uninstall::Plan& p, std::string&) { p.schema = 2; }, "invalid uninstall plan"},
      {"no parent", [](uninstall::Plan& p, std::string&) { p.parentPid = 0; }, "invalid uninstall plan"},
      {"the largest process id", [](uninstall::Plan& p, std::string&) { p.parentPid = 4294967295; }, ""},
      {"a process id above 32 bits", [](uninstall::Plan& p, std::string&) { p.parentPid = 4294967297; },
       "invalid uninstall plan"},
      {"no executable", [](uninstall::Plan& p, std::string&) { p.originalExecutable = " "; }, "invalid uninstall plan"},
      {"no stage", [](uninstall::Plan& p, std::string&) { p.stageDir = ""; }, "invalid uninstall plan"},
      {"unknown id", [](uninstall::Plan& p, std::string&) { p.itemIds = {" tarvox", "Toolchain"}; },
       "无效的卸载项目：Toolchain"},
      {"plan outside its stage",
       [&](uninstall::Plan&, std::string& path) { path = winpath::Join(w.temp, "plan.json"); },
       "refusing an uninstall plan outside the temporary directory"},
      {"stage outside the temporary folder", [&](uninstall::Plan& p, std::string&) { p.stageDir = other; },
       "refusing an uninstall plan outside the temporary directory"},
      {"the temporary folder itself as the stage", [&](uninstall::Plan& p, std::string&) { p.stageDir = w.temp; },
       "refusing an uninstall plan outside the temporary directory"},
      {"another program's folder in the temporary folder",
       [&](uninstall::Plan& p, std::string& path) {
         p.stageDir = otherApp;
         path = winpath::Join(otherApp, "plan.json");
       },
       "refusing an uninstall plan outside the temporary directory"},
      {"our name, but not directly in the temporary folder",
       [&](uninstall::Plan& p, std::string& path) {
         p.stageDir = nested;
         path = winpath::Join(nested, "plan.json");
       },
       "refusing an uninstall plan outside the temporary directory"},
      {"the program as staged", [](uninstall::Plan& p, std::string&) { p.itemIds = {"application"}; }, ""},
      {"a user's file as the program",
       [&](uninstall::Plan& p, std::string&) {
         p.itemIds = {"tarvox", "application"};
         p.originalExecutable = report;
       },
       notTheProgram},
      {"a program that has moved away",
       [&](uninstall::Plan& p, std::string&) {
         p.itemIds = {"application"};
         p.originalExecutable = winpath::Join(w.root, "moved", "Quillmere.exe");
       },
       "拒绝卸载：" + winpath::Join(w.root, "moved", "Quillmere.exe") +
           " 不是 Quillmere 主程序（与卸载程序暂存的副本不一致），未删除任何内容"},
      {"a stage of our name that is a link to the user's folder",
       [&](uninstall::Plan& p, std::string& path) {
         p.stageDir = linkedStage;
         path = winpath::Join(linkedStage, "plan.json");
       },
       "refusing an uninstall plan outside the temporary directory: " + linkedStage + " is a link to another folder"},
      {"the stage holds a copy of the user's file, and the helper runs from elsewhere",
       [&](uninstall::Plan& p, std::string&) {
         p.itemIds = {"application"};
         p.originalExecutable = report;
         testutil::WriteTextFile(winpath::Join(w.stage, "Quillmere.exe"), "the user's report");
         w.h.ownImage = [elsewhere] { return elsewhere; };
       },
       "拒绝卸载：卸载程序没有从暂存目录中的 " + winpath::Join(w.stage, "Quillmere.exe") + " 运行（而是 " + elsewhere +
           "），未删除任何内容"},
      {"a user's file named, but the program not chosen",
       [&](uninstall::Plan& p, std::string&) { p.originalExecutable = report; }, ""},
      {"another install root", [&](uninstall::Plan& p, std::string&) { p.installRoot = winpath::Join(w.local, "Other"); },
       "invalid Quillmere data path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uninstall::Plan p = w.PlanFor({"tarvox"});
    std::string path = winpath::Join(w.stage, "plan.json");
    testutil::WriteTextFile(winpath::Join(w.stage, "Quillmere.exe"), "MZ program");
    w.h.ownImage = [&w] { return winpath::Join(w.stage, "Quillmere.exe"); };
    c.change(p, path);
    const auto st = uninstall::validatePlan(path, p, w.h);
    EXPECT_EQ(st ? "" : st.error().text, c.error);
  }
  testutil::WriteTextFile(winpath::Join(w.stage, "Quillmere.exe"), "MZ program");
  w.h.ownImage = [&w] { return winpath::Join(w.stage, "Quillmere.exe"); };
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(myStuff, "photos", "a.jpg")), "a photo");
  testutil::RemoveDirectoryLink(linkedStage);
  // The run with a plan that names the user's file as the program removes nothing at all.
  uninstall::Plan hostile = w.PlanFor({"tarvox", "application"});
  hostile.originalExecutable = report;
  auto refused = uninstall::runPlan(w.WritePlan(hostile), [](const std::string&) {}, w.h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, notTheProgram);
  EXPECT_EQ(testutil::ReadTextFile(report), "the user's report");
  for (const char* kept : {"QuillmereUpdater.exe", "Tarvox\\R90x\\Drom.exe", "Quillmere.exe"})
    EXPECT_TRUE(Exists(winpath::Join(w.root, kept))) << kept;

  // A file that is no plan is refused as it is read, before anything else.
  testutil::WriteTextFile(winpath::Join(w.stage, "plan.json"), "{\"schema\":\"1\"}");
  auto st = uninstall::runPlan(winpath::Join(w.stage, "plan.json"), [](const std::string&) {}, w.h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::HasPrefix(st.error().text, "read uninstall plan: ")) << st.error().text;
  EXPECT_TRUE(Exists(winpath::Join(w.root, "Tarvox")));
}

TEST(UninstallRun, ACancelEndsTheRunWithNothingRemoved) {
  enum When { Before, AfterTheWait, DuringTheWait };
  struct Case {
    const char* what;
    When when;  // before the helper looks; once the program has ended; while the program still runs
    bool ready; // the helper has said it is ready
  } cases[] = {{"before the handshake", Before, false},
               {"after the handshake", AfterTheWait, true},
               {"while the program is still running", DuringTheWait, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    const std::string cancel = winpath::Join(w.stage, "helper.cancel");
    if (c.when == Before) testutil::WriteTextFile(cancel, "cancel");
    w.onWaitForParent = [&] {
      testutil::WriteTextFile(cancel, "cancel");  // the program gave up waiting, then was closed
      return core::Status();
    };
    uninstall::Plan plan = w.PlanFor(uninstall::ItemIDs());
    std::optional<process::Child> program;
    if (c.when == DuringTheWait) {
      // The program gave up just as the helper said it was ready, and stays open: the helper's wait
      // for it ends at the cancel, long before its limit.
      auto started = testutil::StartProgram(process::Command{testutil::HelperProgram("qm_child"), {"sleep", "60000"}});
      ASSERT_TRUE(started) << started.error().text;
      program = std::move(*started);
      plan.parentPid = program->Pid();
      w.h.waitForParent = uninstall::waitForProcess;
      w.h.parentLimit = std::chrono::seconds(20);
      w.h.verifyParent = [&](uint32_t, const std::string&) {
        testutil::WriteTextFile(cancel, "cancel");
        return core::Status();
      };
    }
    auto st = uninstall::runPlan(w.WritePlan(plan), [](const std::string&) {}, w.h);
    if (program) program->Kill();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "卸载启动已取消");
    EXPECT_EQ(Exists(winpath::Join(w.stage, "helper.ready")), c.ready);
    EXPECT_EQ(w.ItemEvents(), Ids{}) << "nothing runs once the cancel is seen";
    EXPECT_TRUE(Exists(winpath::Join(w.root, "Tarvox", "R90x", "Drom.exe")));
  }
}

TEST(UninstallRun, VSCodeMustBeClosedForItsItemsOnly) {
  struct Case {
    const char* what;
    Ids ids;
    std::vector<bool> running;
    std::vector<int> answers;
    std::string error;
    int boxes;
  } cases[] = {
      {"closed after two retries", {"vscode-profile"}, {true, true, false}, {4, 4}, "", 2},
      {"cancelled", {"vscode-cpptools", "tarvox"}, {true}, {2}, "已取消卸载：请关闭 VS Code 后重新执行卸载", 1},
      {"only the vendors", {"vscode-app", "jlink-app"}, {true, true, true}, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.vscodeRunning = c.running;
    w.boxAnswers = c.answers;
    auto st = w.Run(c.ids);
    EXPECT_EQ(st ? "" : st.error().text, c.error);
    int boxes = 0;
    for (const auto& e : w.events) {
      if (!core::HasPrefix(e, "box ")) continue;
      ++boxes;
      EXPECT_TRUE(core::HasPrefix(e, "box 请关闭 VS Code 65589 VS Code 正在使用需要卸载的扩展或 Profile。")) << e;
    }
    EXPECT_EQ(boxes, c.boxes);
    if (!c.error.empty()) {
      EXPECT_TRUE(Exists(winpath::Join(w.root, "Tarvox"))) << "cancelled before any removal";
    }
  }
}

TEST(UninstallRun, VendorUninstallers) {
  struct Case {
    const char* what;
    std::function<void(World&)> setup;
    std::string error;
    Ids calls;  // the vendor runs
  } cases[] = {
      {"both", [](World&) {}, "",
       {"runDetached 1200000 unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART", "runElevated Uninstall.exe /S"}},
      {"J-Link gone meanwhile", [](World& w) { w.jlinkEntry = {}; }, "",
       {"runDetached 1200000 unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"}},
      {"its uninstaller gone", [](World& w) { w.vscodeEntry.uninstallString = "\"C:\\gone\\unins000.exe\""; }, "",
       {"runElevated Uninstall.exe /S"}},
      {"a failing uninstaller stops the run",
       [](World& w) { w.vendorResult = [] { return core::Status(core::Fail(core::NewError("原厂卸载程序失败：exit status 5"))); }; },
       "原厂卸载程序失败：exit status 5",
       {"runDetached 1200000 unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.setup(w);
    auto st = w.Run({"jlink-app", "tarvox", "vscode-app"});
    EXPECT_EQ(st ? "" : st.error().text, c.error);
    Ids calls;
    for (const auto& e : w.events)
      if (core::HasPrefix(e, "run")) calls.push_back(e);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Exists(winpath::Join(w.root, "Tarvox")), !c.error.empty());
  }
}

TEST(UninstallRun, ClaudeCodeGetsItsSettingsBackBeforeTheSignInOrDataGo) {
  World w;
  ASSERT_TRUE(w.Run({"credentials"}));
  EXPECT_EQ(w.ItemEvents(), (Ids{"p:正在恢复 Claude Code 原有配置…", "restoreClaudeCode", "p:正在删除 Calverion 登录凭据…",
                                 "deleteCredentials", "p:卸载完成。"}));

  World failing;
  failing.restore = [] { return core::Status(core::Fail(core::NewError("settings.json 格式无效"))); };
  auto st = failing.Run({"tarvox", "local-data"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "恢复 Claude Code 原有配置失败：settings.json 格式无效");
  EXPECT_TRUE(Exists(winpath::Join(failing.root, "Tarvox")));
  EXPECT_TRUE(Exists(winpath::Join(failing.root, "config", "ai-account.json"))) << "the switch's record stays";

  World other;
  ASSERT_TRUE(other.Run({"tarvox", "file-association"}));
  for (const auto& e : other.events) EXPECT_NE(e, "restoreClaudeCode") << "nothing of the switch is touched";
}

TEST(UninstallRun, ALockedFileStopsTheRunAndTheStageStays) {
  World w;
  const std::string locked = winpath::Join(w.root, "Tarvox", "R90x", "Drom.exe");
  HANDLE h = ::CreateFileW(core::Widen(locked).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto out = uninstall::HandleRunWith({"--uninstall-run", w.WritePlan(w.PlanFor(uninstall::ItemIDs()))}, w.h);
  ::CloseHandle(h);
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.exitCode, 1);
  ASSERT_FALSE(w.events.empty());
  EXPECT_TRUE(core::HasPrefix(w.events.back(), "box 卸载未完成 65552 Quillmere 卸载失败：\n")) << w.events.back();
  // The box says which item stopped and where, what was done before it, what of the choice is left
  // and what to do.
  for (const std::string& part :
       {std::string("卸载失败：\n未能删除“Tarvox 本地组件”："), std::string("Drom.exe"),
        std::string("\n已完成：已恢复 Claude Code 原有配置、“VS Code（原厂卸载）”、“J-Link（原厂卸载）”、“Quillmere 工具链”\n"),
        std::string("\n尚未处理的所选项目：“Quillmere VS Code Profile”、“Quillmere VS Code 插件”、“工程文件关联”"),
        std::string("、“Quillmere 主程序”、“Quillmere 本地数据”\n"),
        std::string("请关闭可能正在使用这些文件的程序后重新运行卸载；已删除的内容不会恢复。")})
    EXPECT_NE(w.events.back().find(part), std::string::npos) << part << "\n" << w.events.back();
  for (const auto& e : w.events) EXPECT_FALSE(core::HasPrefix(e, "scheduleStageCleanup")) << e;
  for (const auto& e : w.events) EXPECT_NE(e, "p:正在移除 Quillmere VS Code Profile…") << "nothing after the failure";
  for (const char* kept : {"Quillmere.exe", "QuillmereUpdater.exe", "config\\ai-account.json"})
    EXPECT_TRUE(Exists(winpath::Join(w.root, kept))) << kept;
  EXPECT_TRUE(Exists(winpath::Join(w.stage, "plan.json")));
}

// While a file is in use the helper tries again, and its line says so with the count; the file let
// go, the item goes.
TEST(UninstallRun, AFileInUseIsSaidWhileTheHelperTriesAgain) {
  World w;
  const std::string locked = winpath::Join(w.root, "Tarvox", "R90x", "Drom.exe");
  core::UniqueFile lock(::CreateFileW(core::Widen(locked).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock);
  w.h.deleteAttempts = 30;
  Ids lines;
  const std::string plan = w.WritePlan(w.PlanFor({"tarvox"}));
  const auto st = uninstall::runPlan(plan, [&](const std::string& text) {
    lines.push_back(text);
    if (text.find("（3/30）") != std::string::npos) lock.reset();  // the other program lets go
  }, w.h);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(Exists(winpath::Join(w.root, "Tarvox")));
  const auto at = std::find(lines.begin(), lines.end(), "正在清理 Tarvox 本地组件…");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(Ids(at, at + 3), (Ids{"正在清理 Tarvox 本地组件…", "正在清理 Tarvox 本地组件…\n文件被占用，正在重试（2/30）…",
                                   "正在清理 Tarvox 本地组件…\n文件被占用，正在重试（3/30）…"}));
  EXPECT_EQ(*(at + 3), "卸载完成。") << "no attempt after the one that succeeded";
}

// A read-only file with another name (a hard link the user made) cannot lose only the program's
// name without its read-only state changing: that is final at once, and the box names the file and
// what the user can do, in the user's language.
TEST(UninstallRun, AReadOnlyFileWithOtherNamesIsAFinalRefusal) {
  World w;
  const std::string mine = winpath::Join(testutil::MakeTempSubdir("my-files"), "keep.txt");
  testutil::WriteTextFile(mine, "mine");
  ASSERT_TRUE(::SetFileAttributesW(core::Widen(mine).c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string linked = winpath::Join(w.root, "Tarvox", "R90x", "linked.txt");
  ASSERT_TRUE(::CreateHardLinkW(core::Widen(linked).c_str(), core::Widen(mine).c_str(), nullptr));
  w.h.deleteAttempts = 30;
  w.h.deleteRetryDelay = std::chrono::milliseconds(1000);  // thirty seconds of tries, were it tried again
  const auto started = std::chrono::steady_clock::now();
  const auto out = uninstall::HandleRunWith({"--uninstall-run", w.WritePlan(w.PlanFor({"tarvox", "file-association"}))}, w.h);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(::GetFileAttributesW(core::Widen(mine).c_str()) & FILE_ATTRIBUTE_READONLY) << "its state is the file's";
  EXPECT_EQ(testutil::ReadTextFile(mine), "mine");
  ::SetFileAttributesW(core::Widen(mine).c_str(), FILE_ATTRIBUTE_NORMAL);
  if (out.exitCode == 0) GTEST_SKIP() << "this system removes one name of a read-only file alone";
  for (const auto& e : w.events) EXPECT_EQ(e.find("正在重试"), std::string::npos) << e;
  EXPECT_LT(took, std::chrono::seconds(15)) << "tried again";
  ASSERT_FALSE(w.events.empty());
  const std::string& box = w.events.back();
  for (const std::string& part :
       {"未能删除“Tarvox 本地组件”：" + linked + " 是只读文件，并且在其他位置还有名称（硬链接）；只读属性属于文件本身，Quillmere 不会更改它，因此这个名称也未删除",
        std::string("\n尚未处理的所选项目：“工程文件关联”\n"),
        std::string("请在该文件的属性中取消“只读”（或自行删除这个文件）后重新运行卸载；已删除的内容不会恢复。")})
    EXPECT_NE(box.find(part), std::string::npos) << part << "\n" << box;
  EXPECT_EQ(box.find("请关闭可能正在使用这些文件的程序"), std::string::npos) << "advice that cannot help";
  EXPECT_EQ(box.find("hard links"), std::string::npos) << box;
}

TEST(UninstallRun, LinksBelowTheInstallRootAreNeverRemovedThrough) {
  enum Kind { Before, Swap, HardLink, FileLink };
  struct Case {
    const char* what;
    const char* link;    // below the install root ("" the root itself); made a link to the user's folder
    const char* items;   // the items that run, comma-separated
    const char* target;  // the path the item removes, below the install root ("" for the link itself)
    Kind kind = Before;  // Swap: the folder becomes the link while the removal runs; HardLink: a second name of a file
  } cases[] = {
      {"a link inside the chip tool folder", "Tarvox\\linked", "tarvox", nullptr},
      {"the chip tool folder a link", "Tarvox", "tarvox", ""},
      {"the toolchain folder a link", "Toolchain", "toolchain", "Toolchain\\gcc-arm-none-eabi"},
      {"the extension folder of the local data a link", "vscode", "local-data", ""},
      {"the context folder of the local data a link", "context", "local-data", ""},
      {"the install root a link to the user's folder", "", "local-data,tarvox", nullptr},
      {"the toolchain folder swapped for a link once its removal has begun", "Toolchain", "toolchain", nullptr, Swap},
      {"a second name of the user's read-only file in the chip tool folder", "Tarvox\\R90x\\linked.txt", "tarvox", nullptr,
       HardLink},
      {"a link to the user's file in the chip tool folder", "Tarvox\\R90x\\notes-link.txt", "tarvox", nullptr, FileLink},
  };
  const std::vector<std::string> userFiles = {"keep.txt", "sub\\deep.txt", "make\\make.exe", "openocd\\bin\\openocd.exe",
                                              "gcc-arm-none-eabi\\bin\\arm-none-eabi-gcc.exe", "downloads\\installer-I-need.iso",
                                              "temp\\draft.txt", "Tarvox\\R90x\\Drom.exe", "config\\ai-account.json"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // The user's own folder, with names like the program's inside.
    const std::string outside = testutil::MakeTempSubdir(std::string("user-files-") + std::to_string(&c - cases));
    std::vector<std::string> files = userFiles;
    // Forty folders of ten files each, named as in the toolchain's folder, for the swap.
    if (c.kind == Swap)
      for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 10; ++f) files.push_back(fmt::format("gcc-arm-none-eabi\\d{:02}\\f{:02}.txt", d, f));
    for (const std::string& f : files) testutil::WriteTextFile(winpath::Join(outside, f), f);
    const std::string link = *c.link ? winpath::Join(w.root, c.link) : w.root;
    const std::string keep = winpath::Join(outside, "keep.txt");
    ASSERT_TRUE(::SetFileAttributesW(core::Widen(keep).c_str(), c.kind == HardLink ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL));
    std::thread swapper;
    core::UniqueFile lock;
    bool swapped = false;
    if (c.kind == Before) {
      ASSERT_TRUE(ownedtree::RemoveAll(link));
      ASSERT_TRUE(testutil::MakeDirectoryLink(link, outside));
      ASSERT_TRUE(core::Stat(link)->isLink) << "the link shows as a reparse point";
    } else if (c.kind == HardLink) {
      ASSERT_TRUE(::CreateHardLinkW(core::Widen(link).c_str(), core::Widen(keep).c_str(), nullptr));
    } else if (c.kind == FileLink) {
      ASSERT_TRUE(testutil::MakeFileLink(link, keep));
    } else {
      // Our own tool with the same names. A file of the last folder is held open, so the removal's
      // first attempt ends there, having begun; the folder is then renamed away and a link to the
      // user's folder put in its place, as another program of the user could, before it is let go.
      const std::string gcc = winpath::Join(link, "gcc-arm-none-eabi");
      for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 10; ++f) testutil::WriteTextFile(winpath::Join(gcc, fmt::format("d{:02}\\f{:02}.txt", d, f)), "ours");
      lock.reset(::CreateFileW(core::FilePathW(winpath::Join(gcc, "d39\\f09.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(lock);
      w.h.deleteAttempts = 600;  // until the held file is let go, a minute at most
      w.h.deleteRetryDelay = std::chrono::milliseconds(100);
      swapper = std::thread([&, gcc] {
        for (int i = 0; i < 6000 && Exists(winpath::Join(gcc, "d00")); ++i) ::Sleep(10);  // the removal has begun
        // Windows refuses the rename of a folder the removal holds; Wine's host may rename it.
        swapped = testutil::RenameOnHost(link, link + "-moved") && testutil::MakeDirectoryLink(link, outside);
        lock.reset();
      });
    }
    std::vector<std::string> ids = core::Split(c.items, ",");
    auto st = w.Run(ids);
    if (swapper.joinable()) swapper.join();
    for (const std::string& f : files) EXPECT_EQ(testutil::ReadTextFile(winpath::Join(outside, f)), f) << "the user's " << f;
    if (c.kind == HardLink) {
      // Only our name goes, or (where the system cannot take one name of a read-only file alone)
      // none: the file keeps its read-only state, which is its own and not the name's.
      EXPECT_TRUE(::GetFileAttributesW(core::Widen(keep).c_str()) & FILE_ATTRIBUTE_READONLY);
      if (st) {
        EXPECT_FALSE(Exists(winpath::Join(w.root, "Tarvox")));
      }
      ::SetFileAttributesW(core::Widen(keep).c_str(), FILE_ATTRIBUTE_NORMAL);
    } else if (c.kind == FileLink) {
      // Windows removes the link itself; Wine opens what it leads to, so it stays, and the box says
      // which link and what to do.
      if (!st) {
        EXPECT_NE(st.error().text.find("未能删除“Tarvox 本地组件”：" + link + " 是指向"), std::string::npos) << st.error().text;
        EXPECT_NE(st.error().text.find("请自行删除这个链接后重新运行卸载"), std::string::npos) << st.error().text;
        testutil::RemoveFileLink(link);
      } else {
        EXPECT_FALSE(Exists(winpath::Join(w.root, "Tarvox")));
      }
    } else if (c.kind == Swap && !swapped) {
      EXPECT_TRUE(st) << st.error().text;
    } else if (c.kind == Swap) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text.find("拒绝删除 " + winpath::Join(link, "gcc-arm-none-eabi")), std::string::npos) << st.error().text;
      EXPECT_FALSE(Exists(winpath::Join(link + "-moved", "gcc-arm-none-eabi", "d00"))) << "ours went";
    } else if (!*c.link) {
      // The install root a link: nothing goes, neither the link nor what lies behind it.
      EXPECT_EQ(st ? "" : st.error().text,
                "拒绝删除 " + w.root + " 中的内容：它是指向其他位置的链接，其中的内容可能不属于 Quillmere；链接和它指向的内容都未删除");
      EXPECT_TRUE(core::Stat(link)->isLink);
    } else if (c.target) {
      // A link on the way to what the item removes ends the run, with the link named.
      const std::string target = winpath::Join(w.root, *c.target ? c.target : c.link);
      const std::string refusal =
          *c.target ? "拒绝删除 " + target + "：它所在的 " + link + " 是指向其他位置的链接，其中的内容可能不属于 Quillmere"
                    : "拒绝删除 " + target + "：它是指向其他位置的链接，其中的内容可能不属于 Quillmere";
      ASSERT_FALSE(st);
      EXPECT_TRUE(core::HasPrefix(st.error().text, "未能删除“")) << st.error().text;
      EXPECT_NE(st.error().text.find("”：" + refusal + "\n"), std::string::npos) << st.error().text;
      EXPECT_TRUE(Exists(link));
    } else if (Exists(link)) {
      // A link deeper inside is removed as a link. Wine cannot delete a host link to a folder that
      // holds files: the run stops, nothing lost.
      EXPECT_FALSE(st);
    } else {
      EXPECT_TRUE(st) << st.error().text;
      EXPECT_FALSE(Exists(winpath::Join(w.root, "Tarvox")));
    }
    if (auto info = core::Stat(link); info && info->isLink) testutil::RemoveDirectoryLink(link);
  }
}

TEST(UninstallRun, TheClosingBoxAndTheStageCleanupAfterIt) {
  World w;
  const auto out = uninstall::HandleRunWith({"--uninstall-run", w.WritePlan(w.PlanFor({"tarvox"}))}, w.h);
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.exitCode, 0);
  ASSERT_GE(w.events.size(), 2u);
  EXPECT_EQ(w.events[w.events.size() - 2],
            "box 卸载完成 65600 Quillmere 已按所选项目完成卸载。\n如选择了 VS Code 或 J-Link，其原厂卸载程序也已执行。");
  EXPECT_EQ(w.events.back(), "scheduleStageCleanup " + w.stage) << "only once the box is closed";

  for (const Ids& args : {Ids{"--uninstall-run"}, Ids{"--Uninstall-run", "p"}, Ids{"--uninstall-run", "p", "q"}}) {
    const auto no = uninstall::HandleRunWith(args, w.h);
    EXPECT_FALSE(no.handled);
    EXPECT_EQ(no.exitCode, 0);
  }
}

// What earlier starts left in the temporary folder stays there, however old: a helper removes
// only its own stage, and that only after its closing box.
TEST(UninstallRun, AHelperLeavesTheStagesOfEarlierStartsAlone) {
  World w;
  struct Case {
    const char* name;
    Ids files;  // beside the staged program and the plan
  } cases[] = {
      {"Quillmere-Uninstall-00112233445566aa", {"helper.cancel"}},                           // its helper never started
      {"Quillmere-Uninstall-00112233445566bb", {"helper.ready"}},                            // its run failed
      {"Quillmere-Uninstall-00112233445566cc", {"helper.ready", "temp\\vscode-cli\\r.json"}},  // failed in an item
  };
  const auto filesOf = [](const Case& c) {
    Ids all = c.files;
    all.insert(all.end(), {"Quillmere.exe", "plan.json"});
    return all;
  };
  for (const auto& c : cases) {
    const std::string dir = winpath::Join(w.temp, c.name);
    uninstall::Plan p = w.PlanFor({"tarvox"});
    p.stageDir = dir;
    testutil::WriteTextFile(winpath::Join(dir, "plan.json"), uninstall::EncodePlan(p));
    testutil::WriteTextFile(winpath::Join(dir, "Quillmere.exe"), "MZ");
    for (const std::string& f : c.files) testutil::WriteTextFile(winpath::Join(dir, f), f);
    for (const std::string& f : filesOf(c)) ASSERT_TRUE(testutil::SetModTimeAgo(winpath::Join(dir, f), 48LL * 3600));
  }

  const auto out = uninstall::HandleRunWith({"--uninstall-run", w.WritePlan(w.PlanFor({}))}, w.h);
  EXPECT_EQ(out.exitCode, 0);
  for (const auto& c : cases)
    for (const std::string& f : filesOf(c)) EXPECT_TRUE(Exists(winpath::Join(w.temp, c.name, f))) << c.name << "\\" << f;
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(w.temp, cases[0].name, "helper.cancel")), "helper.cancel");
  EXPECT_EQ(w.events.back(), "scheduleStageCleanup " + w.stage) << "its own stage, and no other";
}

TEST(UninstallRun, RetryDeleteTakesFilesOnlyWhenAskedForOne) {
  World w;
  const std::string dir = testutil::MakeTempSubdir("rd"), file = winpath::Join(dir, "a.exe");
  testutil::WriteTextFile(file, "x");
  ::SetFileAttributesW(core::Widen(file).c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(uninstall::retryDelete(file, false, w.h));
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(uninstall::retryDelete(file, false, w.h)) << "a missing file is success";
  EXPECT_TRUE(uninstall::retryDelete("", true, w.h));
  EXPECT_FALSE(uninstall::retryDelete(dir, false, w.h)) << "a folder is never emptied by a file removal";
  EXPECT_TRUE(Exists(dir));
}

TEST(UninstallRun, TheStageCleanupCommand) {
  // Started in the stage, which cmd then holds: the program goes by its name there, only beside the
  // marker, and the empty folder without /s, so nothing is ever walked.
  EXPECT_EQ(uninstall::stageCleanupCommand("C:\\Temp\\Quillmere-Uninstall-\"ab\"", ".quillmere-cleanup-0f1e"),
            "cd /d \"C:\\Temp\\Quillmere-Uninstall-ab\" && for /l %i in (1,1,60) do (timeout /t 1 /nobreak >nul 2>nul || ping -n 2 "
            "127.0.0.1 >nul & if exist Quillmere.exe "
            "(if exist .quillmere-cleanup-0f1e (del /f /q Quillmere.exe 2>nul) else exit) else (del /f /q .quillmere-cleanup-0f1e "
            "2>nul & cd .. & rmdir /q \"C:\\Temp\\Quillmere-Uninstall-ab\" 2>nul & if not exist "
            "\"C:\\Temp\\Quillmere-Uninstall-ab\" exit & cd /d \"C:\\Temp\\Quillmere-Uninstall-ab\"))");
  for (const char* marker : {"", "a b", "a&b", "a%b%", "A\\b", "a\"b"})
    EXPECT_EQ(uninstall::stageCleanupCommand("C:\\Temp\\Quillmere-Uninstall-ab", marker), "") << marker;
  EXPECT_EQ(uninstall::stageCleanupCommand("C:\\Temp\\100%TEMP%\\Quillmere-Uninstall-ab", ".m"), "");
}

// The real clean-up: cmd.exe removes the stage once the program running from it has ended.
TEST(UninstallRun, TheStageGoesOnceItsProgramHasEnded) {
  const std::string temp = testutil::MakeTempSubdir("Temp (cleanup)");
  testutil::EnvScope env;
  env.Set("TMP", temp);
  env.Set("TEMP", temp);
  const std::string stage = winpath::Join(temp, "Quillmere-Uninstall-c1c2c3c4c5c6c7c8");
  const std::string staged = winpath::Join(stage, "Quillmere.exe");
  ASSERT_TRUE(core::MakeDirs(stage));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("qm_child"), staged));
  testutil::WriteTextFile(winpath::Join(stage, "plan.json"), "{}");
  process::Command cmd{staged, {"sleep", "1500"}};
  cmd.dir = stage;
  auto child = testutil::StartProgram(cmd);
  ASSERT_TRUE(child) << child.error().text;
  uninstall::scheduleStageCleanup(stage);
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !Exists(stage);
    if (!gone) ::Sleep(100);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(child->Wait());

  // Never a folder outside the temporary folder, nor that folder itself, nor another program's
  // folder in it.
  const std::string outside = testutil::MakeTempSubdir("not-temp");
  const std::string otherApp = winpath::Join(temp, "OtherApp");
  testutil::WriteTextFile(winpath::Join(otherApp, "data.bin"), "theirs");
  // Nor, through a folder of our name that is a link, the user's folder it leads to.
  const std::string myStuff = testutil::MakeTempSubdir("MyStuff");
  for (const char* f : {"photos\\a.jpg", "b.txt", "Quillmere.exe", "plan.json"}) testutil::WriteTextFile(winpath::Join(myStuff, f), f);
  const std::string linkedStage = winpath::Join(temp, "Quillmere-Uninstall-d1d2d3d4d5d6d7d8");
  ASSERT_TRUE(testutil::MakeDirectoryLink(linkedStage, myStuff));
  uninstall::scheduleStageCleanup(outside);
  uninstall::scheduleStageCleanup(temp);
  uninstall::scheduleStageCleanup(otherApp);
  uninstall::scheduleStageCleanup(linkedStage);
  ::Sleep(2500);
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(temp));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(otherApp, "data.bin")), "theirs");
  for (const char* f : {"photos\\a.jpg", "b.txt", "Quillmere.exe", "plan.json"})
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(myStuff, f)), f) << "the user's " << f;
  testutil::RemoveDirectoryLink(linkedStage);
}

// The stage put aside and a link to the user's folder put at its name once the clean-up has
// removed what it removes by handle, before cmd is in the stage: the program of that name in the
// user's folder stays.
TEST(UninstallRun, AStageSwappedBeforeItsCleanupLosesNothing) {
  const std::string temp = testutil::MakeTempSubdir("Temp (swapped)");
  testutil::EnvScope env;
  env.Set("TMP", temp);
  env.Set("TEMP", temp);
  const std::string stage = winpath::Join(temp, "Quillmere-Uninstall-e1e2e3e4e5e6e7e8");
  for (const char* f : {"Quillmere.exe", "plan.json", "a.log", "b.log"}) testutil::WriteTextFile(winpath::Join(stage, f), "ours");
  const std::string myStuff = testutil::MakeTempSubdir("MyStuff (swapped)");
  for (const char* f : {"photos\\a.jpg", "Quillmere.exe", "plan.json"}) testutil::WriteTextFile(winpath::Join(myStuff, f), f);
  const auto before = testutil::FilesBelow(myStuff);
  testutil::FolderSwap swap(testutil::SwapTrigger::EntriesLeft(stage, 2), stage, stage + "-moved", myStuff);
  uninstall::scheduleStageCleanup(stage);
  bool swapped = false;
  for (int i = 0; i < 100 && !swapped; ++i) {
    auto info = core::Stat(stage);
    swapped = info && info->isLink;
    if (!swapped) ::Sleep(50);
  }
  EXPECT_EQ(swap.Finish(), swapped);
  // cmd tries once a second: a few rounds are enough to have deleted the program if it would.
  ::Sleep(4000);
  EXPECT_EQ(testutil::FilesBelow(myStuff), before) << "the user's folder changed";
  if (swapped) testutil::RemoveDirectoryLink(stage);
}

}  // namespace
