#include <windows.h>

#include <gtest/gtest.h>

#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "tests/support/envjob.h"
#include "tests/support/testutil.h"

namespace {

std::vector<std::string> Statuses(const devenv::SetupState& s) {
  std::vector<std::string> out;
  for (const auto& step : s.Steps) out.push_back(std::to_string(step.ID) + " " + step.Title + ": " + step.Status);
  return out;
}

struct RepairFixture {
  std::string root = testutil::MakeTempSubdir("root");
  std::string local = testutil::MakeTempSubdir("local");
  std::shared_ptr<devenv::Service> svc = devenv::NewService(
      nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, [this] { return root; }, [this] { return local; },
      [this] { return local; }, nullptr);
  int associations = 0;

  RepairFixture() {
    svc->vscodeFolder = [] { return std::string(); };
    svc->registerFileAssociation = [this](const core::Ctx&) {
      ++associations;
      return core::Status{};
    };
  }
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
    f.svc->registerFileAssociation = [](const core::Ctx&) { return core::Status(core::Fail(core::NewError("refused"))); };
    const auto st = f.Repair({"file-association", "tarvox"});
    EXPECT_EQ(st.ExitCode, 1);
    EXPECT_EQ(st.Error, "refused");
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 准备 Tarvox: done", "2 注册工程文件关联: error"}));
    std::lock_guard lock(f.svc->mu);
    EXPECT_EQ(f.svc->retry.kind, "repair");
    // "tarvox" stands after the association in the canonical order, so it is repeated too.
    EXPECT_EQ(f.svc->retry.ids, (std::vector<std::string>{"file-association", "tarvox"}));
  }
  {
    SCOPED_TRACE("the profile alone with every managed extension installed");
    RepairFixture f;
    f.svc->vscodeOps.InstalledExtensionVersion = [](const std::string&) { return std::string("1.0.0"); };
    f.svc->vscodeOps.InstalledExtensionPath = [](const std::string& id) { return "C:\\x\\" + id; };
    f.svc->vscodeOps.EnsureProfileForInstall = [](const core::Ctx&, const std::string&, const std::string&) {
      return core::Status(core::Fail(core::NewError("profile step reached")));
    };
    const auto st = f.Repair({"vscode-profile"});
    EXPECT_EQ(Statuses(st), (std::vector<std::string>{"1 安装 VS Code 插件: done", "2 配置 VS Code Profile: error"}));
    EXPECT_NE(core::Join(*st.Logs, "\n").find("[步骤] VS Code 插件已就绪"), std::string::npos);
    EXPECT_EQ(st.Error, "profile step reached");
  }
}

}  // namespace
