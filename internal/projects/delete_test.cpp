// Deleting a project: the refusals, what a link and a read-only file inside do, the manifest put
// back after a removal that stopped halfway, and the list after a deletion.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/delete.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "tests/support/testutil.h"

namespace {

struct Profile {
  std::string home = core::Getenv("USERPROFILE");
  std::string local = core::Getenv("LOCALAPPDATA");
  std::string installRoot = winpath::Join(local, "Quillmere");
  std::string root = winpath::Join(home, "VeskProjects");  // the default project root
  std::vector<std::string> logs;

  projects::DeleteInputs Inputs() {
    projects::DeleteInputs in;
    in.List.InstallRoot = installRoot;
    in.List.WorkingDir = testutil::MakeTempSubdir("cwd");
    in.List.Home = home;
    in.List.DefaultProjectRoot = root;
    in.ProtectedFolders = {local, core::Getenv("APPDATA")};
    in.Log = [this](std::string_view l) { logs.emplace_back(l); };
    return in;
  }
  std::string Project(const std::string& parent, const std::string& name) {
    const std::string dir = winpath::Join(parent, name);
    testutil::WriteTextFile(winpath::Join(dir, name + ".zkproj"), R"({"name":")" + name + R"("})");
    testutil::WriteTextFile(winpath::Join(dir, "src", "main.c"), "int main(void) { return 0; }\n");
    return dir;
  }
};

bool Exists(const std::string& path) { return static_cast<bool>(core::Stat(path)); }

TEST(DeleteProject, Refusals) {
  Profile p;
  const std::string bare = winpath::Join(p.root, "bare");
  ASSERT_TRUE(core::MakeDirs(bare));
  const std::string unlisted = p.Project(testutil::MakeTempSubdir("elsewhere"), "unlisted");
  const std::string broken = winpath::Join(p.root, "broken");
  testutil::WriteTextFile(winpath::Join(broken, "broken.zkproj"), "[1, 2]");  // not a manifest
  testutil::WriteTextFile(winpath::Join(p.home, "stray.zkproj"), "{}");
  testutil::WriteTextFile(winpath::Join(p.root, "VeskProjects.zkproj"), "{}");
  testutil::WriteTextFile(winpath::Join(p.local, "x.zkproj"), "{}");
  testutil::WriteTextFile(winpath::Join(winpath::Dir(p.home), "y.zkproj"), "{}");
  const std::string file = winpath::Join(p.root, "file.txt");
  testutil::WriteTextFile(file, "x");
  const std::string kept = p.Project(p.root, "kept");
  const std::string protectedText = "该目录是或包含用户目录、Quillmere 安装目录或工程根目录，已拒绝删除：";
  // The list file is one other programs can write: it names the home folder and the default
  // project folder by their short names, other spellings of the same folders.
  const std::string shortHome = testutil::ShortPathName(p.home), shortRoot = testutil::ShortPathName(p.root);
  ASSERT_NE(shortHome, "");
  ASSERT_FALSE(core::EqualFold(shortHome, p.home)) << "the home folder has no other name here";
  ASSERT_FALSE(core::EqualFold(shortRoot, p.root)) << "the project folder has no other name here";
  std::vector<projects::Summary> listed = {{"home", "home", shortHome}, {"root", "root", shortRoot}};
  ASSERT_TRUE(projects::Persist(projects::ListFilePath(p.installRoot), listed));

  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "工程路径无效，未执行删除。"},
      {"VeskProjects\\kept", "工程路径无效，未执行删除。"},
      {"\\\\?\\" + kept, "工程路径无效，未执行删除。"},
      {"\\\\.\\" + kept, "工程路径无效，未执行删除。"},
      {"C:\\", "不能删除磁盘根目录。"},
      {"c:", "工程路径无效，未执行删除。"},
      {file, "工程路径不是目录。"},
      {bare, "工程目录缺少 .zkproj，已拒绝删除。"},
      {broken, "工程目录缺少 .zkproj，已拒绝删除。"},
      {unlisted, "该目录不在工程列表中，已拒绝删除：" + unlisted},
      {p.home, protectedText + p.home},
      {p.root + "\\", protectedText + p.root},
      {p.local, protectedText + p.local},
      {winpath::Dir(p.home), protectedText + winpath::Dir(p.home)},  // holds the home folder
      {shortHome, protectedText + shortHome},
      {shortRoot, protectedText + shortRoot},
      {testutil::ShortPathName(winpath::Dir(p.home)), protectedText + testutil::ShortPathName(winpath::Dir(p.home))},
  };
  for (const auto& c : cases) EXPECT_EQ(projects::DeleteProject(p.Inputs(), c.path), c.want) << c.path;
  for (const std::string& still : {kept, bare, unlisted, broken, p.home})
    EXPECT_TRUE(Exists(still)) << still;
  EXPECT_TRUE(Exists(winpath::Join(kept, "src", "main.c")));
  EXPECT_TRUE(Exists(winpath::Join(p.home, "stray.zkproj")));
  EXPECT_TRUE(Exists(winpath::Join(p.root, "VeskProjects.zkproj")));
}

// The list names a project by one spelling and the page may hand back another: the same folder
// is the listed one.
TEST(DeleteProject, AListedProjectByAnotherSpelling) {
  Profile p;
  const std::string project = p.Project(p.root, "Blinky Demo Board");
  std::vector<projects::Summary> listed = {{"blinky", "Blinky Demo Board", project}};
  ASSERT_TRUE(projects::Persist(projects::ListFilePath(p.installRoot), listed));
  const std::string shortForm = testutil::ShortPathName(project);
  ASSERT_FALSE(core::EqualFold(shortForm, project));
  EXPECT_EQ(projects::DeleteProject(p.Inputs(), shortForm), "");
  EXPECT_FALSE(Exists(project));
}

TEST(DeleteProject, ReadOnlyFilesGoAndTheListForgetsTheProject) {
  Profile p;
  const std::string project = p.Project(p.root, "blink");
  const std::string readOnly = winpath::Join(project, ".git", "objects", "pack.idx");
  testutil::WriteTextFile(readOnly, "pack");
  ASSERT_TRUE(::SetFileAttributesW(core::Widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(projects::ReadFile(projects::ListFilePath(p.installRoot)).size(), 0u);
  EXPECT_EQ(projects::LoadMergedSummaries(p.Inputs().List).size(), 1u);

  EXPECT_EQ(projects::DeleteProject(p.Inputs(), project), "");
  EXPECT_FALSE(Exists(project));
  EXPECT_TRUE(projects::ReadFile(projects::ListFilePath(p.installRoot)).empty());
  ASSERT_FALSE(p.logs.empty());
  EXPECT_EQ(p.logs.back(), "[Project] deleted: " + core::Quote(project));
}

TEST(DeleteProject, ALinkInsideIsNeverWalkedThrough) {
  Profile p;
  const std::string project = p.Project(p.root, "blink");
  const std::string outside = testutil::MakeTempSubdir("outside");
  testutil::WriteTextFile(winpath::Join(outside, "keep.txt"), "mine");
  testutil::WriteTextFile(winpath::Join(outside, "sub", "deep.txt"), "mine too");
  if (!testutil::MakeFolderLink(winpath::Join(project, "vendor"), outside)) GTEST_SKIP() << "no folder link here";

  const std::string answer = projects::DeleteProject(p.Inputs(), project);
  // Whatever else happens, what the link points to is left whole.
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(outside, "keep.txt")), "mine");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(outside, "sub", "deep.txt")), "mine too");
  if (!answer.empty()) {
    // Wine shows its host's link as a folder link but cannot take it away through the system's
    // calls; the folder stays a project with its manifest put back.
    EXPECT_TRUE(answer.starts_with("删除工程失败：")) << answer;
    EXPECT_TRUE(Exists(winpath::Join(project, "blink.zkproj")));
    GTEST_SKIP() << "the link itself could not be removed here: " << answer;
  }
  EXPECT_FALSE(Exists(project));
}

TEST(DeleteProject, AStoppedRemovalPutsTheManifestBack) {
  Profile p;
  const std::string project = p.Project(p.root, "blink");
  const std::string manifest = winpath::Join(project, "blink.zkproj");
  const std::string bytes = testutil::ReadTextFile(manifest);
  projects::DeleteInputs in = p.Inputs();
  in.RemoveAll = [&](std::string_view) -> core::Status {
    (void)ownedtree::RemoveAll(manifest);  // the manifest went, then the removal stopped
    return core::Fail(core::Error("access denied: src\\main.c"));
  };
  EXPECT_EQ(projects::DeleteProject(in, project), "删除工程失败：access denied: src\\main.c");
  EXPECT_EQ(testutil::ReadTextFile(manifest), bytes);
  EXPECT_TRUE(Exists(winpath::Join(project, "src", "main.c")));
  // Still a project, so still listed and deletable later.
  EXPECT_EQ(projects::DeleteProject(p.Inputs(), project), "");
}

// A removal that stopped because the folder was renamed away and a link to another folder put at
// its name (another process of the user, between the probe and the walk): the manifest goes back
// only into the folder that was being removed, never through the link.
TEST(DeleteProject, AStoppedRemovalWritesNothingThroughALinkAtTheFolder) {
  Profile p;
  const std::string project = p.Project(p.root, "swapped");
  const std::string manifest = winpath::Join(project, "swapped.zkproj");
  const std::string user = testutil::MakeTempSubdir("user-folder");
  testutil::WriteTextFile(winpath::Join(user, "notes.txt"), "mine");
  const auto userBefore = testutil::FilesBelow(user);
  bool linked = false;
  projects::DeleteInputs in = p.Inputs();
  in.RemoveAll = [&](std::string_view) -> core::Status {
    (void)ownedtree::RemoveAll(manifest);  // the manifest went, then the folder was swapped
    linked = testutil::RenameOnHost(project, project + "-away") && testutil::MakeDirectoryLink(project, user);
    return core::Fail(core::Error("remove: the folder was renamed or replaced by a link"));
  };
  const std::string answer = projects::DeleteProject(in, project);
  if (linked) testutil::RemoveDirectoryLink(project);
  ASSERT_TRUE(linked) << "the folder could not be swapped for a link here";
  EXPECT_EQ(answer, "删除工程失败：remove: the folder was renamed or replaced by a link");
  EXPECT_EQ(testutil::FilesBelow(user), userBefore) << "written through the link";
  bool logged = false;
  for (const std::string& line : p.logs) logged = logged || line.starts_with("[Project] failed to restore manifest after partial deletion: ");
  EXPECT_TRUE(logged);
}

TEST(DeleteProject, ProbeNameIsTheTimeInBase36) {
  using namespace std::chrono;
  EXPECT_EQ(projects::strconvFormatUnixNano(core::Clock::time_point()), "0");
  EXPECT_EQ(projects::strconvFormatUnixNano(core::Clock::time_point(duration_cast<core::Clock::duration>(nanoseconds(36 * 36 + 35)))),
            "10z");
}

}  // namespace
