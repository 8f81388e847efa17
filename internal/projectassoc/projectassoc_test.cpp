// Opening an associated project file: the dispatch on the extension with real files, and the chip
// tool project opener with its collaborators stubbed (the install puts a file where Drom.exe goes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projectassoc/association.h"
#include "internal/projectassoc/drom.h"
#include "internal/tarvox/paths.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using Names = std::vector<std::string>;

// Runs Open on a table of paths with recording handlers, then changes one condition at a time: a
// refusing folder check, a failing folder handler, missing handlers.
TEST(ProjectAssocOpen, DispatchOnTheExtension) {
  const std::string dir = testutil::MakeTempSubdir("assoc");
  // The mixed-case extension makes the manifest row depend on the lower-casing in Open.
  const std::string manifest = winpath::Join(dir, "Demo.ZkProj");
  const std::string fixed = winpath::Join(dir, "quillmere.zkproject");
  testutil::WriteTextFile(manifest, "{}");
  testutil::WriteTextFile(fixed, "{}");
  // A directory with a manifest's name passes the extension test, so only the isDir check in
  // OpenManifest can turn it away.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "folder.zkproj")));

  Names folders, droms;
  // Captured by reference: it stays empty, which means success, through the table and is set
  // further down to make the same handler fail.
  std::string folderAnswer;
  const projectassoc::OpenFolderFunc openFolder = [&](const std::string& f) {
    folders.push_back(f);
    return folderAnswer;
  };
  const projectassoc::OpenDromFunc openDrom = [&](const std::string& p) -> core::Status {
    droms.push_back(p);
    return {};
  };
  // Both lists are compared in each row, so a path that reaches the wrong handler, or a handler
  // called after a failure, shows up. The .drom row expects its surrounding blanks back, since the
  // handler gets the path untrimmed.
  struct Case {
    std::string path;
    std::string error;  // "" for success
    Names folders, droms;
  } cases[] = {
      {" C:\\p\\demo.DROM ", "", {}, {" C:\\p\\demo.DROM "}},
      {manifest, "", {dir}, {}},
      {" " + fixed, "", {dir}, {}},
      {winpath::Join(dir, "gone.zkproj"), "工程文件不存在：" + winpath::Join(dir, "gone.zkproj"), {}, {}},
      {winpath::Join(dir, "folder.zkproj"), "工程文件不存在：" + winpath::Join(dir, "folder.zkproj"), {}, {}},
      {"C:\\p\\notes.txt", "不支持的工程文件类型：C:\\p\\notes.txt", {}, {}},
      {"C:\\p\\README", "不支持的工程文件类型：C:\\p\\README", {}, {}},
      {"C:\\p.drom\\notes", "不支持的工程文件类型：C:\\p.drom\\notes", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The recorders are shared by the rows; without clearing, a row would also see the calls of
    // the rows before it.
    folders.clear();
    droms.clear();
    // No folder check is passed here, so its nullptr default lets a manifest go straight from the
    // stat of its folder to openFolder.
    const core::Status st = projectassoc::Open(c.path, openFolder, openDrom);
    // The error is read only when the status is a failure; success is compared as the empty text.
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(droms, c.droms);
  }

  // The folder check: a manifest's folder it refuses is never opened, and the refusal comes as it
  // is; a .drom is not checked here (its project files are, by the repair).
  Names checked;
  const projectassoc::CheckFolderFunc refuse = [&checked](const std::string& f) -> core::Status {
    checked.push_back(f);
    return core::Fail(core::NewError("工程目录不能是或包含用户目录"));
  };
  folders.clear();
  droms.clear();
  const core::Status refused = projectassoc::Open(manifest, openFolder, openDrom, refuse);
  EXPECT_EQ(refused ? "" : refused.error().Text(), "工程目录不能是或包含用户目录");
  EXPECT_EQ(checked, (Names{dir}));
  EXPECT_TRUE(folders.empty());
  // The refusing check is passed here too, yet the opening succeeds: the .drom branch returns
  // before checkFolder is used, and the count of checks stays at 1.
  EXPECT_TRUE(projectassoc::Open("C:\\p\\demo.drom", openFolder, openDrom, refuse));
  EXPECT_EQ(droms, (Names{"C:\\p\\demo.drom"}));
  EXPECT_EQ(checked.size(), 1u);
  // A missing manifest is reported as such before any check.
  EXPECT_EQ(projectassoc::Open(winpath::Join(dir, "gone.zkproj"), openFolder, openDrom, refuse).error().Text(),
            "工程文件不存在：" + winpath::Join(dir, "gone.zkproj"));
  // Still 1, from the refused manifest above: the stat of the missing file fails before
  // OpenManifest gets to checkFolder.
  EXPECT_EQ(checked.size(), 1u);

  // Any text from the folder handler counts as a failure, and OpenManifest puts its own prefix
  // before it.
  folderAnswer = "未找到 VS Code，请先完成环境检测或安装。";
  EXPECT_EQ(projectassoc::Open(manifest, openFolder, openDrom).error().Text(),
            "打开 VS Code 失败：未找到 VS Code，请先完成环境检测或安装。");
  // The file need not exist: the missing handler is reported without a look at the disk. An empty
  // std::function would throw if it were called, so Open tests for it first.
  EXPECT_EQ(projectassoc::Open("a.drom", openFolder, nullptr).error().Text(), "未配置 .drom 打开处理器");
  EXPECT_EQ(projectassoc::Open(manifest, nullptr, openDrom).error().Text(), "未配置工程目录打开处理器");
}

// The stubs record what was asked, in order; the install puts a file where the series' Drom.exe
// goes (unless told not to).
struct Stubs {
  Names calls;
  bool installPlacesExe = true;
  // A default Status is a success, so a row sets only the one result that it wants to fail.
  core::Status installResult;
  core::Status filesResult;
  core::Status checkResult;
  std::string openAnswer;

  // The handlers capture this stub object, not copies of its fields: it must outlive the service
  // and stay where it is, and changes to its fields count up to the moment of the call.
  projectassoc::DromService Service() {
    projectassoc::DromService s;
    s.EnsureProjectFiles = [this](const std::string& folder, const std::string& file, const std::string& model,
                                  const std::string& series) {
      calls.push_back("files " + folder + " " + file + " " + model + " " + series);
      return filesResult;
    };
    s.OpenProjectFolder = [this](const std::string& folder) {
      calls.push_back("open " + folder);
      return openAnswer;
    };
    s.EnsureSeries = [this](const std::string& series) {
      calls.push_back("install " + series);
      // The file is placed even when installResult is a failure. The failing install row thus
      // shows that PrepareTarvoxExecutable goes by the returned status and does not accept a file
      // that happens to be there.
      if (installPlacesExe) testutil::WriteTextFile(tarvox::ExePath(series), "MZ");
      return installResult;
    };
    s.LaunchProject = [this](const std::string& exe, const std::string& project, const std::string& series) {
      calls.push_back("launch " + exe + " " + project + " " + series);
      return core::Status{};
    };
    s.CheckProjectFolder = [this](const std::string& folder) {
      calls.push_back("check " + folder);
      return checkResult;
    };
    return s;
  }
};

// Builds a project file as a zip with one JSON entry holding the model and the IDE number. The
// model is put into the JSON without escaping, so it must not contain quotes or backslashes.
std::string WriteDrom(const std::string& dir, const std::string& name, const std::string& model, int ide) {
  const std::string path = winpath::Join(dir, name);
  testutil::WriteTextFile(path, fakes::BuildZip({fakes::ZipFile(
                                    "LastLoadProject.dat",
                                    "{\"mcuName_packg\":\"" + model + "\",\"projectIDE\":" + std::to_string(ide) + "}")}));
  return path;
}

// Runs OpenProjectFile over project types, install states and failing steps, and compares both the
// error text and the exact sequence of collaborator calls.
TEST(ProjectAssocDrom, WhatEachProjectTypeDoes) {
  const std::string dir = testutil::MakeTempSubdir("drom");
  // The same path function that the service uses, so a file written here is the one it looks for.
  const std::string exe = tarvox::ExePath("R90x");
  // The last argument is the IDE number: in the rows below, 0 takes the chip tool path only, while
  // 3 and 4 take the VS Code path.
  const std::string keil = WriteDrom(dir, "keil.drom", "VeskR90AB_QFN48", 0);
  const std::string gcc = WriteDrom(dir, "gcc.DROM", "VeskR90AB_QFN48", 3);
  const std::string mdk = WriteDrom(dir, "mdk.drom", "VeskR90AB_QFN48", 4);
  // This model yields no series, which fails before the IDE number is looked at, so its row
  // expects no calls.
  const std::string noSeries = WriteDrom(dir, "x.drom", "VeskX1", 3);

  struct Case {
    const char* name;
    std::string path;
    bool installed;  // Drom.exe in place before
    std::function<void(Stubs&)> setup;
    std::string error;
    Names calls;
  } cases[] = {
      {"other IDE, series missing: installed, then started; nothing written or opened", keil, false, nullptr, "",
       {"install R90x", "launch " + exe + " " + keil + " R90x"}},
      {"other IDE, series installed", keil, true, nullptr, "", {"launch " + exe + " " + keil + " R90x"}},
      // The project files need the series' chip tool for its instructions: it is installed first,
      // once the folder is known to be one a project may be in.
      {"VS Code IDE, series missing: check, install, files, VS Code, chip tool", gcc, false, nullptr, "",
       {"check " + dir, "install R90x", "files " + dir + " gcc.DROM VeskR90AB_QFN48 R90x", "open " + dir,
        "launch " + exe + " " + gcc + " R90x"}},
      {"VS Code IDE, series installed", mdk, true, nullptr, "",
       {"check " + dir, "files " + dir + " mdk.drom VeskR90AB_QFN48 R90x", "open " + dir, "launch " + exe + " " + mdk + " R90x"}},
      // A .drom saved in the home folder: refused before anything is downloaded.
      {"VS Code IDE, series missing, a folder that can be no project", gcc, false,
       [](Stubs& s) { s.checkResult = core::Fail(core::NewError("工程目录不能是或包含用户目录")); },
       "补齐 Quillmere 工程配置失败：工程目录不能是或包含用户目录", {"check " + dir}},
      {"other IDE in such a folder: only the chip tool, which writes nothing there", keil, false,
       [](Stubs& s) { s.checkResult = core::Fail(core::NewError("工程目录不能是或包含用户目录")); }, "",
       {"install R90x", "launch " + exe + " " + keil + " R90x"}},
      {"a model without a series", noSeries, false, nullptr, "无法从芯片型号识别 Tarvox 系列：VeskX1", {}},
      {"VS Code cannot be opened", mdk, true, [](Stubs& s) { s.openAnswer = "未找到 VS Code"; }, "打开 VS Code 失败：未找到 VS Code",
       {"check " + dir, "files " + dir + " mdk.drom VeskR90AB_QFN48 R90x", "open " + dir}},
      {"the files cannot be written", gcc, true, [](Stubs& s) { s.filesResult = core::Fail(core::NewError("磁盘已满")); },
       "补齐 Quillmere 工程配置失败：磁盘已满", {"check " + dir, "files " + dir + " gcc.DROM VeskR90AB_QFN48 R90x"}},
      {"the install fails", gcc, false, [](Stubs& s) { s.installResult = core::Fail(core::NewError("offline")); },
       "启动 Tarvox 前准备失败：自动安装 Tarvox R90x 失败：offline", {"check " + dir, "install R90x"}},
      {"the install leaves no Drom.exe (VS Code IDE)", gcc, false, [](Stubs& s) { s.installPlacesExe = false; },
       "启动 Tarvox 前准备失败：Tarvox R90x 未安装或启动文件不存在：" + exe, {"check " + dir, "install R90x"}},
      {"the install leaves no Drom.exe (other IDE)", keil, false, [](Stubs& s) { s.installPlacesExe = false; },
       "Tarvox R90x 未安装或启动文件不存在：" + exe, {"install R90x"}},
      {"no such file", winpath::Join(dir, "gone.drom"), false, nullptr, ".drom 工程文件不存在：" + winpath::Join(dir, "gone.drom"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row may have left Drom.exe in place, by its stubbed install or by its own setup.
    // Removing the series folder makes each row's installed flag the only thing that decides
    // whether an install is needed.
    ASSERT_TRUE(ownedtree::RemoveAll(tarvox::SeriesDir("R90x")));
    // The content does not matter: the service only asks whether the path exists and is not a
    // directory, and the launch is a stub.
    if (c.installed) testutil::WriteTextFile(exe, "MZ");
    Stubs stubs;
    if (c.setup) c.setup(stubs);
    const core::Status st = stubs.Service().OpenProjectFile(c.path);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    // Comparing the whole list fixes the order and also proves that nothing runs after a failure.
    // When the project files cannot be written, for example, the list ends at "files", with no
    // "open" or "launch".
    EXPECT_EQ(stubs.calls, c.calls);
  }

  // Without the collaborators.
  projectassoc::DromService none;
  // The missing handler is reported before the folder check and any install, so the state of the
  // series folder plays no part here.
  EXPECT_EQ(none.OpenProjectFile(gcc).error().Text(), "未配置 Quillmere 工程文件补齐处理器");
  // With Drom.exe in place the service would skip the install and, having no LaunchProject of its
  // own, go on to tarvox::LaunchProject. The removal makes sure that the call below stops at the
  // missing install handler.
  ASSERT_TRUE(ownedtree::RemoveAll(tarvox::SeriesDir("R90x")));
  EXPECT_EQ(none.OpenProjectFile(keil).error().Text(), "未配置 Tarvox 自动安装处理器");
}

}  // namespace
