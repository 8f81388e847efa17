// Files written whole into a held folder, on real folders with links made as the user (or another
// program of theirs) could make them.
#include "internal/platform/ownedtree/ownedtree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

using Files = std::map<std::string, std::string>;

// Each case shapes the folder `dir` (and the user's folder `user`, holding keep.txt), then writes
// "new" as `name` into the held `dir`: what `dir` then holds, and that the user's folder is as it
// was. A link the user made stays a link: nothing is written through it.
TEST(OwnedTreeWrite, WholeFilesAndNothingThroughALink) {
  enum class Link { None, File, Folder };
  struct Case {
    const char* what;
    Link link;  // the kind of link the case puts at the name
    std::function<bool(const std::string& dir, const std::string& user)> make;  // false: cannot be made here
    bool ok;
    Files want;  // below dir, a link followed (so the user's file shows through it)
  } cases[] = {
      {"a new file", Link::None, [](const std::string&, const std::string&) { return true; }, true, {{"a.txt", "new"}}},
      {"an existing file replaced whole", Link::None,
       [](const std::string& d, const std::string&) {
         testutil::WriteTextFile(winpath::Join(d, "a.txt"), "an older and longer text");
         return true;
       },
       true, {{"a.txt", "new"}}},
      {"a folder at the name", Link::None,
       [](const std::string& d, const std::string&) {
         testutil::WriteTextFile(winpath::Join(d, "a.txt", "inner.txt"), "inner");
         return true;
       },
       false, {{"a.txt\\inner.txt", "inner"}}},
      {"a link to the user's file at the name", Link::File,
       [](const std::string& d, const std::string& u) { return testutil::MakeFileLink(winpath::Join(d, "a.txt"), winpath::Join(u, "keep.txt")); },
       false, {{"a.txt", "keep"}}},
      {"a link to the user's folder at the name", Link::Folder,
       [](const std::string& d, const std::string& u) { return testutil::MakeDirectoryLink(winpath::Join(d, "a.txt"), u); }, false,
       {{"a.txt\\keep.txt", "keep"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = testutil::MakeTempSubdir("write-" + std::to_string(n++));
    const std::string dir = winpath::Join(base, "dir"), user = winpath::Join(base, "user");
    ASSERT_TRUE(core::MakeDirs(dir));
    testutil::WriteTextFile(winpath::Join(user, "keep.txt"), "keep");
    const std::string at = winpath::Join(dir, "a.txt");
    if (!c.make(dir, user)) {
      ADD_FAILURE() << "cannot be made here: " << c.what;
      continue;
    }
    // Under Wine a host link outlives the removal of the folders that hold it: it goes by itself.
    core::ScopeExit unlink{[&] {
      if (c.link == Link::File) testutil::RemoveFileLink(at);
      if (c.link == Link::Folder) testutil::RemoveDirectoryLink(at);
    }};
    core::Status st;
    {
      auto tree = ownedtree::Tree::Open(dir);
      ASSERT_TRUE(tree) << tree.error().text;
      st = tree->RootFolder().WriteReplacing("a.txt", "new");
      auto link = tree->RootFolder().LinkTarget("a.txt");
      ASSERT_TRUE(link) << link.error().text;
      EXPECT_EQ(static_cast<bool>(*link), c.link != Link::None);
    }
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "written" : st.error().text);
    EXPECT_EQ(testutil::FilesBelow(user), (Files{{"keep.txt", "keep"}}));
    // No temporary file stays behind, whatever the outcome.
    EXPECT_EQ(testutil::FilesBelow(dir), c.want);
  }
}

// LinkTarget says where a link leads, whichever kind it is and however the system shows it.
TEST(OwnedTreeWrite, LinkTargetOfEachKindOfEntry) {
  const std::string base = testutil::MakeTempSubdir("link-target");
  const std::string dir = winpath::Join(base, "dir"), user = winpath::Join(base, "user");
  testutil::WriteTextFile(winpath::Join(dir, "plain.txt"), "x");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "sub")));
  testutil::WriteTextFile(winpath::Join(user, "keep.txt"), "keep");
  const bool fileLink = testutil::MakeFileLink(winpath::Join(dir, "file-link"), winpath::Join(user, "keep.txt"));
  const bool dirLink = testutil::MakeDirectoryLink(winpath::Join(dir, "dir-link"), user);
  core::ScopeExit unlink{[&] {
    if (fileLink) testutil::RemoveFileLink(winpath::Join(dir, "file-link"));
    if (dirLink) testutil::RemoveDirectoryLink(winpath::Join(dir, "dir-link"));
  }};
  auto tree = ownedtree::Tree::Open(dir);
  ASSERT_TRUE(tree) << tree.error().text;
  for (const char* name : {"plain.txt", "sub", "missing"}) {
    auto link = tree->RootFolder().LinkTarget(name);
    ASSERT_TRUE(link) << name << ": " << link.error().text;
    EXPECT_FALSE(*link) << name;
  }
  if (fileLink) {
    auto link = tree->RootFolder().LinkTarget("file-link");
    ASSERT_TRUE(link) << link.error().text;
    ASSERT_TRUE(*link);
    EXPECT_TRUE(winpath::Equal(winpath::Base(**link), "keep.txt")) << **link;
  }
  if (dirLink) {
    auto link = tree->RootFolder().LinkTarget("dir-link");
    ASSERT_TRUE(link) << link.error().text;
    ASSERT_TRUE(*link);
    EXPECT_TRUE(winpath::Equal(winpath::Base(**link), "user")) << **link;
  }
}

// A file another program holds open without letting it be deleted (a virus scanner, an editor
// reading it) cannot be replaced while it is held: the write tries again for a moment, so a holder
// that lets go soon is waited out, and one that holds on fails the write with the old file as it
// was and nothing left behind.
TEST(OwnedTreeWrite, AFileHeldOpenAMomentIsWaitedOut) {
  struct Case {
    const char* what;
    bool letsGo;  // the holder lets go a moment after the write's temporary file appears
    bool ok;
    const char* after;
  } cases[] = {
      {"a holder that lets go in a moment", true, true, "new"},
      {"a holder that holds on", false, false, "old"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testutil::MakeTempSubdir("write-held-" + std::to_string(n++));
    const std::string at = winpath::Join(dir, "a.txt");
    testutil::WriteTextFile(at, "old");
    core::UniqueFile held(::CreateFileW(core::FilePathW(at).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    std::atomic<bool> written{false};
    // The temporary file is there just before the first try to replace the name: letting go some
    // milliseconds later comes after that try and well within the time the write waits.
    std::thread holder([&] {
      if (!c.letsGo) return;
      for (int i = 0; i < 30000 && !written; ++i) {
        auto entries = core::ReadDir(dir);
        if (entries && entries->size() > 1) {
          ::Sleep(20);
          break;
        }
        ::Sleep(1);
      }
      held.reset();
    });
    core::Status st;
    {
      auto tree = ownedtree::Tree::Open(dir);
      ASSERT_TRUE(tree) << tree.error().text;
      st = tree->RootFolder().WriteReplacing("a.txt", "new");
    }
    written = true;
    holder.join();
    held.reset();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "written" : st.error().text);
    EXPECT_EQ(testutil::FilesBelow(dir), (Files{{"a.txt", c.after}}));
  }
}

}  // namespace
