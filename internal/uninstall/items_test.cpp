/*
 * Runs the uninstaller's rules over tables of inputs and expected results: ids, vendor names, the
 * plan and state JSON, command splitting and path comparison. Most cases are text alone; the test
 * that looks for programs first writes files into a temporary folder, because splitting a command
 * depends on which files exist. The JSON tests compare whole strings, so a changed key order or an
 * extra key fails them. Loops attach the input to a failure, which shows the row at fault.
 */
#include "internal/uninstall/items.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/core/winpath.h"
#include "internal/uninstall/commands.h"
#include "tests/support/testutil.h"

namespace {

using Ids = std::vector<std::string>;

// Three spellings of "toolchain" differ only in blanks or a tab and shrink to one; the blank
// entries vanish.
TEST(UninstallItems, IdsAreTrimmedDeduplicatedAndCheckedAsWritten) {
  EXPECT_EQ(uninstall::normalizeIDs({"toolchain", " toolchain", "", "  ", "tarvox", "toolchain\t"}),
            (Ids{"toolchain", "tarvox"}));
  EXPECT_TRUE(uninstall::validateIDs(uninstall::ItemIDs()));
  // Two ids are unknown here, and the error names the first, which differs from a real id only in
  // case.
  EXPECT_EQ(uninstall::validateIDs({"toolchain", "Toolchain", "nope"}).error().text, "无效的卸载项目：Toolchain");
  // Adding or removing a table row must change this number too.
  EXPECT_EQ(uninstall::ItemIDs().size(), 13u);
}

// Each row is put to both matchers, so a name accepted by the wrong one shows up as well. The near
// misses each break one rule: "My J-Link" has foreign text in front, "J-LinkV7" lacks the blank
// before the version, and "V7.94e Beta Tools" goes on after it.
TEST(UninstallItems, VendorNamesAreExact) {
  struct Case {
    const char* name;
    bool vscode, jlink;
  } cases[] = {
      {"Microsoft Visual Studio Code", true, false},
      {" microsoft visual studio code (User) ", true, false},
      {"Microsoft Visual Studio Code - Insiders", false, false},
      {"Microsoft Visual Studio Code Insiders (User)", false, false},
      {"Microsoft Visual Studio Code Helper", false, false},
      {"SEGGER J-Link V7.94e", false, true},
      {"J-Link V6.40", false, true},
      {"J-Link", false, true},
      {"SEGGER J-Link Software and Documentation Pack V7.96", false, true},
      {"J-Link RTT Viewer", false, false},
      {"J-Link leftovers", false, false},
      {"SEGGER J-Link V7.94e Beta Tools", false, false},
      {"My J-Link", false, false},
      {"J-LinkV7", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstall::isVSCodeDisplayName(c.name), c.vscode);
    EXPECT_EQ(uninstall::isJLinkDisplayName(c.name), c.jlink);
  }
  EXPECT_TRUE(uninstall::JLinkVendor().elevated);
  EXPECT_TRUE(uninstall::JLinkVendor().machineOnly) << "what runs elevated comes from the machine's list only";
  EXPECT_FALSE(uninstall::VSCodeVendor().machineOnly) << "VS Code's user setup registers for the user";
}

TEST(UninstallItems, PlanIsOneLineInItsKeyOrderAndReadsBack) {
  uninstall::Plan p;
  p.parentPid = 4242;
  p.originalExecutable = "C:\\Program Files\\Quillmere\\Quillmere.exe";
  p.installRoot = "C:\\Users\\u\\AppData\\Local\\Quillmere";
  p.itemIds = {"toolchain", "local-data"};
  // Too short for IsStageFolderName, which wants 16 digits; encoding and decoding carry the text
  // without judging it.
  p.stageDir = "C:\\Temp\\Quillmere-Uninstall-1";
  const std::string bytes = uninstall::EncodePlan(p);
  EXPECT_EQ(bytes,
            R"({"schema":1,"parentPid":4242,"originalExecutable":"C:\\Program Files\\Quillmere\\Quillmere.exe",)"
            R"("installRoot":"C:\\Users\\u\\AppData\\Local\\Quillmere","itemIds":["toolchain","local-data"],)"
            R"("stageDir":"C:\\Temp\\Quillmere-Uninstall-1"})");
  auto back = uninstall::DecodePlan(bytes);
  ASSERT_TRUE(back) << back.error().text;
  // Plan has no equality operator, so the decoded plan is compared by encoding it again.
  EXPECT_EQ(uninstall::EncodePlan(*back), bytes);

  // Covers text that is not exactly one JSON value, arrays where an object is needed, flat and
  // deeply nested, and known keys with values of the wrong type, a fraction for an integer
  // included.
  for (const char* bad : {"", "[]", "{\"parentPid\":\"1\"}", "{\"itemIds\":[1]}", "{\"schema\":1.5}",
                          "[[[[[[[[[[[[1]]]]]]]]]]]]", "{} {}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(uninstall::DecodePlan(bad));
  }
  // Plan itself defaults to schema 1, so this holds only because DecodePlan resets the field
  // before reading.
  EXPECT_EQ(uninstall::DecodePlan("{}")->schema, 0) << "a file without a schema is no plan";
}

// The first item has a warning and the second has none, so one string shows the key both present
// and left out. `error` is never set and must not appear.
TEST(UninstallItems, StateLeavesOutWhatIsEmpty) {
  uninstall::State s;
  EXPECT_EQ(nlohmann::ordered_json(s).dump(), R"({"items":[]})");
  s.items.push_back(uninstall::ItemTemplate("vscode-cpptools"));
  s.items.back().available = true;
  s.items.push_back(uninstall::ItemTemplate("credentials"));
  s.started = true;
  s.message = "m";
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"items":[{"id":"vscode-cpptools","title":"C/C++ 插件","description":"删除 ms-vscode.cpptools。",)"
            R"("available":true,"selectedByDefault":false,"warning":"通用插件，可能被其他 VS Code 工程使用。"},)"
            R"({"id":"credentials","title":"Calverion 登录凭据","description":"删除 Calverion AI 的本机登录凭据。",)"
            R"("available":false,"selectedByDefault":true}],"started":true,"message":"m"})");
}

// Quotes inside a word join rather than split: x"y z"w is the single token "xy zw". In the row
// with backslashes the second quote closes the quoting and the third opens it again, so the text
// ends inside quotes and the token is still kept.
TEST(UninstallCommands, WindowsCommandSplitting) {
  struct Case {
    const char* text;
    Ids tokens;
  } cases[] = {
      {R"("C:\Program Files\X\unins000.exe" /SILENT)", {R"(C:\Program Files\X\unins000.exe)", "/SILENT"}},
      {"a\t b  c", {"a", "b", "c"}},
      {R"(a "" b)", {"a", "b"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"(C:\a\ "b\"c")", {R"(C:\a\)", R"(b\c)"}},  // backslashes mean nothing
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall::splitWindowsCommand(c.text), c.tokens) << c.text;
}

TEST(UninstallCommands, SplitFindsProgramsAndAddsQuietSwitches) {
  // The blanks in both folder names matter: an unquoted command breaks at the first of them, and
  // only the search for an existing ".exe" prefix recovers the program.
  const std::string dir = testutil::MakeTempSubdir("Program Files\\Vendor App");
  const std::string unins = winpath::Join(dir, "unins000.exe"), msi = winpath::Join(dir, "MSIEXEC.EXE"),
                    plain = winpath::Join(dir, "Remove.exe");
  // The content does not matter, since nothing is run; the files only have to exist.
  for (const auto& f : {unins, msi, plain}) testutil::WriteTextFile(f, "MZ");

  // "Remove.exe" is neither known kind of uninstaller and gains no switches. The upper-case
  // MSIEXEC.EXE shows that the name is matched in any case, and the row with `quietUsed` keeps its
  // arguments unchanged.
  struct Case {
    std::string command;
    bool quietUsed;
    std::string program;
    Ids args;
  } cases[] = {
      {plain + " /S", false, plain, {"/S"}},  // unquoted, with a blank in the folder
      {"\"" + unins + "\" /LOG", false, unins, {"/LOG", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}},
      {"\"" + unins + "\" /SILENT", true, unins, {"/SILENT"}},
      {"\"" + msi + "\" /X{1-2}", false, msi, {"/X{1-2}", "/qn", "/norestart"}},
      {"  " + plain + "  ", false, plain, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto split = uninstall::splitCommand(c.command);
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(split->program, c.program);
    EXPECT_EQ(uninstall::appendQuietArguments(split->program, split->args, c.quietUsed), c.args);
    EXPECT_TRUE(uninstall::uninstallerCommandAvailable(c.command));
  }
  EXPECT_EQ(uninstall::splitCommand("  ").error().text, "empty command");
  // A pair of quotes is not blank, so it passes the first check and fails only when no token comes
  // out.
  EXPECT_EQ(uninstall::splitCommand("\"\"").error().text, "invalid command");
  EXPECT_FALSE(uninstall::uninstallerCommandAvailable(winpath::Join(dir, "gone.exe") + " /S"));
  EXPECT_FALSE(uninstall::uninstallerCommandAvailable("\"" + dir + "\""))  << "a folder is no program";
}

// "C:\Quillmere2" begins with the text of its root but not with the root and a backslash, so it
// lies outside. Dot segments are resolved before comparing: "C:\Q\..\Other" becomes "C:\Other".
TEST(UninstallCommands, PathsCompareCleanedAndIgnoringCase) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {R"(C:\Users\U\AppData\Local\Quillmere\Tarvox)", R"(c:\users\u\appdata\local\QUILLMERE)", true},
      {R"(C:\Q)", R"(C:\Q\)", true},
      {R"(C:\Q\a\..\b)", R"(C:\Q)", true},
      {R"(C:\Q\..\Other)", R"(C:\Q)", false},
      {R"(C:\Quillmere2)", R"(C:\Quillmere)", false},
      {R"(C:\x)", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall::isWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
  EXPECT_EQ(uninstall::cleanPath("  C:/a//b/./c/  "), R"(C:\a\b\c)");
  EXPECT_EQ(uninstall::cleanPath("   "), "");
}

// Case is ignored for the parent folder but counts for the stage's own name: "c:\temp" matches,
// while "quillmere-uninstall-" does not.
TEST(UninstallCommands, StageFoldersByPlaceAndName) {
  struct Case {
    const char* dir;
    bool stage;
  } cases[] = {
      {R"(C:\Temp\Quillmere-Uninstall-0123456789abcdef)", true},
      {R"(c:\temp\x\..\Quillmere-Uninstall-0123456789abcdef\)", true},
      {R"(C:\Temp\OtherApp)", false},
      {R"(C:\Temp)", false},
      {R"(C:\Temp\Sub\Quillmere-Uninstall-0123456789abcdef)", false},
      {R"(C:\Elsewhere\Quillmere-Uninstall-0123456789abcdef)", false},
      {R"(C:\Temp\Quillmere-Uninstall-)", false},
      {R"(C:\Temp\Quillmere-Uninstall-notes)", false},
      {R"(C:\Temp\Quillmere-Uninstall-0123456789ABCDEF)", false},
      {R"(C:\Temp\Quillmere-Uninstall-0123456789abcdef0)", false},
      {R"(C:\Temp\quillmere-uninstall-0123456789abcdef)", false},
  };
  // The temporary folder is given with a trailing backslash, which must not affect the match.
  for (const auto& c : cases) EXPECT_EQ(uninstall::isStageFolder(c.dir, "C:\\Temp\\"), c.stage) << c.dir;
  // Without a temporary folder even a well-formed stage name is refused.
  EXPECT_FALSE(uninstall::isStageFolder(R"(C:\Temp\Quillmere-Uninstall-0123456789abcdef)", ""));
}

}  // namespace
