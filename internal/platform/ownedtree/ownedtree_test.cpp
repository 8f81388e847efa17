// The owned-tree type on real folders under the test's own temporary folder, with links made as
// the user (or another program of theirs) could make them.
#include "internal/platform/ownedtree/ownedtree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

bool Exists(const std::string& p) { return ::GetFileAttributesW(core::FilePathW(p).c_str()) != INVALID_FILE_ATTRIBUTES; }
bool ReadOnly(const std::string& p) {
  const DWORD a = ::GetFileAttributesW(core::FilePathW(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0;
}

// Each case: a tree of ours at `tree` and a folder of the user's at `user` (keep.txt, read-only
// locked.txt, an empty folder), shaped by `make`; then `act` removes inside the tree. The user's
// folder must come out as it went in; `gone` lists what of ours must have gone.
TEST(OwnedTree, RemovalsNeverReachWhatLiesBehindALinkOrASecondName) {
  // A file of ours swapped for a link to the user's file while the walk is inside its folder.
  std::unique_ptr<testutil::FolderSwap> swap;
  const auto removeIn = [](const std::string& t, const char* name) {
    auto tree = ownedtree::Tree::Open(t);
    if (!tree) return core::Status(core::Fail(tree.error()));
    return tree->Remove(name);
  };
  struct Case {
    const char* what;
    std::function<bool(const std::string& tree, const std::string& user)> make;  // false: cannot be made here
    std::function<core::Status(const std::string& tree)> act;
    bool ok;                         // whether the removal succeeds
    std::vector<const char*> gone;   // below the tree
    std::vector<const char*> kept;   // below the tree
  } cases[] = {
      {"read-only files of ours",
       [](const std::string& t, const std::string&) {
         testutil::WriteTextFile(winpath::Join(t, "a\\b\\ro.txt"), "x");
         return ::SetFileAttributesW(core::FilePathW(winpath::Join(t, "a\\b\\ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, true, {"", "a\\b\\ro.txt"}, {}},
      {"a folder link inside",
       [](const std::string& t, const std::string& u) {
         testutil::WriteTextFile(winpath::Join(t, "x.txt"), "x");
         return testutil::MakeDirectoryLink(winpath::Join(t, "link"), u);
       },
       [](const std::string& t) {
         auto tree = ownedtree::Tree::Open(t);
         if (!tree) return core::Status(core::Fail(tree.error()));
         return tree->Remove("x.txt");
       },
       true, {"x.txt"}, {"link"}},
      {"a folder link inside, the tree removed whole",
       [](const std::string& t, const std::string& u) {
         return core::MakeDirs(winpath::Join(t, "sub")).has_value() && testutil::MakeDirectoryLink(winpath::Join(t, "sub\\link"), u);
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false /* Wine cannot remove such a link */, {}, {}},
      {"the way to the entry runs through a link",
       [](const std::string& t, const std::string& u) {
         return core::MakeDirs(t).has_value() && testutil::MakeDirectoryLink(winpath::Join(t, "link"), u);
       },
       [](const std::string& t) {
         auto tree = ownedtree::Tree::Open(t);
         if (!tree) return core::Status(core::Fail(tree.error()));
         return tree->Remove("link\\keep.txt");
       },
       false, {}, {"link"}},
      {"a second name of the user's read-only file",
       [](const std::string& t, const std::string& u) {
         if (!core::MakeDirs(t)) return false;
         return ::CreateHardLinkW(core::FilePathW(winpath::Join(t, "linked.txt")).c_str(),
                                  core::FilePathW(winpath::Join(u, "locked.txt")).c_str(), nullptr) != 0;
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false /* where only our name cannot go alone */, {}, {}},
      // Wine opens what a host link to a file leads to and lists the link as a plain file: only the
      // file's final path tells. On Windows the link goes.
      {"a file link inside",
       [](const std::string& t, const std::string& u) {
         testutil::WriteTextFile(winpath::Join(t, "x.txt"), "x");
         return testutil::MakeFileLink(winpath::Join(t, "notes-link.txt"), winpath::Join(u, "keep.txt"));
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false, {"x.txt"}, {}},
      {"a file link removed by its name",
       [](const std::string& t, const std::string& u) {
         return core::MakeDirs(t).has_value() && testutil::MakeFileLink(winpath::Join(t, "notes-link.txt"), winpath::Join(u, "keep.txt"));
       },
       [&](const std::string& t) { return removeIn(t, "notes-link.txt"); }, false, {}, {}},
      {"a link to an empty folder of the user's",
       [](const std::string& t, const std::string& u) {
         testutil::WriteTextFile(winpath::Join(t, "x.txt"), "x");
         return testutil::MakeDirectoryLink(winpath::Join(t, "empty-link"), winpath::Join(u, "empty"));
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false, {"x.txt"}, {}},
      {"a link to an empty folder of the user's removed by its name",
       [](const std::string& t, const std::string& u) {
         return core::MakeDirs(t).has_value() && testutil::MakeDirectoryLink(winpath::Join(t, "empty-link"), winpath::Join(u, "empty"));
       },
       [&](const std::string& t) { return removeIn(t, "empty-link"); }, false, {}, {}},
      {"the tree itself a link to a file of the user's",
       [](const std::string& t, const std::string& u) { return testutil::MakeFileLink(t, winpath::Join(u, "keep.txt")); },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false, {}, {}},
      {"a file swapped for a file link once half of its folder has gone",
       [&](const std::string& t, const std::string& u) {
         for (int i = 0; i < 200; ++i) testutil::WriteTextFile(winpath::Join(t, fmt::format("many\\f{:03}.txt", i)), "ours");
         swap = std::make_unique<testutil::FolderSwap>(testutil::SwapTrigger::EntriesLeft(winpath::Join(t, "many"), 100),
                                                       winpath::Join(t, "many\\f199.txt"), winpath::Join(t, "f199-moved.txt"),
                                                       winpath::Join(u, "keep.txt"));
         return true;
       },
       [](const std::string& t) { return ownedtree::RemoveAll(t); }, false, {"many\\f000.txt", "many\\f100.txt"}, {}},
      {"the root itself a link",
       [](const std::string& t, const std::string& u) { return testutil::MakeDirectoryLink(t, u); },
       [](const std::string& t) {
         auto tree = ownedtree::Tree::Open(t);
         if (tree) return core::Status(core::Fail(core::NewError("a root that is a link was opened")));
         if (!ownedtree::IsRootLink(tree.error())) return core::Status(core::Fail(tree.error()));
         return core::Status();
       },
       true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testutil::MakeTempSubdir("owned");
    const std::string tree = winpath::Join(dir, "tree"), user = winpath::Join(dir, "user");
    testutil::WriteTextFile(winpath::Join(user, "keep.txt"), "keep");
    testutil::WriteTextFile(winpath::Join(user, "locked.txt"), "locked");
    ASSERT_TRUE(core::MakeDirs(winpath::Join(user, "empty")));
    ASSERT_TRUE(::SetFileAttributesW(core::FilePathW(winpath::Join(user, "locked.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(c.make(tree, user));
    const auto st = c.act(tree);
    if (swap) {
      EXPECT_TRUE(swap->Finish()) << "the file was swapped while the walk ran";
    }
    swap.reset();
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "keep.txt")), "keep");
    EXPECT_TRUE(Exists(winpath::Join(user, "empty"))) << "the user's empty folder";
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "locked.txt")), "locked");
    EXPECT_TRUE(ReadOnly(winpath::Join(user, "locked.txt"))) << "the read-only state is the file's, not the name's";
    // Where the system removes a link or a second name by itself, the removal may succeed: the
    // user's things are what counts.
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().text;
    }
    for (const char* g : c.gone) EXPECT_FALSE(Exists(winpath::Join(tree, g))) << g;
    for (const char* k : c.kept) EXPECT_TRUE(Exists(winpath::Join(tree, k))) << k;
    for (const char* l : {"link", "sub\\link", "empty-link", ""}) {
      const std::string p = winpath::Join(tree, l);
      if (auto info = core::Stat(p); info && info->isLink) testutil::RemoveDirectoryLink(p);
    }
    // The links Wine cannot remove by itself (it shows them as what they lead to).
    for (const char* l : {"notes-link.txt", "empty-link", ""}) {
      const DWORD attrs = ::GetFileAttributesW(core::FilePathW(winpath::Join(tree, l)).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) testutil::RemoveFileLink(winpath::Join(tree, l));
    }
    ::SetFileAttributesW(core::FilePathW(winpath::Join(user, "locked.txt")).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST(OwnedTree, FoldersOpenByHandleAndStayInsideTheRoot) {
  const std::string dir = testutil::MakeTempSubdir("owned-open");
  const std::string root = winpath::Join(dir, "root"), user = winpath::Join(dir, "user");
  testutil::WriteTextFile(winpath::Join(root, "a\\b\\f.txt"), "ours");
  testutil::WriteTextFile(winpath::Join(user, "u.txt"), "theirs");
  ASSERT_TRUE(testutil::MakeDirectoryLink(winpath::Join(root, "a\\link"), user));
  auto tree = ownedtree::Tree::Open(root);
  ASSERT_TRUE(tree) << tree.error().text;
  EXPECT_FALSE(ownedtree::Tree::Open(winpath::Join(dir, "missing")));
  EXPECT_TRUE(core::IsNotFound(ownedtree::Tree::Open(winpath::Join(dir, "missing")).error()));

  {
    auto b = tree->OpenFolder("a/b");
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_TRUE(ownedtree::FinalInside(b->FinalPath(), tree->FinalRoot()));
    auto listed = b->List();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "f.txt");
    auto f = b->OpenFile("f.txt");
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->Info().links, 1u);

    auto through = tree->OpenFolder("a\\link");
    ASSERT_FALSE(through);
    EXPECT_NE(through.error().text.find("is a link"), std::string::npos) << through.error().text;
    for (const char* bad : {"a\\..\\..", "a\\b:stream", "."}) EXPECT_FALSE(tree->OpenFolder(bad)) << bad;
    EXPECT_FALSE(b->OpenFile("..\\..\\user\\u.txt"));

    // A new file is made in the held folder only where nothing has that name, and moved into place
    // without replacing anything.
    auto made = b->MakeFolder("new");
    ASSERT_TRUE(made) << made.error().text;
    {
      auto tmp = made->OpenFile("x.tmp", ownedtree::FileAccess::CreateNew);
      ASSERT_TRUE(tmp) << tmp.error().text;
      DWORD n = 0;
      ASSERT_TRUE(::WriteFile(tmp->Handle(), "new", 3, &n, nullptr));
      EXPECT_FALSE(made->OpenFile("x.tmp", ownedtree::FileAccess::CreateNew)) << "never a second time";
    }
    auto moved = made->Move("x.tmp", *made, "x.txt");
    EXPECT_TRUE(moved) << moved.error().text;
    EXPECT_FALSE(b->Move("f.txt", *made, "x.txt")) << "an existing entry is never replaced";
    EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "a\\b\\new\\x.txt")), "new");
    EXPECT_TRUE(*tree->Present("a\\b\\new\\x.txt"));
    EXPECT_FALSE(*tree->Present("a\\b\\none"));
    EXPECT_TRUE(*tree->Present("a\\link\\u.txt")) << "a link on the way counts as present";
  }
  // Once nobody holds it, the folder goes.
  auto removed = tree->Remove("a\\b");
  EXPECT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(Exists(winpath::Join(root, "a\\b")));
  EXPECT_TRUE(tree->Remove("a\\b")) << "a missing entry is success";
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "u.txt")), "theirs");
  testutil::RemoveDirectoryLink(winpath::Join(root, "a\\link"));
}

}  // namespace

namespace {

// Whole-file writes and moves through a held folder land in that folder only: a link at the name
// is refused and stays a link, and a folder the host moved away (Wine lets it, past this process's
// handles) has nothing written, moved or replaced through it in the folder its name now leads to.
TEST(OwnedTree, WritesAndMovesStayInTheHeldFolder) {
  const std::string dir = testutil::MakeTempSubdir("owned-write");
  const std::string root = winpath::Join(dir, "root"), user = winpath::Join(dir, "user");
  testutil::WriteTextFile(winpath::Join(root, "a\\list.xml"), "old");
  testutil::WriteTextFile(winpath::Join(user, "notes.txt"), "the user's");
  testutil::WriteTextFile(winpath::Join(user, "a\\list.xml"), "the user's list");
  testutil::WriteTextFile(winpath::Join(user, "a\\child.txt"), "the user's child");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(root, "a\\folder.xml")));
  const bool fileLink = testutil::MakeFileLink(winpath::Join(root, "a\\linked.xml"), winpath::Join(user, "notes.txt"));
  testutil::WriteTextFile(winpath::Join(root, "a\\child.txt"), "ours");
  auto tree = ownedtree::Tree::Open(root);
  ASSERT_TRUE(tree) << tree.error().text;
  auto a = tree->OpenFolder("a");
  ASSERT_TRUE(a) << a.error().text;

  struct Case {
    const char* name;
    bool ok;
    std::string after;  // the file's bytes afterwards, read by its path below the root ("": none read)
  };
  const Case cases[] = {{"list.xml", true, "new"}, {"fresh.xml", true, "new"}, {"linked.xml", false, "the user's"}, {"folder.xml", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "linked.xml" && !fileLink) continue;
    auto st = a->WriteReplacing(c.name, "new");
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text);
    if (!c.after.empty()) {
      EXPECT_EQ(testutil::ReadTextFile(winpath::Join(root, "a", c.name)), c.after);
    }
  }
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "notes.txt")), "the user's") << "a link is refused, not written through";
  EXPECT_TRUE(Exists(winpath::Join(root, "a\\folder.xml")));
  auto left = a->List();
  ASSERT_TRUE(left);
  for (const auto& e : *left) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name << " was left behind";

  // The held folder moved away and a link to the user's folder put at its name.
  const bool swapped = testutil::RenameOnHost(winpath::Join(root, "a"), winpath::Join(root, "a-moved")) &&
                       testutil::MakeDirectoryLink(winpath::Join(root, "a"), winpath::Join(user, "a"));
  if (!swapped) GTEST_SKIP() << "a held folder cannot be renamed here";
  EXPECT_FALSE(a->Unchanged());
  EXPECT_TRUE(ownedtree::IsChanged(a->Unchanged().error()));
  EXPECT_FALSE(a->WriteReplacing("list.xml", "through the link"));
  EXPECT_FALSE(a->Move("child.txt", *a, "renamed.txt"));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "a\\list.xml")), "the user's list");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(user, "a\\child.txt")), "the user's child");
  EXPECT_FALSE(Exists(winpath::Join(user, "a\\renamed.txt")));
  EXPECT_EQ(testutil::FilesBelow(winpath::Join(user, "a")).size(), 2u);
  testutil::RemoveDirectoryLink(winpath::Join(root, "a"));
  if (fileLink) testutil::RemoveFileLink(winpath::Join(root, "a-moved\\linked.xml"));
}

}  // namespace
