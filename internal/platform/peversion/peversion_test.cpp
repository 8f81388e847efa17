/*
 * Runs ProductVersion on helper programs for each source the version can come from, then on paths
 * that have no version resource to check the error it reports.
 */
#include "internal/platform/peversion/peversion.h"

#include <gtest/gtest.h>

#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

TEST(ProductVersion, StringTableFirstThenTheFixedVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"qm_version_string", "1.2.3"},      // trimmed, and preferred over the fixed 9.9.9.9
      {"qm_version_fixed", "1.2.3.4"},     // no string table
      {"qm_version_walk", "2.0.1-beta"},   // the first translation's value is blank
  };
  for (const auto& [fixture, want] : cases) {
    SCOPED_TRACE(fixture);
    auto v = peversion::ProductVersion(testutil::HelperProgram(fixture));
    // Stops the test on failure, so the value below is never read from an error result.
    ASSERT_TRUE(v.has_value()) << v.error().text;
    EXPECT_EQ(*v, want);
  }
}

TEST(ProductVersion, FilesWithoutAVersionResourceGiveTheSystemsError) {
  const std::string dir = testutil::MakeTempSubdir("plain");
  const std::string text = winpath::Join(dir, "notes.txt");
  testutil::WriteTextFile(text, "not an executable\r\n");
  // One path exists but holds plain text, the other does not exist; both must fail while the
  // resource size is queried.
  for (const std::string& path : {text, winpath::Join(dir, "missing.exe")}) {
    SCOPED_TRACE(path);
    auto v = peversion::ProductVersion(path);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().osKind, core::OsCodeKind::Win32);
    // A zero code would read as success.
    EXPECT_NE(v.error().os, 0u);
    EXPECT_FALSE(v.error().text.empty());
  }
}

}  // namespace
