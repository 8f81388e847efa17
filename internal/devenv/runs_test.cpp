/*
 * The tests drive the repair and full setup runs of devenv::Service from start to recorded end and
 * compare step statuses, log lines, exit code and retry record. Each case builds a service with
 * replaced callbacks, starts a job on its background task, waits for the end and then reads the
 * final state. The repair cases use temporary folders and a download URL on which no server is
 * started. The setup case runs against a fake update server, copied helper executables and a fake
 * VS Code, and makes an extension install fail halfway.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/utf.h"
#include "internal/vscode/extensions.h"
#include "tests/fakes/updateserver/software.h"
#include "tests/fakes/vscode/fake_vscode.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

// Flattens every step to "ID Title: Status", so one vector comparison checks the order, the ids
// and the outcomes together, for example "7004 RTOS Views: error".
std::vector<std::string> Statuses(const devenv::SetupState& s) {
  std::vector<std::string> out;
  for (const auto& step : s.Steps) out.push_back(std::to_string(step.ID) + " " + step.Title + ": " + step.Status);
  return out;
}

// The callbacks capture `this`, so a fixture must stay where it was built and outlive its job. The
// two folders are declared before `svc`, so they exist when the service asks for them during
// construction.
struct RepairFixture {
  std::string root = testutil::MakeTempSubdir("root");
  std::string local = testutil::MakeTempSubdir("local");
  std::shared_ptr<devenv::Service> svc = devenv::NewService(
      nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, [this] { return root; }, [this] { return local; },
      [this] { return local; }, nullptr);
  int associations = 0;

  RepairFixture() {
    // An empty folder means that VS Code is not installed. Without this override, an installation
    // on the test machine could add the profile item to the ids asked for.
    svc->vscodeFolder = [] { return std::string(); };
    svc->registerFileAssociation = [this](const core::Ctx&) {
      ++associations;
      return core::Status{};
    };
  }
  // RepairHealthItems returns while the job may still run, so its copy of the state is dropped and
  // the state after the end is used.
  devenv::SetupState Repair(const std::vector<std::string>& ids) {
    svc->RepairHealthItems(ids);
    return testutil::WaitJobEnded(*svc);
  }
};

TEST(RepairRun, StepsThatNeedNoDownloads) {
  {
    SCOPED_TRACE("nothing to repair");
    RepairFixture f;
    const auto st = f.Repair({});
    EXPECT_EQ(st.ExitCode, 0);
    // The step stays "pending" although the exit code is 0: a finishing job changes only the steps
    // that are "running" at that moment.
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 无需修复: pending"}));
    EXPECT_NE(core::Join(*st.Logs, "\n").find("[修复] 当前没有需要修复的项目。"), std::string::npos);
    EXPECT_FALSE(osutil::FileExists(devenv::InstallSnapshotPath(f.root))) << "no snapshot for an empty list";
  }
  {
    SCOPED_TRACE("ids the repair does not know");
    RepairFixture f;
    const auto st = f.Repair({"no-such-item"});
    EXPECT_EQ(st.ExitCode, 0);
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 无需修复: pending"}));
    // The unknown id still makes the list non-empty, so the run prepares its folder and snapshot
    // before it finds nothing to do, unlike the case above.
    EXPECT_TRUE(osutil::FileExists(devenv::InstallSnapshotPath(f.root)));
    EXPECT_TRUE(osutil::DirExists(devenv::DefaultInstallDir(f.local, f.local)));
  }
  {
    SCOPED_TRACE("tarvox comes before the association, whatever the order asked");
    RepairFixture f;
    const auto st = f.Repair({"file-association", "tarvox"});
    EXPECT_EQ(st.ExitCode, 0) << st.Error;
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 准备 Tarvox: done", "2 注册工程文件关联: done"}));
    EXPECT_EQ(f.associations, 1);
    EXPECT_NE(core::Join(*st.Logs, "\n").find("[提示] Tarvox 系列会在新建工程选择系列时自动下载。"), std::string::npos);
  }
  {
    SCOPED_TRACE("a failing step: the retry repeats it and what follows");
    RepairFixture f;
    // Replaces the fixture's counting callback. The error's text travels through the job's result
    // into `st.Error`, and the step that was running becomes "error".
    f.svc->registerFileAssociation = [](const core::Ctx&) { return core::Status(core::Fail(core::NewError("refused"))); };
    const auto st = f.Repair({"file-association", "tarvox"});
    EXPECT_EQ(st.ExitCode, 1);
    EXPECT_EQ(st.Error, "refused");
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 准备 Tarvox: done", "2 注册工程文件关联: error"}));
    // `retry` is guarded by `mu`. The mutex is not recursive, so no service operation that takes
    // it may be called in the rest of this block.
    std::lock_guard lock(f.svc->mu);
    EXPECT_EQ(f.svc->retry.kind, "repair");
    // "tarvox" stands after the association in the canonical order, so it is repeated too.
    EXPECT_EQ(f.svc->retry.ids, (std::vector<std::string>{"file-association", "tarvox"}));
  }
  {
    SCOPED_TRACE("the profile alone with every managed extension installed");
    RepairFixture f;
    // With a version reported for whatever id is asked, the extension step has nothing to install
    // and ends as "done" without a download.
    f.svc->vscodeOps.InstalledExtensionVersion = [](const std::string&) { return std::string("1.0.0"); };
    f.svc->vscodeOps.InstalledExtensionPath = [](const std::string& id) { return "C:\\x\\" + id; };
    // The failure is a marker: its text in `st.Error` proves that the run got past the extensions
    // and called the profile step.
    f.svc->vscodeOps.EnsureProfileForInstall = [](const core::Ctx&, const std::string&, const std::string&) {
      return core::Status(core::Fail(core::NewError("profile step reached")));
    };
    const auto st = f.Repair({"vscode-profile"});
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 安装 VS Code 插件: done", "2 配置 VS Code Profile: error"}));
    EXPECT_NE(core::Join(*st.Logs, "\n").find("[步骤] VS Code 插件已就绪"), std::string::npos);
    EXPECT_EQ(st.Error, "profile step reached");
  }
}

// A machine where the tools, J-Link and VS Code are all present: steps 2 to 6 are skipped, the
// device support still comes from the software folder, and the fourth extension fails.
TEST(SetupRun, AllPresentThenTheFourthExtensionFails) {
  fakes::UpdateServer server;
  ASSERT_TRUE(server.Start());
  fakes::PublishSoftwareFolder(server, fakes::SoftwareFolder{testutil::HelperProgram("qm_fake_tool"), false,
                                                            fakes::Sidecar::Match});
  const std::string local = core::Getenv("LOCALAPPDATA");
  // StartSetup("") below resolves its folder through DefaultToolchainDir, so the tools must lie in
  // this default folder before the job starts.
  const std::string dir = devenv::DefaultInstallDir(local, "");
  const std::string tool = testutil::HelperProgram("qm_fake_tool");
  for (const auto& [sub, name] : std::vector<std::pair<std::string, std::string>>{
           {"gcc-arm-none-eabi\\bin", "arm-none-eabi-gcc.exe"}, {"make", "make.exe"}, {"openocd\\bin", "openocd.exe"}}) {
    // CopyFileW creates no folders, so a placeholder file is written first to bring the target
    // folder into being.
    testutil::WriteTextFile(winpath::Join(dir, sub, "placeholder"), "");
    ASSERT_TRUE(::CopyFileW(core::Widen(tool).c_str(), core::Widen(winpath::Join(dir, sub, name)).c_str(), FALSE));
  }
  const std::string jlink = testutil::MakeTempSubdir("JLink");
  ASSERT_TRUE(::CopyFileW(core::Widen(tool).c_str(), core::Widen(winpath::Join(jlink, "JLink.exe")).c_str(), FALSE));
  testutil::WriteTextFile(winpath::Join(jlink, "JLinkDevices.xml"), fakes::StockJLinkDevicesXML());
  const std::string savedPath = core::Getenv("PATH");
  // The fake folder goes in front, so a search along PATH meets it before a J-Link that is really
  // installed.
  core::Setenv("PATH", jlink + ";" + savedPath);
  // A failed ASSERT returns from the test at once, and the destructor puts PATH back on that way
  // out too.
  struct RestorePath {
    std::string p;
    ~RestorePath() { core::Setenv("PATH", p); }
  } restore{savedPath};
  auto vs = fakes::InstallFakeVSCode(fakes::DefaultVSCodeInstallDir(), testutil::ProgramDir());
  ASSERT_TRUE(vs) << vs.error().text;

  auto svc = devenv::NewService(nullptr, nullptr, server.URL() + "/download/software/", nullptr,
                                [] { return winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere"); },
                                [] { return core::Getenv("LOCALAPPDATA"); }, [] { return core::Getenv("USERPROFILE"); },
                                nullptr);
  // The callbacks below fill both vectors from the job's task, so the test may look at them only
  // after the job has ended.
  std::vector<std::string> installs, removed;
  auto& o = svc->vscodeOps;
  // The callback must be set, because an empty one counts as having no profile service.
  o.InstalledExtensionPath = [](const std::string&) { return std::string("C:\\x"); };
  o.ExtensionInstallTarget = [](const core::Ctx&, const vscode::vscodeExtensionSpec& spec) {
    return core::Result<std::string>(spec.ID);
  };
  o.RunInstallExtensionCommon = [&](const core::Ctx&, const std::string&, const vscode::vscodeExtensionSpec& spec,
                                    const std::string&) {
    installs.push_back(spec.ID);
    // The id is already in the list here, so size 4 means the fourth install: 7001 to 7003 succeed
    // and 7004 fails.
    if (installs.size() == 4) return vscode::CLIOutput{"boom", core::NewError("exit status 1")};
    return vscode::CLIOutput{"Extension '" + spec.ID + "' was successfully installed.", {}};
  };
  o.RunUninstallExtension = [&](const core::Ctx&, const std::string&, const std::string&, const std::string& id) {
    removed.push_back(id);
    // The command reports an error because there is nothing to remove. The run must go on
    // regardless, which the second id in `removed` and the installs that follow show.
    return vscode::CLIOutput{"Extension '" + id + "' is not installed.", core::NewError("exit status 1")};
  };

  svc->StartSetup("");
  const auto st = testutil::WaitJobEnded(*svc);
  const std::string log = st.Logs ? core::Join(*st.Logs, "\n") : "";
  EXPECT_EQ(st.ExitCode, 1);
  EXPECT_EQ(st.Error, "exit status 1");
  for (const char* line : {"[跳过] 已检测到 Arm GCC：", "[跳过] 已检测到 Make：", "[跳过] 已检测到 OpenOCD：",
                           "[跳过] 已检测到 J-Link：", "[跳过] 已检测到 VS Code：", "[完成] J-Link Merovant 芯片支持安装完成。"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(removed, (std::vector<std::string>{"github.copilot", "github.copilot-chat"}));
  // Step 7 has been replaced by sub-steps 7001 to 7008. The tools found present count as "done",
  // and what follows the failed 7004 was not begun and stays "pending".
  EXPECT_EQ(Statuses(st), (std::vector<std::string>{
                              "1 准备目录: done", "2 安装 Arm GCC: done", "3 安装 Make: done", "4 安装 OpenOCD: done",
                              "5 安装 J-Link: done", "6 安装 VS Code: done", "7001 C/C++: done", "7002 Debug Tracker: done",
                              "7003 Memory View: done", "7004 RTOS Views: error", "7005 Peripheral Viewer: pending",
                              "7006 Cortex-Debug: pending", "7007 Claude Code: pending", "7008 Quillmere VS Code: pending",
                              "8 配置 VS Code Profile: pending", "9 注册工程文件关联: pending", "10 验证工具链: pending"}));
  std::lock_guard lock(svc->mu);
  // The job was started as "setup". Its body has narrowed the retry to a repair of the remaining
  // items, so a retry does not go through the whole setup again.
  EXPECT_EQ(svc->retry.kind, "repair");
  ASSERT_EQ(svc->retry.ids.size(), 9u);
  // The list starts at the first extension, not at the one that failed, so a retry goes through
  // the whole extension step again.
  EXPECT_EQ(svc->retry.ids.front(), "vscode-ms-vscode-cpptools");
  EXPECT_EQ(svc->retry.ids.back(), "file-association");
}

}  // namespace
