/*
 * Holds the manifest code to its contract: where a manifest lies, how it is found in a folder, how
 * its JSON is decoded and what text a new project gets. The lookup test builds real folders under
 * a temporary directory, while decoding and path tests work on literal text alone. Tests that
 * compare ids or whole rendered texts pass Fixed(), which pins the clock and the random bytes,
 * because NewInstanceID and RenderManifest otherwise draw on the system. The rendering test also
 * decodes its own output, so writer and reader are held to the same keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/manifest.h"
#include "tests/support/testutil.h"

namespace {

// A blank name falls back to the folder's last component, and a given one is trimmed first: "
// Demo \t" yields Demo.zkproj. A trailing backslash does not double, and forward slashes come out
// as backslashes.
TEST(Manifest, PathForName) {
  EXPECT_EQ(projects::ManifestPathForName("D:\\work\\blinky\\", ""), "D:\\work\\blinky\\blinky.zkproj");
  EXPECT_EQ(projects::ManifestPathForName("D:\\work\\blinky", "  Demo \t"), "D:\\work\\blinky\\Demo.zkproj");
  EXPECT_EQ(projects::ManifestPathForName("D:/work/blinky", " "), "D:\\work\\blinky\\blinky.zkproj");
}

// The path is trimmed and the extension compared without regard to case. A bare "zkproj" has no
// extension and fails, and in C:\p.zkproj\x the matching part belongs to the parent folder, so it
// does not count.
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
  // Three ranks are exercised: the folder's own name, then quillmere.zkproject, then the first
  // other manifest by byte value. 'B' is 0x42 and 'a' is 0x61, so B.zkproj precedes a.ZKPROJECT,
  // where an order that ignores case would turn them round.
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
    // The last component has to be "blinky", since the rows about the own name depend on the
    // folder being called that.
    const std::string dir = winpath::Join(testutil::MakeTempSubdir("find"), "blinky");
    ASSERT_TRUE(core::MakeDirs(dir));
    for (const auto& f : c.files) testutil::WriteTextFile(winpath::Join(dir, f), "{}");
    for (const auto& d : c.dirs) ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, d)));
    // An expected "" must stay empty; joined to the folder it would become a path and the rows
    // that find nothing would fail.
    const std::string want = *c.want ? winpath::Join(dir, c.want) : "";
    EXPECT_EQ(projects::FindManifestPath(dir), want);
  }
  // A folder that does not exist gives the empty text just like one without a manifest;
  // AllocatedTarvoxMCPPorts skips a folder on that answer.
  EXPECT_EQ(projects::FindManifestPath(winpath::Join(testutil::TestTempDir(), "missing")), "");
}

TEST(Manifest, DecodeMatchesKeysIgnoringCaseAndIsStrictAboutTypes) {
  // The unknown array is skipped without an error. The null for mcpConfig leaves the field empty,
  // which MCPConfigEntry later reads as ".mcp.json".
  auto m = projects::DecodeManifest(
      R"({"SCHEMA":1,"VESK":{"TarvoxSeries":"R90x","chip":"c"},"developmentenvironment":"vscode_gcc",)"
      R"("unknown":[1,2],"configTools":[{"type":"mcp","endpoint":"http://127.0.0.1:39190/mcp"}],"mcpConfig":null})");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Vesk.TarvoxSeries, "R90x");
  EXPECT_EQ(m->Vesk.Chip, "c");
  EXPECT_EQ(m->DevelopmentEnvironment, "vscode_gcc");
  // Stops the test here on a wrong count, as the next line indexes the first element.
  ASSERT_EQ(m->ConfigTools.size(), 1u);
  EXPECT_EQ(m->ConfigTools[0].Endpoint, "http://127.0.0.1:39190/mcp");
  EXPECT_EQ(m->MCPConfig, "");

  // Of two keys for one field the later in the document wins.
  auto later = projects::DecodeManifest(R"({"developmentEnvironment":"a","DevelopmentEnvironment":"b"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->DevelopmentEnvironment, "b");

  // Each failure is the decoder's own text.
  const struct {
    const char* bytes;
    // Only the start of the message has to match. Columns count from 1, and input that breaks off
    // is reported one past its end: the unfinished developmentEnvironment object has 26 bytes and
    // gives column 27, the empty text gives column 1.
    const char* wantPrefix;
  } bad[] = {
      {R"({"schema":"1"})", "json: cannot unmarshal string into field schema of type int"},
      {R"({"schema":1.5})", "json: cannot unmarshal number into field schema of type int"},
      {R"({"vesk":"R90x"})", "json: cannot unmarshal string into field vesk of type projects.ManifestVesk"},
      {R"({"vesk":{"tarvoxSeries":7}})", "json: cannot unmarshal number into field vesk.tarvoxSeries of type string"},
      {R"({"configTools":{}})", "json: cannot unmarshal object into field configTools of type []projects.ManifestConfigTool"},
      {R"([])", "json: cannot unmarshal array into field (document) of type projects.Manifest"},
      {R"({} {})", "parse error at line 1, column 4"},
      {R"({"developmentEnvironment":)", "parse error at line 1, column 27"},
      {"", "parse error at line 1, column 1"},
  };
  for (const auto& c : bad) {
    auto m = projects::DecodeManifest(c.bytes);
    ASSERT_FALSE(m) << c.bytes;
    EXPECT_TRUE(core::HasPrefix(m.error().Text(), c.wantPrefix)) << c.bytes << ": " << m.error().Text();
  }
}

// A name saved in the local code page (Notepad's "ANSI" on a Chinese system) is no UTF-8: the
// manifest still decodes, with replacement characters in place of those bytes.
TEST(Manifest, DecodeReadsBytesInTheLocalCodePage) {
  auto m = projects::DecodeManifest("{\"schema\":1,\"project\":{\"name\":\"\xb9\xa4\xb3\xcc\"},"
                                    "\"vesk\":{\"tarvoxSeries\":\"R90x\"}}\n");
  ASSERT_TRUE(m) << m.error().Text();
  // One U+FFFD for each bad byte: b9, a4 and b3 are continuation bytes with no lead, and cc is a
  // lead byte followed by a quote. Four bytes in, four EF BF BD sequences out, and the closing
  // quote survives, so the JSON still parses.
  EXPECT_EQ(m->Project.Name, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(m->Vesk.TarvoxSeries, "R90x");
}

// 2026-02-14T08:15:00Z, and random bytes 0xa0 0xa1 ... of the length asked for.
projects::TimeAndRandom Fixed() {
  projects::TimeAndRandom src;
  src.now = [] { return core::Clock::from_time_t(1771056900); };
  src.randomBytes = [](size_t n) -> core::Result<std::string> {
    std::string b;
    // Neighbouring bytes differ in their low digit, so a wrong byte or digit order would show.
    // Eight bytes print as a0a1a2a3a4a5a6a7.
    for (size_t i = 0; i < n; ++i) b += static_cast<char>(0xa0 + i);
    return b;
  };
  return src;
}

TEST(Manifest, InstanceID) {
  EXPECT_EQ(projects::NewInstanceID("Blinky_Demo", Fixed()).value(), "blinky_demo-20260214T081500Z-a0a1a2a3a4a5a6a7");
  // Two Chinese characters between blanks leave no usable letter, so the slug is "project".
  EXPECT_EQ(projects::NewInstanceID(" \xe5\xb7\xa5\xe7\xa8\x8b ", Fixed()).value(), "project-20260214T081500Z-a0a1a2a3a4a5a6a7");
  // Time and random part differ between two ids of one name.
  const std::string a = projects::NewInstanceID("p").value(), b = projects::NewInstanceID("p").value();
  // Both ids may carry the same second, in which case the 8 random bytes alone keep them apart.
  EXPECT_NE(a, b);
  // The timestamp is zero-padded and so has one width for any four-digit year; 16 is two
  // hexadecimal digits for each of 8 bytes.
  EXPECT_EQ(a.size(), std::string("p-20260214T081500Z-").size() + 16);
  auto failing = Fixed();
  failing.randomBytes = [](size_t) -> core::Result<std::string> { return core::Fail(core::NewError("no entropy")); };
  EXPECT_EQ(projects::NewInstanceID("p", failing).error().text, "生成工程实例 ID 失败：no entropy");
}

TEST(Manifest, RenderInFieldOrderWithDefaults) {
  projects::CreateRequest req;
  req.Name = "Blinky_Demo";
  req.DevelopmentEnvironment = "vscode_gcc";
  const projects::TarvoxSeriesOption series{"R90x", "R90x", "", false, false, ""};
  // Only the version is given: os, arch and createdAt must be filled in by RenderManifest, and the
  // empty last field must leave no key. createdAt shows the same instant as the timestamp inside
  // the id.
  auto text = projects::RenderManifest(req, series, projects::ManifestQuillmere{"v1.0.0.0", "", "", "", ""}, Fixed());
  ASSERT_TRUE(text) << text.error().text;
  // Comparing the whole text pins the key order, the indentation and the final line feed as well
  // as the values.
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": 1,\n"
            "  \"project\": {\n"
            "    \"id\": \"blinky_demo-20260214T081500Z-a0a1a2a3a4a5a6a7\",\n"
            "    \"name\": \"Blinky_Demo\"\n"
            "  },\n"
            "  \"vesk\": {\n"
            "    \"chip\": \"R90x\",\n"
            "    \"series\": \"R90x\",\n"
            "    \"tarvoxSeries\": \"R90x\"\n"
            "  },\n"
            "  \"quillmere\": {\n"
            "    \"version\": \"v1.0.0.0\",\n"
            "    \"os\": \"windows\",\n"
            "    \"arch\": \"amd64\",\n"
            "    \"createdAt\": \"2026-02-14T08:15:00Z\"\n"
            "  },\n"
            "  \"developmentEnvironment\": \"vscode_gcc\",\n"
            "  \"mcpConfig\": \".mcp.json\"\n"
            "}\n");
  // What it writes reads back.
  auto back = projects::DecodeManifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Schema, 1);
  EXPECT_EQ(back->Project.Name, "Blinky_Demo");

  struct Case {
    const char* chip;
    const char* wantChip;
    const char* wantSeries;
  };
  // No chip falls back to the series name; a known chip is trimmed and takes the series of its
  // table row; an unknown one is kept as typed with the series that was passed in.
  const Case cases[] = {{"", "R90x", "R90x"},
                        {" veskm717ka ", "veskm717ka", "VeskM71x"},
                        {"Custom", "Custom", "R90x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    req.Chip = c.chip;
    // No source is passed, so the id and createdAt differ from run to run; the checks below touch
    // only fields that do not depend on them.
    const auto j = nlohmann::ordered_json::parse(projects::RenderManifest(req, series, std::nullopt).value());
    EXPECT_EQ(j["vesk"]["chip"], c.wantChip);
    EXPECT_EQ(j["vesk"]["series"], c.wantSeries);
    EXPECT_EQ(j["vesk"]["tarvoxSeries"], "R90x");
    // Without a product record the three defaults are there all the same; never configTools.
    EXPECT_EQ(j["quillmere"].size(), 3u);
    EXPECT_FALSE(j.contains("configTools"));
  }
  // A name that is not valid UTF-8 (a folder's name) is written with the bytes replaced.
  req.Name = "a\xff";
  auto odd = projects::RenderManifest(req, series, std::nullopt, Fixed());
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find("\"name\": \"a\xEF\xBF\xBD\""), std::string::npos);
  auto failing = Fixed();
  failing.randomBytes = [](size_t) -> core::Result<std::string> { return core::Fail(core::NewError("no entropy")); };
  // RenderManifest hands on the error of NewInstanceID as it is, so the prefix appears once.
  EXPECT_EQ(projects::RenderManifest(req, series, std::nullopt, failing).error().text, "生成工程实例 ID 失败：no entropy");
}

}  // namespace
