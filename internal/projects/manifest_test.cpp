#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/manifest.h"
#include "tests/support/testutil.h"

namespace {

TEST(Manifest, PathForName) {
  EXPECT_EQ(projects::ManifestPathForName("D:\\work\\blinky\\", ""), "D:\\work\\blinky\\blinky.zkproj");
  EXPECT_EQ(projects::ManifestPathForName("D:\\work\\blinky", "  Demo \t"), "D:\\work\\blinky\\Demo.zkproj");
  EXPECT_EQ(projects::ManifestPathForName("D:/work/blinky", " "), "D:\\work\\blinky\\blinky.zkproj");
}

TEST(Manifest, IsManifestPathLooksOnlyAtTheName) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\p\\QUILLMERE.ZKPROJECT", true}, {"C:\\p\\x.ZkProj", true},       {"  C:\\p\\x.zkproject ", true},
      {"C:\\p\\x.zkproj.bak", false},       {"C:\\p\\zkproj", false},         {"C:\\p\\x.drom", false},
      {"C:\\p.zkproj\\x", false},           {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(projects::IsManifestPath(path), want) << path;
}

// Each case lays out one folder: files (name → bytes) and subfolders, then names what the lookup
// finds ("" for nothing).
TEST(Manifest, FindManifestPathOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    const char* want;
  };
  const Case cases[] = {
      {"own name before the fixed name", {"blinky.zkproj", "quillmere.zkproject"}, {}, "blinky.zkproj"},
      {"fixed name before other manifests", {"a.zkproj", "quillmere.zkproject"}, {}, "quillmere.zkproject"},
      {"byte order: capitals first", {"a.ZKPROJECT", "B.zkproj"}, {}, "B.zkproj"},
      {"a folder is never taken", {}, {"x.zkproj"}, ""},
      {"a folder with the own name is skipped", {"z.zkproject"}, {"blinky.zkproj", "a.zkproj"}, "z.zkproject"},
      {"other files do not count", {"README.md", "blinky.drom", "x.zkproj.bak"}, {}, ""},
      {"empty folder", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = winpath::Join(testutil::MakeTempSubdir("find"), "blinky");
    ASSERT_TRUE(core::MakeDirs(dir));
    for (const auto& f : c.files) testutil::WriteTextFile(winpath::Join(dir, f), "{}");
    for (const auto& d : c.dirs) ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, d)));
    const std::string want = *c.want ? winpath::Join(dir, c.want) : "";
    EXPECT_EQ(projects::FindManifestPath(dir), want);
  }
  EXPECT_EQ(projects::FindManifestPath(winpath::Join(testutil::TestTempDir(), "missing")), "");
}

TEST(Manifest, DecodeMatchesKeysIgnoringCaseAndIsStrictAboutTypes) {
  auto m = projects::DecodeManifest(
      R"({"SCHEMA":1,"VESK":{"TarvoxSeries":"R90x","chip":"c"},"developmentenvironment":"vscode_gcc",)"
      R"("unknown":[1,2],"configTools":[{"type":"mcp","endpoint":"http://127.0.0.1:39190/mcp"}],"mcpConfig":null})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Vesk.TarvoxSeries, "R90x");
  EXPECT_EQ(m->Vesk.Chip, "c");
  EXPECT_EQ(m->DevelopmentEnvironment, "vscode_gcc");
  ASSERT_EQ(m->ConfigTools.size(), 1u);
  EXPECT_EQ(m->ConfigTools[0].Endpoint, "http://127.0.0.1:39190/mcp");
  EXPECT_EQ(m->MCPConfig, "");

  // Of two keys for one field the later in the document wins.
  auto later = projects::DecodeManifest(R"({"developmentEnvironment":"a","DevelopmentEnvironment":"b"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->DevelopmentEnvironment, "b");

  for (const char* bad : {R"({"schema":"1"})", R"({"schema":1.5})", R"({"vesk":"R90x"})",
                          R"({"vesk":{"tarvoxSeries":7}})", R"({"configTools":{}})", R"([])", R"({} {})",
                          R"({"developmentEnvironment":)", ""})
    EXPECT_FALSE(projects::DecodeManifest(bad)) << bad;
}

}  // namespace
