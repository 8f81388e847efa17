/*
 * Runs the removal on real files below the folder that USERPROFILE names, covering a shortcut that
 * is there, one that is not, a blank home and a delete that fails.
 */
#include "internal/platform/shortcut/shortcut.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

// True for folders as well as files, which the last test needs because its link is a folder.
bool Exists(const std::string& p) { return ::GetFileAttributesW(core::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(DesktopShortcut, RemovedOnceAndThenNothingToRemove) {
  const std::string home = core::Getenv("USERPROFILE");
  ASSERT_FALSE(home.empty());
  const std::string link = winpath::Join(home, "Desktop", "Quillmere.lnk");
  testutil::WriteTextFile(link, "shortcut");
  // A neighbour in the same folder, to show that only the one name is deleted.
  testutil::WriteTextFile(winpath::Join(home, "Desktop", "Other.lnk"), "other");

  EXPECT_TRUE(shortcut::RemoveQuillmereDesktopShortcut().has_value());
  EXPECT_FALSE(Exists(link));
  EXPECT_TRUE(Exists(winpath::Join(home, "Desktop", "Other.lnk")));
  EXPECT_TRUE(shortcut::RemoveQuillmereDesktopShortcut().has_value());
}

TEST(DesktopShortcut, NoDesktopOrNoHomeIsSuccess) {
  EXPECT_TRUE(shortcut::RemoveQuillmereDesktopShortcut().has_value());  // the home folder has no Desktop
  const std::string home = core::Getenv("USERPROFILE");
  core::Setenv("USERPROFILE", "   ");
  auto st = shortcut::RemoveQuillmereDesktopShortcut();
  // The variable belongs to the whole process, so it is put back before the result is checked.
  core::Setenv("USERPROFILE", home);
  EXPECT_TRUE(st.has_value());
}

TEST(DesktopShortcut, AShortcutThatCannotBeRemovedIsAnError) {
  const std::string link = winpath::Join(core::Getenv("USERPROFILE"), "Desktop", "Quillmere.lnk");
  // DeleteFileW refuses a folder with an access error, which is neither of the two codes taken as
  // success.
  ASSERT_TRUE(core::MakeDirs(link).has_value());  // a folder of that name: not a file to delete
  auto st = shortcut::RemoveQuillmereDesktopShortcut();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().osKind, core::OsCodeKind::Win32);
  EXPECT_TRUE(Exists(link));
}

}  // namespace
