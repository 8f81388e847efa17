#include "internal/platform/ownedtree/copy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

using Files = std::map<std::string, std::string>;

// What the target lacks comes over whole; what it has stays; links of the source are neither
// followed nor copied, and a link or a folder in the way on the target's side ends the copy
// with nothing written through it.
TEST(OwnedTreeCopy, CopiesWhatTheTargetLacksAndNothingThroughALink) {
  const std::string src = testutil::MakeTempSubdir("src"), elsewhere = testutil::MakeTempSubdir("elsewhere");
  testutil::WriteTextFile(winpath::Join(src, "a.txt"), "a");
  testutil::WriteTextFile(winpath::Join(src, "kept.txt"), "new");
  testutil::WriteTextFile(winpath::Join(src, "sub", "deeper", "b.txt"), "b");
  testutil::WriteTextFile(winpath::Join(elsewhere, "secret.txt"), "secret");
  if (!testutil::MakeDirectoryLink(winpath::Join(src, "linked"), elsewhere)) GTEST_SKIP() << "no folder links on this system";

  struct Case {
    const char* name;
    Files before;             // the target's files before the copy
    std::string linkAt;       // a folder link to `elsewhere` made at this name of the target first
    Files after;              // the target's files after it ("" for a link's own contents)
    const char* error;        // part of the failure; nullptr for success
  };
  const Case cases[] = {
      {"into an empty folder", {}, "", {{"a.txt", "a"}, {"kept.txt", "new"}, {"sub\\deeper\\b.txt", "b"}}, nullptr},
      {"a file present stays", {{"kept.txt", "old"}}, "", {{"a.txt", "a"}, {"kept.txt", "old"}, {"sub\\deeper\\b.txt", "b"}},
       nullptr},
      {"a folder with a file's name", {{"a.txt\\x", "x"}}, "", {{"a.txt\\x", "x"}}, "a folder has the file's name"},
      {"a link at a folder of the target", {}, "sub", {{"a.txt", "a"}, {"kept.txt", "new"}}, "nothing is changed through it"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = testutil::MakeTempSubdir("dst-" + std::to_string(round++));
    for (const auto& [name, bytes] : c.before) testutil::WriteTextFile(winpath::Join(dst, name), bytes);
    if (!c.linkAt.empty()) {
      ASSERT_TRUE(testutil::MakeDirectoryLink(winpath::Join(dst, c.linkAt), elsewhere));
    }
    auto from = ownedtree::Tree::Open(src);
    auto into = ownedtree::Tree::Open(dst);
    ASSERT_TRUE(from && into);
    const core::Status st = ownedtree::CopyMissing(from->RootFolder(), into->RootFolder());
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    if (!c.linkAt.empty()) testutil::RemoveDirectoryLink(winpath::Join(dst, c.linkAt));
    EXPECT_EQ(testutil::FilesBelow(dst), c.after) << "no temporary file stays, and no link is copied";
    EXPECT_EQ(testutil::FilesBelow(elsewhere), (Files{{"secret.txt", "secret"}})) << "nothing written through a link";
  }
  testutil::RemoveDirectoryLink(winpath::Join(src, "linked"));
}

}  // namespace
