/*
 * Exercises the project list from its pure helpers up to whole loads on real folders. The first
 * tests feed in-memory entries and paths to slugging, path comparison, sorting, merging and path
 * listing; the next ones build folders and list files in temporary directories for the filter, the
 * series guess, the scan, the lenient read and the exact bytes written. The load tests build on a
 * tree whose inputs point inside one temporary folder and check which source wins, when the list
 * file is written, and that threads which load and write at once keep every entry. The whole-load
 * tests skip themselves where the fixed roots on drive D: exist, because their contents would
 * enter the results.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "tests/support/testutil.h"

namespace {

using projects::Summary;

// Chip, Board, AIProvider and the other fields stay empty, so a test sets just the ones it is
// about.
Summary Entry(std::string name, std::string path, std::string opened = "") {
  Summary s;
  // The ID is copied before the name is moved from on the next line; in the other order it would
  // be left with a moved-from string.
  s.ID = name;
  s.Name = std::move(name);
  s.Path = std::move(path);
  s.LastOpenedAt = std::move(opened);
  return s;
}

// Keeps order and duplicates, so comparing its result checks the order of a list and the number of
// its entries as well as the names.
std::vector<std::string> Names(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Name);
  return out;
}

// A project folder with a manifest (by default named after the folder).
std::string MakeProject(const std::string& parent, const std::string& name, const std::string& manifest = "{}") {
  // The manifest is <folder>\<name>.zkproj and its default text "{}" decodes but sets nothing, so
  // such a project has an unknown series and no development environment. The return value is the
  // folder, which is what an entry's Path holds, not the manifest.
  const std::string dir = winpath::Join(parent, name);
  testutil::WriteTextFile(winpath::Join(dir, name + ".zkproj"), manifest);
  return dir;
}

TEST(ProjectList, Slugify) {
  // Traced for "  My Project!! ": trimmed and lower-cased it is "my project!!", the blank and the
  // run "!!" each become one "-", giving "my-project-", and the trailing "-" is stripped. In "a
  // -b" the blank turns into "-" beside the "-" already there, and the two are not joined.
  const std::pair<const char*, const char*> cases[] = {
      {"Blinky_Demo", "blinky_demo"},
      {"  My Project!! ", "my-project"},
      {"a -b", "a--b"},  // "-" is kept; only runs of other characters become one "-"
      {"--a..", "a"},
      {"x.y-z_1", "x.y-z_1"},
      {"\xe9\xa1\xb9\xe7\x9b\xae", "project"},             // only characters outside the set
      {"Ab\xf0\x9f\x98\x80\xe4\xb8\xad" "Cd", "ab-cd"},     // a run of several characters is one "-"
      {"._-", "project"},
      {"", "project"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(projects::Slugify(in), want) << in;
}

TEST(ProjectList, UniqueStringsKeepsTheTrimmedFirstOfEachCleanedForm) {
  // The second and third texts clean and lower-case to c:\a\b like the first, and REL\x\.. cleans
  // to REL, which matches "rel". What is returned is the trimmed text and not the cleaned,
  // lower-cased key, so the first keeps its capitals.
  const std::vector<std::string> in = {" C:\\A\\b ", "c:\\a\\B\\", "C:/a/./b", "", "   ", "rel", "REL\\x\\..", "d"};
  EXPECT_EQ(projects::UniqueStrings(in), (std::vector<std::string>{"C:\\A\\b", "rel", "d"}));
}

TEST(ProjectList, IsFilesystemRoot) {
  // The path is cleaned before it is judged: C:\work\..\x becomes C:\x, whose parent is C:\, so it
  // is no root. "." would pass a plain "is its own parent" test and is false only as an exception.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\", true},          {" c:/ ", true},          {"D:", true},  // "D:." is its own parent
      {"\\\\host\\share\\", true}, {"\\\\host\\share", true}, {"\\", true},
      {"C:\\work", false},     {"C:\\work\\..\\x", false}, {"rel", false},
      {"", false},             {"  ", false},            {".", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(projects::IsFilesystemRoot(in), want) << in;
}

TEST(ProjectList, PathExists) {
  const std::string dir = testutil::MakeTempSubdir("exists");
  const std::string file = winpath::Join(dir, "f");
  testutil::WriteTextFile(file, "x");
  for (const std::string& p : {dir, file}) {
    auto r = projects::PathExists(p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(*r) << p;
  }
  // Windows reports a missing last component and a missing folder on the way as two different
  // errors. Both must come back as a plain false and not as an error.
  for (const std::string& p : {winpath::Join(dir, "missing"), winpath::Join(dir, "missing", "deeper")}) {
    auto r = projects::PathExists(p);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(*r) << p;
  }
}

TEST(ProjectList, SortOrdersByOpenedInstantThenLowerCasedName) {
  std::vector<Summary> list = {
      Entry("Beta", "p1"),
      Entry("zeta-late", "p2", "2026-03-05T14:07:10+08:00"),
      Entry("alpha", "p3"),
      Entry("Gamma", "p4", "garbage"),  // unparsable counts as never opened
      Entry("m-utc", "p5", "2026-03-05T06:07:09Z"),
      Entry("b-east", "p6", " 2026-03-05T14:07:09+08:00 "),  // the same instant as m-utc, trimmed
      Entry("alpha", "p7"),                                  // equal in both keys: stays after p3
      Entry("early", "p8", "2001-01-01T00:00:00Z"),
  };
  // 14:07:10+08:00 is 06:07:10Z, one second after m-utc, so zeta-late leads. b-east is 06:07:09Z,
  // the same instant as m-utc, and the names decide: "b-east" before "m-utc". The four entries
  // without a usable time share the zero time, fall behind even the one from 2001, and are ordered
  // by lower-cased name.
  projects::SortByLastOpened(list);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"zeta-late", "b-east", "m-utc", "early", "alpha", "alpha", "Beta",
                                                   "Gamma"}));
  // The two entries named alpha tie in both keys, so only their paths show that the sort kept p3
  // before p7.
  EXPECT_EQ(list[4].Path, "p3");
  EXPECT_EQ(list[5].Path, "p7");
  // These are the Unix seconds of 0001-01-01T00:00:00Z, the value that puts unparsable stamps
  // behind every real one.
  EXPECT_EQ(projects::ParseOpenedAt("nonsense").unixSeconds, -62135596800LL);
}

TEST(ProjectList, UpsertAndTouchCompareTheirOwnWays) {
  const std::vector<Summary> list = {Entry("a", "C:\\P\\A"), Entry("b", "C:\\p\\b\\"), Entry("c", "C:\\p\\c")};
  // Upsert compares the paths as they are, ignoring case only.
  const auto up = projects::UpsertSummary(list, Entry("new-a", "c:\\p\\a"));
  // The new entry takes the front and the old "a" disappears, since C:\P\A and c:\p\a differ in
  // case only.
  EXPECT_EQ(Names(up), (std::vector<std::string>{"new-a", "b", "c"}));
  // "C:\p\b" and the stored "C:\p\b\" differ by the trailing separator, which counts here, so the
  // old "b" stays and the result has four entries.
  EXPECT_EQ(Names(projects::UpsertSummary(list, Entry("new-b", "C:\\p\\b"))),
            (std::vector<std::string>{"new-b", "a", "b", "c"}));

  // Touch compares cleaned paths: the trailing separator and the blanks do not matter.
  std::vector<Summary> touched = list;
  // 1772690829 is 06:07:09Z on 5 March 2026; with the offset of 8 * 3600 = 28800 seconds the stamp
  // reads 14:07:09+08:00. The stamp follows the offset passed in, not the machine's zone, so the
  // expected text is the same everywhere.
  const core::ZonedTime at{1772690829, 0, 8 * 3600};
  EXPECT_TRUE(projects::TouchOpenedAt(touched, "  c:/P/B ", at));
  EXPECT_EQ(touched[1].LastOpenedAt, "2026-03-05T14:07:09+08:00");
  EXPECT_EQ(touched[0].LastOpenedAt, "");
  EXPECT_FALSE(projects::TouchOpenedAt(touched, "C:\\p\\none", at));
}

TEST(ProjectList, MergeKeepsTheFirstAndFillsOnlyItsGaps) {
  // The winner by position: it has the older lastOpenedAt and gaps in chip, environment and
  // modification time, so the merge can show both what it fills and what it leaves alone.
  Summary first = Entry("First", "C:\\Work\\Blinky", "2026-01-01T00:00:00Z");
  first.Chip = "Vesk";
  first.AIProvider = "claude";
  Summary second = Entry("second", "c:\\work\\blinky\\", "2026-02-02T00:00:00Z");
  second.Chip = "R90x";
  second.DevelopmentEnvironment = "vscode_gcc";
  second.LastModifiedAt = "2026-02-03T00:00:00Z";
  second.AIProvider = "codex";
  second.Board = "EVB";
  // Shares the path of the two before it but comes last, when the gaps are already filled; its
  // R70x and "other" must not replace R90x and vscode_gcc.
  Summary third = second;
  third.Chip = "R70x";
  third.DevelopmentEnvironment = "other";
  Summary other = Entry("other", "C:\\work\\other");
  other.Chip = "";
  Summary otherLater = Entry("other-later", "C:\\WORK\\OTHER");
  otherLater.Chip = "R50x";

  // Lists are taken in order, and entries in order within each. "First" is met first and "other"
  // second, which fixes their places; "second", "third" and "other-later" only feed those two, and
  // the entry with an empty path is dropped. Six entries become two.
  const auto merged =
      projects::MergeSummaries({{first, Entry("no-path", "")}, {other, second}, {third, otherLater}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Name, "First");
  EXPECT_EQ(merged[0].Path, "C:\\Work\\Blinky");  // as first recorded
  EXPECT_EQ(merged[0].Chip, "R90x");              // "Vesk" filled by the next source
  EXPECT_EQ(merged[0].DevelopmentEnvironment, "vscode_gcc");
  EXPECT_EQ(merged[0].LastModifiedAt, "2026-02-03T00:00:00Z");
  // Not one of the filled fields, so the later opening in "second" is ignored. A source that
  // should decide this value has to come earlier in the lists.
  EXPECT_EQ(merged[0].LastOpenedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(merged[0].AIProvider, "claude");
  // Board is empty in the first entry and "EVB" in a later one, yet it stays empty: being empty
  // does not make a field one that is filled.
  EXPECT_EQ(merged[0].Board, "");
  EXPECT_EQ(merged[1].Name, "other");
  EXPECT_EQ(merged[1].Chip, "R50x");  // an empty chip is filled as well
}

TEST(ProjectList, FilterKeepsFoldersWithAManifestAndStampsTheirTime) {
  const std::string root = testutil::MakeTempSubdir("filter");
  const std::string project = MakeProject(root, "keep");
  const std::string noManifest = winpath::Join(root, "plain");
  ASSERT_TRUE(core::MakeDirs(noManifest));
  const std::string file = winpath::Join(root, "file.zkproj");
  testutil::WriteTextFile(file, "{}");
  // The trailing separator checks that the stored spelling survives the filter, and the "stale"
  // text below that an existing modification time is overwritten rather than kept.
  Summary keep = Entry("keep", project + "\\");
  keep.LastModifiedAt = "stale";
  // Each of the other three entries fails one condition: "gone" does not exist, "plain" is a
  // folder without a manifest, and "file" exists and has the manifest's extension but is no
  // folder.
  const auto out = projects::FilterExistingSummaries(
      {Entry("gone", winpath::Join(root, "gone")), keep, Entry("plain", noManifest), Entry("file", file)});
  ASSERT_EQ(Names(out), std::vector<std::string>{"keep"});
  EXPECT_EQ(out[0].Path, project + "\\");
  auto stamp = core::ParseRFC3339(out[0].LastModifiedAt);
  ASSERT_TRUE(stamp) << out[0].LastModifiedAt;
  // The folder was changed moments ago, when the manifest was written into it, so its time must
  // lie near now. Five seconds of slack forward allow for rounding between the clocks; an hour
  // back is generous, yet still catches a stamp written with a wrong offset of more than that.
  const int64_t now = core::UnixSeconds(core::Clock::now());
  EXPECT_LE(stamp->unixSeconds, now + 5);
  EXPECT_GE(stamp->unixSeconds, now - 3600);
}

TEST(ProjectList, GuessSeries) {
  struct Case {
    const char* what;
    const char* manifest;  // null: no manifest
    const char* readme;    // null: no README.md
    const char* want;
  };
  // A README line counts only if it contains "Tarvox" in this case. In "Tarvox Rx1 R5x R6x" the
  // word Rx1 starts with R but ends with 1, so R5x is taken. A word glued to the name by the
  // full-width colon begins with T and does not match. A manifest value is returned as stored,
  // blanks included, whereas README words are stripped.
  const Case cases[] = {
      {"manifest series as stored", R"({"vesk":{"tarvoxSeries":" R90x "}})", "Tarvox R70x", " R90x "},
      {"blank manifest series falls to the README", R"({"vesk":{"tarvoxSeries":"  "}})", "Tarvox series R90x,\n",
       "R90x"},
      {"manifest that does not decode falls to the README", "{", "Uses Tarvox `R70x`\n", "R70x"},
      {"comma stripped", nullptr, "Tarvox series R90x,", "R90x"},
      {"full-width punctuation stripped", nullptr, "**Tarvox**\xEF\xBC\x9A R90x\xEF\xBC\x8C\xE3\x80\x82", "R90x"},
      {"glued to the name: not a word of its own", nullptr, "Tarvox\xEF\xBC\x9AR90x", "Vesk"},
      {"line without the word", nullptr, "chip R90x\ntarvox R70x\n", "Vesk"},
      {"first matching word of the first matching line", nullptr, "Tarvox Rx1 R5x R6x\r\nTarvox R7x", "R5x"},
      {"CRLF lines", nullptr, "Intro\r\nTarvox: R80x\r\n", "R80x"},
      {"nothing at all", nullptr, nullptr, "Vesk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs a folder of its own: a manifest or README left from the case before would
    // answer for the ones that have none.
    const std::string dir = winpath::Join(testutil::MakeTempSubdir("guess"), "blinky");
    ASSERT_TRUE(core::MakeDirs(dir));
    // Null means the file is not made at all, which differs from an empty or broken one: without a
    // manifest the guess goes straight to the README.
    if (c.manifest) testutil::WriteTextFile(winpath::Join(dir, "blinky.zkproj"), c.manifest);
    if (c.readme) testutil::WriteTextFile(winpath::Join(dir, "README.md"), c.readme);
    EXPECT_EQ(projects::GuessSeries(dir), c.want);
  }
}

TEST(ProjectList, GuessSeriesOfAnUnreadableManifestIsUnknownAtOnce) {
  const std::string dir = winpath::Join(testutil::MakeTempSubdir("locked"), "blinky");
  const std::string manifest = winpath::Join(dir, "blinky.zkproj");
  testutil::WriteTextFile(manifest, R"({"vesk":{"tarvoxSeries":"R90x"}})");
  testutil::WriteTextFile(winpath::Join(dir, "README.md"), "Tarvox R70x");
  // Opened without sharing, the manifest cannot be read by anyone else.
  HANDLE h = ::CreateFileW(core::FilePathW(manifest).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The README names R70x, so "Vesk" shows that a manifest that is there but cannot be read ends
  // the guess. One that reads but does not decode would fall through to the README.
  EXPECT_EQ(projects::GuessSeries(dir), "Vesk");
  ::CloseHandle(h);
  // With the handle closed the same folder gives the manifest's series, so the answer above came
  // from the lock and not from a badly made folder.
  EXPECT_EQ(projects::GuessSeries(dir), "R90x");
}

TEST(ProjectList, ScanRootTakesOnlyDirectSubfoldersWithAManifest) {
  const std::string root = testutil::MakeTempSubdir("scan");
  MakeProject(root, "Blinky Demo", R"({"developmentEnvironment":"vscode_gcc","vesk":{"tarvoxSeries":"R90x"}})");
  // A manifest that does not decode still makes the folder a project, because the scan asks only
  // that the file exists; chip and environment then fall back to "Vesk" and empty.
  MakeProject(root, "Alpha", "not json");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(root, "plain")));
  // "outer" has no manifest of its own and the scan does not descend, so neither it nor "inner" is
  // found.
  MakeProject(winpath::Join(root, "outer"), "inner");  // a manifest two levels down
  testutil::WriteTextFile(winpath::Join(root, "loose.zkproj"), "{}");
  // What a creation left behind when the program ended before its rename.
  testutil::WriteTextFile(winpath::Join(root, ".blinky-demo-quillmere-2604", "Blinky Demo.zkproj"), "{}");

  const auto found = projects::ScanRoot(root, "claude");
  // Alpha comes first although it was made second: the order is that of the folder names. The
  // loose file, the plain folder and the creation's temporary folder are absent, though the last
  // holds a manifest.
  ASSERT_EQ(Names(found), (std::vector<std::string>{"Alpha", "Blinky Demo"}));
  const Summary& b = found[1];
  EXPECT_EQ(b.ID, "blinky-demo");
  EXPECT_EQ(b.Path, winpath::Join(root, "Blinky Demo"));
  EXPECT_EQ(b.Chip, "R90x");
  EXPECT_EQ(b.DevelopmentEnvironment, "vscode_gcc");
  EXPECT_EQ(b.AIProvider, "claude");
  EXPECT_TRUE(core::ParseRFC3339(b.LastModifiedAt)) << b.LastModifiedAt;
  EXPECT_EQ(b.Board, "");
  EXPECT_EQ(b.LastOpenedAt, "");
  EXPECT_EQ(found[0].Chip, "Vesk");
  EXPECT_EQ(found[0].DevelopmentEnvironment, "");

  EXPECT_TRUE(projects::ScanRoot(winpath::Join(root, "missing"), "codex").empty());
}

TEST(ProjectList, CreationTempNames) {
  EXPECT_EQ(projects::CreationTempPrefix(" Blinky Demo "), ".blinky-demo-quillmere-");
  // The slug between the dot and "-quillmere-" must be one that Slugify can produce: ".", "_" and
  // "-" inside it are fine, but an empty slug or a capital letter is not. The tail must be digits
  // to the end, at least one, so "12a" and an empty tail fail. A looser test would hide a user's
  // own folder from the scan.
  const std::pair<const char*, bool> cases[] = {
      {".blinky-demo-quillmere-2604", true}, {".a.b_c-quillmere-0", true},  {".project-quillmere-12345678", true},
      {"blinky-quillmere-1", false},         {".blinky-quillmere-", false}, {".blinky-quillmere-12a", false},
      {".-quillmere-1", false},              {".Blinky-quillmere-1", false}, {".blinky-demo", false},
      {".git", false},
  };
  for (const auto& [name, temp] : cases) EXPECT_EQ(projects::IsCreationTempName(name), temp) << name;
}

TEST(ProjectList, SourcePathsInOrderAndUnique) {
  EXPECT_EQ(projects::LegacyStatePaths("C:\\w\\cwd", "C:\\apps\\q\\Quillmere.exe"),
            (std::vector<std::string>{"C:\\w\\cwd\\.pellarin\\projects.json", "C:\\w\\.pellarin\\projects.json",
                                      "C:\\apps\\q\\.pellarin\\projects.json",
                                      "C:\\apps\\.pellarin\\projects.json"}));
  // The working folder's parent of "." is "." itself; the executable's entries need its path.
  EXPECT_EQ(projects::LegacyStatePaths(".", ""), (std::vector<std::string>{".pellarin\\projects.json"}));

  // Nine candidates shrink to six. <home>\VeskProjects repeats the default root, whose spelling
  // with the trailing separator is kept as the first seen, and the executable lies in the working
  // folder, so its two roots repeat C:\w\cwd\MCUProjects and C:\w\MCUProjects.
  EXPECT_EQ(projects::ScanRoots("C:\\Users\\u\\VeskProjects\\", "C:\\Users\\u", "C:\\w\\cwd", "C:\\w\\cwd\\Q.exe"),
            (std::vector<std::string>{"C:\\Users\\u\\VeskProjects\\", "C:\\Users\\u\\MCUProjects",
                                      "C:\\w\\MCUProjects", "C:\\w\\cwd\\MCUProjects", "D:\\MCUProjects",
                                      "D:\\Projects\\MCUProjects"}));
  // A blank default root is dropped; a blank home gives relative names.
  EXPECT_EQ(projects::ScanRoots(" ", "", "C:\\w", ""),
            (std::vector<std::string>{"VeskProjects", "MCUProjects", "C:\\MCUProjects", "C:\\w\\MCUProjects",
                                      "D:\\MCUProjects", "D:\\Projects\\MCUProjects"}));
}

TEST(ProjectList, ReadFileIsLenient) {
  const std::string dir = testutil::MakeTempSubdir("read");
  const std::string path = winpath::Join(dir, "projects.json");
  struct Case {
    const char* what;
    const char* bytes;  // null: no file
    size_t count;
  };
  // One value of the wrong type costs the whole list: the entry with path 5 takes the valid C:\a
  // down with it, hence 0 and not 1. A null board is no wrong type, so both entries of the last
  // case are kept.
  const Case cases[] = {
      {"missing", nullptr, 0},
      {"not JSON", "{\"projects\": [", 0},
      {"a field of the wrong type", R"({"projects":[{"path":"C:\\a"},{"path":5}]})", 0},
      {"projects not a list", R"({"projects":{}})", 0},
      {"unknown keys and case-insensitive names",
       R"({"version":3,"PROJECTS":[{"Path":"C:\\a","NAME":"a","extra":[1]},{"path":"C:\\b","board":null}]})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case wrote, so that a case with null bytes really finds no file.
    testutil::RemoveTree(path);
    if (c.bytes) testutil::WriteTextFile(path, c.bytes);
    EXPECT_EQ(projects::ReadFile(path).size(), c.count);
  }
  // Reads the file the loop left behind, which is why the case with two entries has to stay last
  // in the table.
  const auto list = projects::ReadFile(path);
  EXPECT_EQ(list[0].Path, "C:\\a");
  EXPECT_EQ(list[0].Name, "a");
}

TEST(ProjectList, PersistWritesTheExactBytesSorted) {
  const std::string path = winpath::Join(testutil::TestTempDir(), "persist", "config", "projects.json");
  Summary b = Entry("Beta", "C:\\p\\beta");
  b.Chip = "R90x";
  b.DevelopmentEnvironment = "vscode_gcc";
  b.AIProvider = "codex";
  Summary a = Entry("alpha", "C:\\p\\alpha", "2026-03-05T14:07:09+08:00");
  a.ID = "alpha-1";
  a.Chip = "Vesk";
  a.Board = "EVB";
  a.AIProvider = "claude";
  a.LastModifiedAt = "2026-03-01T00:00:00+08:00";
  // Given in the wrong order on purpose: alpha has been opened and Beta has not, so Persist has to
  // swap them.
  std::vector<Summary> list = {b, a};
  ASSERT_TRUE(projects::Persist(path, list));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "Beta"}));  // the caller's list is sorted
  // Compared byte for byte, so a change of key order, indentation or a final line feed fails here.
  // Beta shows the empty board and the two empty times left out, while alpha's empty
  // developmentEnvironment is still written as "".
  EXPECT_EQ(testutil::ReadTextFile(path),
            "{\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": \"alpha-1\",\n"
            "      \"name\": \"alpha\",\n"
            "      \"path\": \"C:\\\\p\\\\alpha\",\n"
            "      \"chip\": \"Vesk\",\n"
            "      \"board\": \"EVB\",\n"
            "      \"developmentEnvironment\": \"\",\n"
            "      \"aiProvider\": \"claude\",\n"
            "      \"lastOpenedAt\": \"2026-03-05T14:07:09+08:00\",\n"
            "      \"lastModifiedAt\": \"2026-03-01T00:00:00+08:00\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"Beta\",\n"
            "      \"name\": \"Beta\",\n"
            "      \"path\": \"C:\\\\p\\\\beta\",\n"
            "      \"chip\": \"R90x\",\n"
            "      \"developmentEnvironment\": \"vscode_gcc\",\n"
            "      \"aiProvider\": \"codex\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Keys that were left out decode to empty strings, so nothing is lost on the way and the lists
  // are equal field by field.
  EXPECT_EQ(projects::ReadFile(path), list);

  std::vector<Summary> none;
  // An empty list is still written, as an array without elements; deciding not to write at all is
  // up to the load, not to Persist.
  ASSERT_TRUE(projects::Persist(path, none));
  EXPECT_EQ(testutil::ReadTextFile(path), "{\n  \"projects\": []\n}");

  // A file where the folder should be: the folder cannot be made.
  const std::string blocked = winpath::Join(testutil::TestTempDir(), "blocked");
  testutil::WriteTextFile(blocked, "x");
  EXPECT_FALSE(projects::Persist(winpath::Join(blocked, "config", "projects.json"), none));
}

// A temporary tree for whole loads: every folder the load reads lies inside it.
struct LoadTree {
  std::string top = testutil::MakeTempSubdir("load");
  projects::LoadInputs in;
  std::string listFile;

  // The working folder and the executable each lie two levels below the top because the load also
  // looks in their parent folders, here work and bin. With one level less, those parents would be
  // the top itself. The executable is never created, as only its path is used. DefaultAIProvider
  // stays blank, which the load turns into "codex".
  LoadTree() {
    in.InstallRoot = winpath::Join(top, "install");
    in.WorkingDir = winpath::Join(top, "work", "cwd");
    in.Home = winpath::Join(top, "home");
    in.DefaultProjectRoot = winpath::Join(top, "projects");
    in.ExecutablePath = winpath::Join(top, "bin", "app", "Quillmere.exe");
    (void)core::MakeDirs(in.WorkingDir);
    listFile = projects::ListFilePath(in.InstallRoot);
  }
  // Neither a scan root nor below one, so a project placed here can be reached only through a list
  // file that names it.
  std::string Elsewhere() const { return winpath::Join(top, "elsewhere"); }
};

// The fixed roots on drive D: are scanned by every load; where this machine has them, what a load
// finds is not up to the test.
bool FixedRootsPresent() {
  return osutil::DirExists("D:\\MCUProjects") || osutil::DirExists("D:\\Projects\\MCUProjects");
}

TEST(ProjectListLoad, WritesNothingWhenEverySourceIsEmpty) {
  if (FixedRootsPresent()) GTEST_SKIP() << "D:\\MCUProjects or D:\\Projects\\MCUProjects exists here";
  LoadTree t;
  EXPECT_TRUE(projects::LoadMergedSummaries(t.in).empty());
  EXPECT_FALSE(osutil::FileExists(t.listFile));
  // The load returns before Persist, the step that creates the config folder. Taking the lock
  // leaves no trace on disk either, since it is a named mutex and not a lock file.
  EXPECT_FALSE(osutil::DirExists(winpath::Dir(t.listFile)));
}

TEST(ProjectListLoad, StaleEntriesLeaveAnEmptyArray) {
  if (FixedRootsPresent()) GTEST_SKIP() << "D:\\MCUProjects or D:\\Projects\\MCUProjects exists here";
  LoadTree t;
  // The folder was never made, so the filter drops the entry. The result is empty but a source was
  // not, and that is the case in which the load still rewrites the file, clearing the dead entry.
  std::vector<Summary> stale = {Entry("gone", winpath::Join(t.top, "gone"))};
  ASSERT_TRUE(projects::Persist(t.listFile, stale));
  EXPECT_TRUE(projects::LoadMergedSummaries(t.in).empty());
  EXPECT_EQ(testutil::ReadTextFile(t.listFile), "{\n  \"projects\": []\n}");
}

TEST(ProjectListLoad, MergesListFileLegacyFilesAndScansAndWritesTheResult) {
  if (FixedRootsPresent()) GTEST_SKIP() << "D:\\MCUProjects or D:\\Projects\\MCUProjects exists here";
  LoadTree t;
  // Only in a legacy list file (the executable's parent folder): adopted and written.
  const std::string legacyOnly = MakeProject(t.Elsewhere(), "Legacy");
  Summary legacy = Entry("Legacy", legacyOnly);
  legacy.AIProvider = "claude";
  std::vector<Summary> legacyList = {legacy};
  ASSERT_TRUE(projects::Persist(winpath::Join(t.top, "bin", ".pellarin", "projects.json"), legacyList));
  // In the list file with a different spelling of the path than the scan finds: one entry, the
  // list file's, with its chip filled from the scan.
  const std::string scanned = MakeProject(t.in.DefaultProjectRoot, "Blinky", R"({"vesk":{"tarvoxSeries":"R90x"}})");
  // Lower-cased and with a trailing separator, the path still has the same cleaned, lower-cased
  // key as the one the scan builds. The list file is merged before the scans, so its name and
  // provider win, and its chip "Vesk" counts as a gap that the scan's R90x fills.
  Summary listed = Entry("listed-name", winpath::FromSlash(core::ToLower(scanned)) + "\\", "2026-03-05T06:07:09Z");
  listed.Chip = "Vesk";
  listed.AIProvider = "claude";
  // Found by the scans only (home and the executable's folder), with the default provider.
  MakeProject(winpath::Join(t.in.Home, "MCUProjects"), "alpha");
  MakeProject(winpath::Join(t.top, "bin", "app", "MCUProjects"), "Zed");
  // A folder without a manifest and a manifest two levels down are not projects.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(t.in.Home, "VeskProjects", "plain")));
  MakeProject(winpath::Join(t.in.Home, "VeskProjects", "outer"), "inner");
  // The second entry names a folder that does not exist and must be gone from both the result and
  // the rewritten file.
  std::vector<Summary> listFile = {listed, Entry("gone", winpath::Join(t.top, "gone"))};
  ASSERT_TRUE(projects::Persist(t.listFile, listFile));
  t.in.DefaultAIProvider = "";

  const auto got = projects::LoadMergedSummaries(t.in);
  // Only listed-name has an opening time, so it leads; the other three tie at the zero time and
  // follow by lower-cased name: alpha, legacy, zed.
  ASSERT_EQ(Names(got), (std::vector<std::string>{"listed-name", "alpha", "Legacy", "Zed"}));
  EXPECT_EQ(got[0].Chip, "R90x");
  EXPECT_EQ(got[0].AIProvider, "claude");
  EXPECT_EQ(got[1].AIProvider, "codex");
  EXPECT_EQ(got[2].AIProvider, "claude");
  // Persist sorts the very list that the load returns, so file and result agree in order as well
  // as in content.
  EXPECT_EQ(projects::ReadFile(t.listFile), got);

  // The legacy file is gone now, the list file keeps its project.
  testutil::RemoveTree(winpath::Join(t.top, "bin", ".pellarin"));
  EXPECT_EQ(Names(projects::LoadMergedSummaries(t.in)), Names(got));
}

TEST(ProjectListLoad, OverlappingLoadsAndWritersNeverLoseAnEntry) {
  if (FixedRootsPresent()) GTEST_SKIP() << "D:\\MCUProjects or D:\\Projects\\MCUProjects exists here";
  LoadTree t;
  // Entries that only the list file knows (imported from elsewhere): a lost write loses them.
  std::vector<Summary> seeded;
  // Real folders with manifests: the filter in each load would drop any seed whose folder is
  // missing, which would look like a lost write.
  for (int i = 0; i < 6; ++i) seeded.push_back(Entry("seed" + std::to_string(i), MakeProject(t.Elsewhere(), "seed" + std::to_string(i))));
  ASSERT_TRUE(projects::Persist(t.listFile, seeded));

  // The loaders make 4 * 15 = 60 loads and the writers 4 * (1 + 15) = 64, each of which rewrites
  // the list file.
  constexpr int kLoaders = 4, kLoads = 15, kWriters = 4;
  // Set to the full 8 before any thread starts, so the reader below cannot see 0 and stop early.
  // The reader does not count itself, or it would wait for its own end.
  std::atomic<int> running{kLoaders + kWriters};
  std::atomic<int> badReads{0}, reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoaders; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < kLoads; ++n) (void)projects::LoadMergedSummaries(t.in);
      --running;
    });
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      const std::string name = "added" + std::to_string(i);
      // The project is made before its entry is listed; in the other order, another thread's load
      // could find no manifest and filter the entry out again.
      const std::string dir = MakeProject(t.Elsewhere(), name);
      {
        // Held over the load, the insertion and the write. The load and Persist lock again inside,
        // which works because the lock is recursive on one thread. Without this outer lock another
        // thread could write between the two, and this Persist would put back a list without that
        // thread's entry.
        auto lock = projects::LockListFile(t.listFile);
        auto list = projects::UpsertSummary(projects::LoadMergedSummaries(t.in), Entry(name, dir));
        auto st = projects::Persist(t.listFile, list);
        EXPECT_TRUE(st) << st.error().text;
      }
      for (int n = 0; n < kLoads; ++n) (void)projects::LoadMergedSummaries(t.in);
      --running;
    });
  // Reads without the lock, as another process would: the file is always whole. A read holds the
  // file open, which makes a replace wait; the pause leaves the writers room between reads.
  threads.emplace_back([&] {
    while (running > 0) {
      // Goes through core::ReadFile because projects::ReadFile would take the lock and hide a torn
      // file. A read that fails is skipped and counted neither as a read nor as a bad one.
      if (auto bytes = core::ReadFile(t.listFile)) {
        ++reads;
        if (!nlohmann::json::accept(*bytes)) ++badReads;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Joined before the checks, so the counters and the list file are final when they are looked at.
  for (auto& th : threads) th.join();

  EXPECT_EQ(badReads, 0) << "of " << reads << " reads";
  std::set<std::string> names;
  for (const auto& s : projects::ReadFile(t.listFile)) names.insert(s.Name);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(names.count("seed" + std::to_string(i))) << i;
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(names.count("added" + std::to_string(i))) << i;
  // 6 seeds and 4 added make 10 names, so no name from outside the test has entered the list.
  EXPECT_EQ(names.size(), 6u + kWriters);
}

}  // namespace
