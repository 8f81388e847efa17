/*
 * Checks the folder list and the variables against the same table of roots and J-Link folders,
 * then the removal of duplicates by itself.
 */
#include <gtest/gtest.h>

#include "internal/platform/toolchain/toolchain.h"

namespace {

using Entries = std::vector<std::string>;

TEST(Toolchain, PathEntriesAndEnvironment) {
  struct Case {
    const char* root;
    const char* jlink;
    Entries entries;
  };
  // The rows cover a separate J-Link folder, a blank one with a trailing backslash on the root,
  // one with blanks around it, and one that repeats the make folder in another spelling.
  const Case cases[] = {
      {"C:\\T", "C:\\Program Files\\SEGGER\\JLink",
       {"C:\\T\\make", "C:\\T\\gcc-arm-none-eabi\\bin", "C:\\T\\openocd\\bin", "C:\\Program Files\\SEGGER\\JLink"}},
      {"C:\\T\\", "   ", {"C:\\T\\make", "C:\\T\\gcc-arm-none-eabi\\bin", "C:\\T\\openocd\\bin"}},
      {"C:\\T", "  D:\\J  ", {"C:\\T\\make", "C:\\T\\gcc-arm-none-eabi\\bin", "C:\\T\\openocd\\bin", "D:\\J"}},
      {"C:\\T", "C:\\t\\MAKE\\", {"C:\\T\\make", "C:\\T\\gcc-arm-none-eabi\\bin", "C:\\T\\openocd\\bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.jlink);
    EXPECT_EQ(toolchain::PathEntries(c.root, c.jlink), c.entries);
    const auto env = toolchain::Environment(c.root, c.jlink);
    std::string path;
    for (const auto& e : c.entries) path += e + ";";
    EXPECT_EQ(env.at("PATH"), path + "${env:PATH}");
    EXPECT_EQ(env.at("QUILLMERE_TOOLCHAIN_ROOT"), c.root);
    EXPECT_EQ(env.at("QUILLMERE_MAKE_BIN"), c.entries[0]);
    EXPECT_EQ(env.at("QUILLMERE_GCC_BIN"), c.entries[1]);
    EXPECT_EQ(env.at("QUILLMERE_OPENOCD_BIN"), c.entries[2]);
    // Taken from the argument, not from the number of entries: the last row has three entries, yet
    // its J-Link variable is still set.
    const bool blank = std::string(c.jlink).find_first_not_of(' ') == std::string::npos;
    EXPECT_EQ(env.count("QUILLMERE_JLINK_BIN"), blank ? 0u : 1u);
    if (!blank) EXPECT_EQ(env.at("QUILLMERE_JLINK_BIN"), c.jlink);  // unchanged, not trimmed
    EXPECT_EQ(env.size(), blank ? 5u : 6u);
  }
}

TEST(Toolchain, UniquePathsKeepsFirstTrimmedForm) {
  // The first, third and fourth entries share the key "c:\a", so the first stays, with its
  // trailing backslash but without its outer blanks.
  EXPECT_EQ(toolchain::uniquePaths({" C:\\A\\ ", "", "c:/a", "C:\\B\\..\\A", "  ", "D:\\x"}),
            (Entries{"C:\\A\\", "D:\\x"}));
}

}  // namespace
