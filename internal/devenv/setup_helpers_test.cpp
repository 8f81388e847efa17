/*
 * Table-driven checks of the repair planning, the PATH and folder helpers, the installer argument
 * splitter and the byte text. Each table row is fed to the function under test and compared with a
 * literal expectation, with the row's input printed on failure. Most of it is pure, but one test
 * changes the PATH of the test process and puts it back, and a few calls read the environment of
 * the machine.
 */
#include <gtest/gtest.h>

#include "internal/devenv/paths.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"

namespace {

using Ids = std::vector<std::string>;

// Reduces steps to their titles so that a whole plan compares with one list; ids and statuses are
// checked separately.
std::vector<std::string> Titles(const std::vector<devenv::SetupStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.Title);
  return out;
}

// Runs each row the way a repair does: the selected ids are completed first, and the plan is made
// from the completed list.
TEST(RepairPlan, CompletionAndSteps) {
  struct Case {
    Ids ids;
    bool vscodeInstalled;
    Ids completed;
    std::vector<std::string> plan;
    bool needsVSCodeClosed;
  };
  // The rows pair a selection with the VS Code state because the same toolchain id gives different
  // plans: { "arm-gcc" } gains the profile and extensions only when VS Code is installed.
  const Case cases[] = {
      {{"arm-gcc"},
       true,
       {"arm-gcc", "vscode-profile"},
       {"安装 Arm GCC", "安装 VS Code 插件", "配置 VS Code Profile", "验证已修复工具"},
       true},
      // Without VS Code a toolchain repair stays a toolchain repair.
      {{"arm-gcc", "make", "jlink"}, false, {"arm-gcc", "make", "jlink"}, {"安装 Arm GCC", "安装 Make", "安装 J-Link", "验证已修复工具"}, false},
      {{"vscode-mcu-debug-memory-view"},
       false,
       {"vscode-mcu-debug-memory-view", "vscode-profile"},
       {"安装 VS Code 插件", "配置 VS Code Profile"},
       true},
      {{"vscode"}, false, {"vscode", "vscode-profile"}, {"安装 VS Code", "安装 VS Code 插件", "配置 VS Code Profile"}, true},
      {{"file-association", "tarvox"}, true, {"file-association", "tarvox"}, {"准备 Tarvox", "注册工程文件关联"}, false},
      {{" make ", "make", "Make"}, false, {"make", "Make"}, {"安装 Make", "验证已修复工具"}, false},
      {{"jlink-merovant"}, true, {"jlink-merovant"}, {"同步 J-Link Merovant 芯片支持"}, false},
      {{"something-else"}, false, {"something-else"}, {"无需修复"}, false},
      {{}, false, {}, {"无需修复"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.ids, ",") + (c.vscodeInstalled ? " with VS Code" : " without VS Code"));
    const Ids completed = devenv::includeVSCodeProfileRepair(c.ids, c.vscodeInstalled);
    EXPECT_EQ(completed, c.completed);
    EXPECT_EQ(Titles(devenv::RepairStepsForIDs(completed)), c.plan);
    // Takes the raw ids, not the completed ones, because the function completes them itself.
    EXPECT_EQ(devenv::RepairNeedsVSCodeClosed(c.ids, c.vscodeInstalled), c.needsVSCodeClosed);
  }
  // Two tools give three steps, as the verification step is added at the end; hence index 2 with
  // id 3.
  const auto steps = devenv::RepairStepsForIDs({"make", "openocd"});
  EXPECT_EQ(steps[0].ID, 1);
  EXPECT_EQ(steps[2].ID, 3);
  EXPECT_EQ(steps[2].Status, "pending");
}

// Covers both directions of the id mapping: health ids to extensions, and which ids count as
// extension ids at all.
TEST(RepairPlan, ExtensionSelection) {
  struct Case {
    Ids ids;
    Ids extensions;
  };
  // The rows cover a bundle that expands to five members, an id that is mapped by hand, two
  // spellings that collapse into one, and the profile id, which means all managed extensions only
  // when it stands without another extension id.
  const Case cases[] = {
      {{"vscode-mcu-debug-memory-view"},
       {"mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view", "mcu-debug.rtos-views", "mcu-debug.peripheral-viewer",
        "marus25.cortex-debug"}},
      {{"vscode-openai-chatgpt"}, {"openai.chatgpt"}},
      {{"vscode-anthropic-claude-code", "VSCODE-ANTHROPIC-CLAUDE-CODE"}, {"anthropic.claude-code"}},
      {{"vscode-profile"},
       {"ms-vscode.cpptools", "mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view", "mcu-debug.rtos-views",
        "mcu-debug.peripheral-viewer", "marus25.cortex-debug", "anthropic.claude-code", "quillmere.quillmere-vscode"}},
      {{"vscode-profile", "vscode-ms-vscode-cpptools"}, {"ms-vscode.cpptools"}},
      {{"arm-gcc", "tarvox"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.ids, ","));
    EXPECT_EQ(devenv::RepairExtensionIDs(c.ids), c.extensions);
  }
  // "vscode" is the editor, not an extension, so it does not spoil a profile-only selection; an
  // extension id does.
  EXPECT_TRUE(devenv::profileOnlySelection({"arm-gcc", "vscode-profile", "vscode"}));
  EXPECT_FALSE(devenv::profileOnlySelection({"vscode-profile", "vscode-openai-chatgpt"}));
  EXPECT_FALSE(devenv::profileOnlySelection({"vscode"}));
  // The upper-case "VSCODE-X" is left out because the prefix is matched exactly, and the profile
  // id counts since it has the prefix.
  EXPECT_EQ(devenv::repairVSCodeExtensionIDs({"file-association", "vscode-profile", "VSCODE-X", "vscode-openai-chatgpt"}),
            (Ids{"vscode-profile", "vscode-openai-chatgpt"}));
  EXPECT_TRUE(devenv::RepairNeedsVerify({"OpenOCD"}));
  EXPECT_FALSE(devenv::RepairNeedsVerify({"jlink"}));
  EXPECT_EQ(devenv::Service::extensionStepTitle("marus25.cortex-debug"), "Cortex-Debug");
  EXPECT_EQ(devenv::Service::extensionStepTitle("openai.chatgpt"), "openai.chatgpt");
}

// Checks where a retry starts and what it leaves out, including lists that lack the failed step.
TEST(RepairPlan, RetryIdsFromAStep) {
  struct Case {
    Ids ids;
    const char* from;
    Ids want;
  };
  // "make" has position 1, so "arm-gcc" at 0 is cut and later ids stay in list order. The bundled
  // extension has no position and is dropped, while an unknown starting id keeps the whole trimmed
  // list.
  const Case cases[] = {
      {{"make", "arm-gcc", "vscode-profile"}, "make", {"make", "vscode-profile"}},
      {{"arm-gcc"}, "make", {}},
      {{"tarvox"}, "make", {"tarvox"}},
      {{"make", "vscode-quillmere-quillmere-vscode", "file-association"}, "make", {"make", "file-association"}},
      {{"make", "Make"}, "make", {"make"}},
      {{"b", " a "}, "not-canonical", {"b", "a"}},
      {{"make"}, "  ", {"make"}},
      {{}, "make", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.ids, ",") + " from " + c.from);
    EXPECT_EQ(devenv::repairIDsFrom(c.ids, c.from), c.want);
  }
  const auto& order = devenv::CanonicalRepairOrder();
  // An ASSERT, so the test stops here on a short list instead of indexing past its end below.
  ASSERT_EQ(order.size(), 17u);
  EXPECT_EQ(order[11], "vscode-marus25-cortex-debug");
  EXPECT_EQ(order[12], "vscode-anthropic-claude-code");
  EXPECT_EQ(order[16], "tarvox");
}

// Covers how PATH entries are compared, split and rebuilt, from single paths up to the real
// process variable.
TEST(PathLists, CompareAndRebuild) {
  // Case, slash direction, a trailing separator and ".." segments do not make paths differ, but a
  // longer last segment does.
  EXPECT_TRUE(devenv::SamePath("C:\\Tools\\", "c:\\tools"));
  EXPECT_TRUE(devenv::SamePath("C:\\a\\..\\Tools", "C:/TOOLS"));
  EXPECT_FALSE(devenv::SamePath("C:\\Tools", "C:\\Tools2"));

  EXPECT_EQ(devenv::SplitPathList(""), Ids{});
  // Blank entries vanish and the rest are trimmed, while quotes and duplicates survive the split;
  // they are dealt with at comparison time.
  EXPECT_EQ(devenv::SplitPathList(R"( "C:\q" ;;C:\a; C:\a )"), (Ids{"\"C:\\q\"", "C:\\a", "C:\\a"}));
  EXPECT_TRUE(devenv::PathListContains({"C:\\A\\b\\"}, "c:\\a\\.\\B"));
  // Entries are compared whole, so a parent folder does not count as contained.
  EXPECT_FALSE(devenv::PathListContains({"C:\\A\\b"}, "C:\\A"));
  EXPECT_TRUE(devenv::PathListContains({"C:\\ÄRGER\\Make"}, "c:\\ärger\\make")) << "every letter folds";
  EXPECT_TRUE(devenv::PathListContains({"\"C:\\Program Files\\x\\\""}, "c:\\program files\\X")) << "quotes do not count";

  const std::string R = "C:\\Users\\u\\AppData\\Local";
  struct Managed {
    std::string entry, root;
    bool want;
  };
  // An entry counts as managed when it lies below the root and ends in a known tool folder. The
  // "openocd" folder without "bin" and the root itself do not qualify, a blank root matches
  // nothing, and "LocalOther" guards against comparing by plain text prefix.
  const Managed managed[] = {
      {R + "\\Quillmere\\Toolchain\\openocd\\bin\\", R, true},
      {R + "\\Quillmere\\Toolchain\\gcc-arm-none-eabi\\bin", R, true},
      {R + "\\old\\make", R, true},
      {R + "\\Quillmere\\Toolchain\\openocd", R, false},
      {R, R, false},
      {"D:\\other\\make", R, false},
      {R + "\\x\\make", "", false},
      {"C:\\Users\\u\\AppData\\LocalOther\\make", R, false},
  };
  for (const auto& m : managed) EXPECT_EQ(devenv::IsManagedToolchainPath(m.entry, m.root), m.want) << m.entry;

  // Entries A and B; the current PATH holds B, an older toolchain folder C and an outside folder D.
  const std::string A = R + "\\Quillmere\\Toolchain\\make", B = R + "\\Quillmere\\Toolchain\\openocd\\bin";
  const std::string C = R + "\\Old\\gcc-arm-none-eabi\\bin", D = "C:\\Windows";
  // A and B come first in the given order and the blank is dropped. B is not repeated from the old
  // PATH, C goes because it is an older managed folder, and D with and without a trailing
  // backslash stays once.
  EXPECT_EQ(devenv::PrependedPathList({A, B, " "}, B + ";" + C + ";" + D + ";" + D + "\\", R), (Ids{A, B, D}));

  // PATH belongs to the whole test process, so it is restored for the tests that follow. The
  // EXPECT in between does not stop the test, so a mismatch still reaches the restore.
  const std::string saved = core::Getenv("PATH");
  core::Setenv("PATH", C + ";" + D);
  devenv::PrependProcessPath({A}, R);
  EXPECT_EQ(core::Getenv("PATH"), A + ";" + D);
  core::Setenv("PATH", saved);
}

// Covers splitting on blanks and the install folder switch whose value runs to the end of the
// text.
TEST(PathLists, InstallerArguments) {
  struct Case {
    const char* text;
    Ids args;
  };
  // After another argument, "/D=" and "/DIR=" keep the rest whole, inner double blanks included.
  // As the first argument, in lower case or as the longer "/DIRECTORY=", they split at blanks like
  // anything else.
  const Case cases[] = {
      {"/S /D=C:\\Program Files\\X", {"/S", "/D=C:\\Program Files\\X"}},
      {"  /S  ", {"/S"}},
      {"", {}},
      {"/D=C:\\Program Files\\X", {"/D=C:\\Program", "Files\\X"}},
      {"/S\t/DIR=C:\\A B  /q", {"/S", "/DIR=C:\\A B  /q"}},
      {"/S /d=C:\\A B", {"/S", "/d=C:\\A", "B"}},
      {"/S /DIRECTORY=x y", {"/S", "/DIRECTORY=x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(devenv::SplitWindowsArgs(c.text), c.args) << c.text;
}

// Checks the fallbacks for blank base folders and the unit boundaries of the byte text.
TEST(PathLists, FoldersAndByteCounts) {
  EXPECT_EQ(devenv::DefaultInstallDir(" ", "C:\\H"), "C:\\H\\Quillmere\\Toolchain");
  EXPECT_EQ(devenv::DefaultVSCodeInstallDir("C:\\L", "C:\\H"), "C:\\L\\Programs\\Microsoft VS Code");
  EXPECT_EQ(devenv::DefaultVSCodeInstallDir("", "C:\\H"), "C:\\H\\AppData\\Local\\Programs\\Microsoft VS Code");
  EXPECT_EQ(devenv::DownloadDir(" C:\\L "), "C:\\L\\Quillmere\\temp\\downloads");
  // Only the tail is compared, which leaves the base folder chosen for a blank argument open.
  EXPECT_TRUE(core::HasSuffix(devenv::DownloadDir(""), "\\Quillmere\\temp\\downloads"));

  // The cast makes the shift 64 bits wide; 5 << 30 does not fit in an int.
  const std::pair<int64_t, const char*> bytes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"}, {1048575, "1024.0 KiB"},
      {int64_t(5) << 30, "5.0 GiB"}};
  for (const auto& [n, text] : bytes) EXPECT_EQ(devenv::FormatBytes(n), text) << n;
}

}  // namespace
