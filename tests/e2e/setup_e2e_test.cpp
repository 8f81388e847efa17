// The environment job end to end, through the application's bound methods: a full setup from an
// empty profile against the fake update server (the tools, the J-Link installer and the VS Code
// installer are copies of the multi-call fake), then the repair of one broken item, then a stop in
// the middle of a repair and the retry that finishes it. Run in a Wine prefix of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "internal/devenv/paths.h"
#include "internal/devenv/tools.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/vscode/own_extension.h"
#include "tests/e2e/environment.h"
#include "tests/support/testutil.h"

namespace {

using e2e::Call;
using e2e::json;
using e2e::Log;
using e2e::NotOK;
using e2e::RunJob;
using e2e::WaitEnded;

TEST(EnvironmentEndToEnd, SetupRepairStopAndRetry) {
  e2e::SetupWorld world;
  app::App* a = world.app.get();
  const std::string local = core::Getenv("LOCALAPPDATA");
  const std::string toolchain = devenv::DefaultInstallDir(local, "");

  // 1. The full setup from an empty profile.
  EXPECT_FALSE(NotOK(*a).empty());
  const auto t0 = std::chrono::steady_clock::now();
  json st = RunJob(*a, "StartEnvSetup", json::array({""}), std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[e2e] full setup under Wine: %.1f s\n", seconds);
  std::fflush(stdout);
  EXPECT_EQ(st["exitCode"], 0) << st.value("error", "") << "\n" << Log(st);
  for (const auto& step : st["steps"]) EXPECT_EQ(step["status"], "done") << step.dump();
  EXPECT_TRUE(osutil::FileExists(winpath::Join(toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe")));
  EXPECT_TRUE(osutil::FileExists(winpath::Join(local, "Programs", "Microsoft VS Code", "bin", "code.cmd")));
  EXPECT_NE(Log(st).find("[VS Code] 已关闭安装器自动启动的 Code.exe。"), std::string::npos) << Log(st);
  EXPECT_EQ(NotOK(*a), std::vector<std::string>{});
  // The carried package of the editor extension went to VS Code, which unpacked it.
  const std::string carried = vscode::QuillmereExtensionVersion();
  ASSERT_FALSE(carried.empty());
  const std::string ownFolder = winpath::Join(vscode::ExtensionsDirectory(core::Getenv("USERPROFILE")),
                                              std::string(vscode::kQuillmereExtensionID) + "-" + carried);
  EXPECT_TRUE(osutil::FileExists(winpath::Join(ownFolder, "extension.js"))) << ownFolder;
  EXPECT_TRUE(osutil::FileExists(winpath::Join(ownFolder, "themes", "quillmere-amber-color-theme.json")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(a->Config().InstallRoot, "vscode", "quillmere-vscode.vsix")),
            vscode::CarriedQuillmereExtension().vsix);

  // 2. One broken item, repaired.
  ASSERT_TRUE(::DeleteFileW(core::Widen(winpath::Join(toolchain, "make", "make.exe")).c_str()));
  EXPECT_FALSE(NotOK(*a).empty());
  st = RunJob(*a, "RepairHealthItems", json::array({json::array({"make"})}), std::chrono::seconds(300));
  EXPECT_EQ(st["exitCode"], 0) << st.value("error", "") << "\n" << Log(st);
  EXPECT_NE(Log(st).find("[验证] Make：GNU Make 4.4.1"), std::string::npos) << Log(st);
  EXPECT_EQ(NotOK(*a), std::vector<std::string>{});

  // 2b. The program ended while it unpacked OpenOCD: the unpack folder holds the first files only
  // and the tool folder is gone. The repair installs the whole archive.
  const std::string openocd = winpath::Join(toolchain, "openocd");
  ASSERT_TRUE(ownedtree::RemoveAll(openocd));
  testutil::WriteTextFile(winpath::Join(toolchain, ".openocd-install-4711", "openocd", "bin", "openocd.exe"), "MZ");
  st = RunJob(*a, "RepairHealthItems", json::array({json::array({"openocd"})}), std::chrono::seconds(300));
  EXPECT_EQ(st["exitCode"], 0) << st.value("error", "") << "\n" << Log(st);
  EXPECT_EQ(Log(st).find("[跳过] OpenOCD"), std::string::npos) << Log(st);
  EXPECT_NE(Log(st).find("[安装] OpenOCD 已安装。"), std::string::npos) << Log(st);
  EXPECT_TRUE(osutil::FileExists(winpath::Join(openocd, "share", "licence.txt")));
  EXPECT_FALSE(osutil::DirExists(winpath::Join(toolchain, ".openocd-install-4711")));
  EXPECT_EQ(NotOK(*a), std::vector<std::string>{});

  // 3. A stop in the middle (the pause before the VS Code installer opens), then the retry.
  Call(*a, "RepairHealthItems", json::array({json::array({"vscode"})}));
  for (int i = 0; i < 600; ++i) {
    st = Call(*a, "GetEnvSetupState", json::array());
    if (Log(st).find("[VS Code] 即将打开官方安装器") != std::string::npos) break;
    ::Sleep(100);
  }
  EXPECT_TRUE(Call(*a, "StopEnvSetup", json::array())["stopRequested"]);
  st = WaitEnded(*a, std::chrono::seconds(60));
  EXPECT_EQ(st["exitCode"], 130);
  EXPECT_EQ(st["steps"][0]["status"], "skipped");
  st = RunJob(*a, "RetryEnvSetup", json::array(), std::chrono::seconds(300));
  EXPECT_EQ(st["exitCode"], 0) << st.value("error", "") << "\n" << Log(st);
  EXPECT_EQ(NotOK(*a), std::vector<std::string>{});
}

}  // namespace
