/*
 * Checks how the service reports maintenance and decides whether start-up maintenance is needed.
 * Every test builds its own VSCodeFixture and gets the service from it. The first test drives the
 * running flag and the notes, the second reads the state while another thread holds the service's
 * mutex, and the third changes the files under the fixture step by step, so its later expectations
 * depend on the earlier writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;

// An ordered_json keeps keys in insertion order, so the text can be compared with a literal; plain
// nlohmann::json would sort them.
std::string StateJSON(const vscode::MaintenanceState& s) { return core::DumpJSON(nlohmann::ordered_json(s)); }

TEST(MaintenanceState, NotesLifecycleAndJSON) {
  VSCodeFixture f;
  auto s = f.Service();
  EXPECT_EQ(StateJSON(s->MaintenanceState()), R"({"running":false,"message":"","notes":null})");

  s->SetMaintenanceRunning(true);
  s->recordMaintenanceNote("vscode-profile", "已自动补启 2 个已安装插件");
  s->recordMaintenanceNote("vscode-profile", "  ");  // blank notes are not kept
  EXPECT_EQ(StateJSON(s->MaintenanceState()),
            R"({"running":true,"message":"正在自动更新 VS Code 插件和 Profile。","notes":[{"itemId":"vscode-profile","message":"已自动补启 2 个已安装插件"}]})");
  s->SetMaintenanceRunning(false);
  EXPECT_EQ(s->MaintenanceState().notes.size(), 1u) << "the notes stay readable after the run";
  EXPECT_EQ(s->MaintenanceState().message, "");
  s->SetMaintenanceRunning(true);
  EXPECT_TRUE(s->MaintenanceState().notes.empty()) << "a new run starts without the old notes";
}

TEST(MaintenanceState, AnswersAtOnceWhileTheProfileLockIsHeld) {
  VSCodeFixture f;
  auto s = f.Service();
  s->SetMaintenanceRunning(true);
  std::promise<void> locked, release;
  std::thread maintenance([&] {
    std::lock_guard hold(s->mu);  // what a long start-up maintenance does for minutes
    locked.set_value();
    release.get_future().wait();
  });
  // The question is asked only once the other thread surely holds the mutex.
  locked.get_future().wait();
  // Needs launch::async: a deferred call would never start during wait_for, and the test would
  // fail without a lock problem.
  auto answer = std::async(std::launch::async, [&] { return s->MaintenanceState(); });
  // Generous for a loaded machine; the lock holder waits for ever until released.
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release and join come before the ASSERT, which returns on failure: destroying a joinable
  // thread ends the process.
  release.set_value();
  maintenance.join();
  ASSERT_TRUE(answered) << "the state waited for the profile lock";
  EXPECT_TRUE(answer.get().running);
}

TEST(MaintenanceState, StartupMaintenanceNeeded) {
  VSCodeFixture f;
  const std::string storage = vscode::VSCodeProfileStoragePath(f.appData);
  const std::string ownExtension = winpath::Join(vscode::ExtensionsDirectory(f.home), "quillmere.quillmere-vscode-1.0.3");
  EXPECT_FALSE(f.Service()->StartupMaintenanceNeeded()) << "no VS Code";
  ASSERT_NE(f.InstallVSCode(), nullptr);
  EXPECT_FALSE(f.Service()->StartupMaintenanceNeeded()) << "never set up";

  testutil::WriteTextFile(storage, R"({"userDataProfiles":[{"name":" quillmere ","location":"__default__profile__"}]})");
  EXPECT_FALSE(f.Service()->StartupMaintenanceNeeded()) << "the default profile is no managed profile";
  // Both fields carry blanks, and the lookup below spells the name "Quillmere": it still finds
  // "-da0d49a8".
  testutil::WriteTextFile(storage, R"({"userDataProfiles":[{"name":" quillmere ","location":" -da0d49a8 "}]})");
  EXPECT_TRUE(f.Service()->StartupMaintenanceNeeded()) << "registered profile";
  EXPECT_EQ(f.Service()->vscodeProfileDir("Quillmere").dir,
            winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8"));

  testutil::WriteTextFile(storage, "{ // not strict JSON\n}");
  EXPECT_FALSE(f.Service()->StartupMaintenanceNeeded());
  ASSERT_TRUE(core::MakeDirs(ownExtension));
  EXPECT_TRUE(f.Service()->StartupMaintenanceNeeded()) << "own extension installed";
  // Only an empty folder was made, so "1.0.3" can come from nothing but its name.
  EXPECT_EQ(f.Service()->InstalledExtensionVersion("quillmere.quillmere-vscode"), "1.0.3");
}

}  // namespace
