/*
 * Exercises reading a project's chip model and IDE number out of a .drom archive, deriving a
 * series from the model, labelling IDE numbers, checking a chosen path and starting the tool on a
 * file. Archives are built in memory, written to the temp folder and read back by path, so ZIP
 * reading and record parsing are covered together. Failures are compared by message text, so a
 * change of wording in the code has to be made here too. The last test runs the fake tool itself
 * and pins the answers it gives on its command line.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "internal/tarvox/project.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

// Writing the same name again has to replace the earlier archive: the folder test below writes
// flagged.drom once per round and reads it back each time.
std::string WriteDrom(const std::string& name, const std::vector<fakes::ZipEntry>& entries) {
  const std::string path = winpath::Join(testutil::TestTempDir(), name);
  testutil::WriteTextFile(path, fakes::BuildZip(entries));
  return path;
}

// JSON padded with blanks to exactly `size` bytes.
std::string PaddedJSON(const std::string& json, size_t size) {
  // JSON allows blanks after the value, so the padding changes the size and nothing else. `size`
  // must be at least the length of `json`, as resize would otherwise cut the text.
  std::string s = json;
  s.resize(size, ' ');
  return s;
}

TEST(TarvoxProject, ReadsTheFirstMatchingEntryInAnyFolderAndCase) {
  // One archive holds several traps. The folder entry and readme.txt must be passed over, the
  // nested entry must match despite its letter case, and "second" would show up if the search went
  // on past the first match. The keys are in another letter case, the model has blanks to trim,
  // and the word after the closing brace must be ignored.
  const std::string path =
      WriteDrom("a.drom", {fakes::ZipDir("lastloadproject.dat/"), fakes::ZipFile("readme.txt", "x"),
                           fakes::ZipFile("proj/sub/lastLOADproject.DAT",
                                          R"({"MCUNAME_PACKG":"  VeskM717KA_LQFP48 ","projectIde":3} trailing)"),
                           fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"second"})")});
  auto p = tarvox::ReadLastLoadProject(path);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->mcuModel, "VeskM717KA_LQFP48");
  EXPECT_EQ(p->projectIDE, 3);
}

// An entry that only its attributes mark as a folder is a folder for the choice as for the read:
// the file entry after it is the one read.
TEST(TarvoxProject, AFolderFlaggedOnlyByItsAttributesIsSkipped) {
  const std::string model = R"({"mcuName_packg":"VeskP506RG"})";
  // Neither name ends in "/", so only the attributes tell. 0x10 is the DOS folder attribute; a
  // Unix mode sits in the upper 16 bits, where the 040000 part of 040755 means a folder. The
  // content is empty, so picking this entry would give no model.
  fakes::ZipEntry dos{"LastLoadProject.dat", "", false, fakes::kZipMadeByDos, 0x10};
  fakes::ZipEntry unix{"LastLoadProject.dat", "", false, fakes::kZipMadeByUnix, 040755u << 16};
  for (const fakes::ZipEntry& folder : {dos, unix}) {
    SCOPED_TRACE(folder.madeBy == fakes::kZipMadeByDos ? "DOS attributes" : "Unix mode");
    const std::string path = WriteDrom("flagged.drom", {folder, fakes::ZipFile("sub/lastloadproject.dat", model)});
    auto p = tarvox::ReadLastLoadProject(path);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->mcuModel, "VeskP506RG");
  }
}

TEST(TarvoxProject, ReadFailures) {
  const std::string model = R"({"mcuName_packg":"VeskP506RG"})";
  // The size rows meet at the limit: 1048576 bytes (1 MiB) are read, 1048577 are refused. That
  // second entry lies in a folder to show that the message carries the entry's full name.
  struct Case {
    const char* name;
    std::vector<fakes::ZipEntry> entries;
    bool raw;  // the file is not a zip
    // Null for a read that must succeed. Otherwise the message must begin with this text, and
    // whatever follows it is left open.
    const char* wantPrefix;
  } cases[] = {
      {"exact limit", {fakes::ZipFile("LastLoadProject.dat", PaddedJSON(model, 1048576))}, false, nullptr},
      {"one byte over", {fakes::ZipFile("p/LastLoadProject.dat", PaddedJSON(model, 1048577))}, false,
       "p/LastLoadProject.dat 文件过大"},
      {"missing", {fakes::ZipFile("other.dat", model)}, false, ".drom 未包含 LastLoadProject.dat"},
      {"not json", {fakes::ZipFile("LastLoadProject.dat", "{oops")}, false, "LastLoadProject.dat JSON 格式无效："},
      {"wrong type", {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"VeskP506RG","projectIDE":"3"})")},
       false, "LastLoadProject.dat JSON 格式无效："},
      // The error says the kind, never the value the file holds.
      {"wrong type, said without the value",
       {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"VeskP506RG","projectIDE":"sk-in-the-file"})")}, false,
       "LastLoadProject.dat JSON 格式无效：json: cannot unmarshal string into Go struct field LastLoadProject.projectIDE of "
       "type int"},
      {"number of the wrong kind, said without the value",
       {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"VeskP506RG","projectIDE":31415.9})")}, false,
       "LastLoadProject.dat JSON 格式无效：json: cannot unmarshal number into Go struct field LastLoadProject.projectIDE of "
       "type int"},
      {"blank model", {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"   ","projectIDE":1})")}, false,
       "LastLoadProject.dat 未包含 mcuName_packg"},
      {"model with a line feed", {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"VeskR90AB\n\n## Forged"})")},
       false, "LastLoadProject.dat 的 mcuName_packg 含有控制字符：\"VeskR90AB\\n\\n## Forged\""},
      {"model with a tab", {fakes::ZipFile("LastLoadProject.dat", R"({"mcuName_packg":"VeskR90AB\tx"})")}, false,
       "LastLoadProject.dat 的 mcuName_packg 含有控制字符："},
      {"not a zip", {}, true, "无法读取 .drom ZIP 文件："},
  };
  // Numbers the archives case0.drom, case1.drom and so on, so no row reads the file of another.
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = winpath::Join(testutil::TestTempDir(), "case" + std::to_string(i++) + ".drom");
    testutil::WriteTextFile(path, c.raw ? std::string("this is not a zip archive") : fakes::BuildZip(c.entries));
    auto p = tarvox::ReadLastLoadProject(path);
    if (!c.wantPrefix) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
      EXPECT_EQ(p->mcuModel, "VeskP506RG") << c.name;
      // The record has no projectIDE key, so the field keeps its default of 0.
      EXPECT_EQ(p->projectIDE, 0) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(core::HasPrefix(p.error().Text(), c.wantPrefix)) << c.name << ": " << p.error().Text();
      // The prefix ends at the colon, so a longer message proves that the archive's own error was
      // wrapped in.
      if (c.raw) {
        EXPECT_GT(p.error().Text().size(), std::string(c.wantPrefix).size()) << "the cause follows";
      }
    }
  }
}

TEST(TarvoxProject, InvalidUTF8IsReplacedBeforeParsing) {
  // 0xB9 is a continuation byte with no lead byte before it, so the text is not valid UTF-8. 0xCC
  // is a lead byte right before the closing quote: the replacement must leave that quote alone, or
  // the string would run on into the next key.
  const std::string path =
      WriteDrom("gbk.drom", {fakes::ZipFile("LastLoadProject.dat", "{\"name\":\"\xB9\xA4\xB3\xCC\",\"mcuName_packg\":\"VeskM717KA\"}")});
  auto p = tarvox::ReadLastLoadProject(path);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->mcuModel, "VeskM717KA");
}

TEST(TarvoxProject, SeriesOfAModel) {
  // The family is the letter and two digits after the prefix, so "VeskM717KA" gives M71 and the
  // rest is ignored. "VeskX1" and "VeskM7" are too short for that, "Vesk717" has a digit where the
  // letter belongs, and "OtherM717" lacks the prefix.
  struct Case {
    const char* model;
    const char* family;
  } cases[] = {{"VeskM717KA", "M71"}, {"veskm717ka", "M71"}, {" VeskP506RG_QFN32 ", "P50"},
               {"VeskX1", ""},       {"VeskM7", ""},       {"Vesk717", ""},
               {"OtherM717", ""},    {"", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(tarvox::MCUFamily(c.model), c.family) << c.model;
    auto s = tarvox::SeriesForMCU(c.model);
    if (*c.family) {
      ASSERT_TRUE(s) << c.model;
      EXPECT_EQ(*s, std::string(c.family) + "x");
    } else {
      ASSERT_FALSE(s) << c.model;
      EXPECT_EQ(s.error().Text(), std::string("无法从芯片型号识别 Tarvox 系列：") + c.model);
    }
  }
}

TEST(TarvoxProject, IDELabels) {
  // Numbers outside 0..4, negative ones included, get a label that shows the number and do not
  // count as VS Code.
  struct Case {
    int64_t value;
    const char* label;
    bool vscode;
  } cases[] = {{0, "Keil V5", false},         {1, "Keil V5.37", false},        {2, "IAR V8", false},
               {3, "VS Code + GCC", true},    {4, "VS Code + MDK v6", true},   {5, "未知类型（5）", false},
               {7, "未知类型（7）", false},   {-1, "未知类型（-1）", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tarvox::ProjectIDELabel(c.value), c.label) << c.value;
    EXPECT_EQ(tarvox::ProjectUsesVSCode(c.value), c.vscode) << c.value;
  }
}

TEST(TarvoxProject, ValidateProjectPath) {
  const std::string dir = testutil::TestTempDir();
  // The content is no archive: the check looks at the name and at the file being there, not at
  // what it holds. The upper-case extension must be accepted.
  testutil::WriteTextFile(winpath::Join(dir, "p.DROM"), "x");
  // Here .drom ends the folder's name and not the file's, which must not be enough.
  testutil::WriteTextFile(winpath::Join(dir, "x.drom", "plain"), "x");
  ASSERT_TRUE(core::MakeDirs(winpath::Join(dir, "folder.drom")));

  // The blanks around the path are trimmed, and the trimmed path is what comes back.
  auto ok = tarvox::ValidateProjectPath("  " + winpath::Join(dir, "p.DROM") + " ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, winpath::Join(dir, "p.DROM"));

  for (const std::string& bad : {std::string(""), std::string("   "), winpath::Join(dir, "x.drom", "plain"),
                                 winpath::Join(dir, "p.drom.txt")}) {
    auto r = tarvox::ValidateProjectPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "请选择有效的 .drom 工程文件") << bad;
  }
  // A folder that carries the extension is reported in the same words as a file that does not
  // exist.
  for (const std::string& missing : {winpath::Join(dir, "none.drom"), winpath::Join(dir, "folder.drom")}) {
    auto r = tarvox::ValidateProjectPath(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().Text(), ".drom 工程文件不存在：" + missing);
  }
}

// The fake chip tool records its start: working folder and arguments.
TEST(TarvoxProject, LaunchProjectStartsTheToolOnTheFile) {
  // The tool gets a folder of its own, apart from the project's, so the log line can show which of
  // the two became the working folder.
  const std::string tool = winpath::Join(testutil::MakeTempSubdir("tool"), "Drom.exe");
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("fake_drom"), tool));
  const std::string projectDir = testutil::MakeTempSubdir("proj");
  const std::string project = winpath::Join(projectDir, "demo.drom");
  testutil::WriteTextFile(project, "x");

  ASSERT_TRUE(tarvox::LaunchProject(tool, project, "M71x"));
  const std::string log = winpath::Join(winpath::Dir(tool), "drom-starts.log");
  std::string starts;
  // Polls for up to 6000 × 20 ms, two minutes, until the tool has written its log.
  for (int i = 0; i < 6000 && starts.empty(); ++i) {  // a program start on a busy Wine
    ::Sleep(20);
    starts = testutil::ReadTextFile(log);
  }
  // Comparing the whole log also proves that there was a single start, with the project path as
  // its one argument.
  EXPECT_EQ(starts, projectDir + "\t" + project + "\r\n");

  // A failed start must name the series, so the user can tell which tool is missing.
  auto missing = tarvox::LaunchProject(winpath::Join(projectDir, "nope.exe"), project, "M71x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("M71x"), std::string::npos) << missing.error().Text();
}

}  // namespace

namespace {

// The fake chip tool keeps the command-line contract that the projects and the editor rely on.
TEST(TarvoxFakeTool, AnswersTheAgentCommands) {
  const std::string tool = testutil::HelperProgram("fake_drom");
  auto hook = testutil::RunProgram(process::Command{tool, {"command", "claude_hook"}});
  ASSERT_TRUE(hook) << hook.error().Text();
  EXPECT_EQ(hook->exitCode, 0u);
  // The answer begins with the three bytes of a UTF-8 byte order mark, ahead of the heading.
  EXPECT_TRUE(core::HasPrefix(hook->stdoutBytes, "\xEF\xBB\xBF# Tarvox")) << hook->stdoutBytes;

  auto desc = testutil::RunProgram(process::Command{tool, {"C:\\p\\demo.drom", "mcp_desc"}});
  ASSERT_TRUE(desc) << desc.error().Text();
  EXPECT_EQ(desc->exitCode, 0u);
  // Both ends of each marker pair must be there, as text between two markers can only be cut out
  // when neither is missing.
  for (const char* marker : {"<!-- tarvox_command.description -->", "<!-- /tarvox_command.description -->",
                             "<!-- tarvox_command.command.description -->",
                             "<!-- /tarvox_command.command.description -->"})
    EXPECT_NE(desc->stdoutBytes.find(marker), std::string::npos) << marker;

  // An unknown command is told by exit code 2 alone; standard output stays empty, so nothing there
  // can be taken for an answer.
  auto unknown = testutil::RunProgram(process::Command{tool, {"command", "other"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->exitCode, 2u);
  EXPECT_EQ(unknown->stdoutBytes, "");
}

}  // namespace
