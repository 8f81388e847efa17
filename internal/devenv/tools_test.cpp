/*
 * Runs tool detection against a throwaway machine laid out in a temporary folder and compares the
 * returned records, texts included, with fixed expectations. A Machine redirects the environment,
 * then builds the service with callbacks that read the Machine's own fields; a test lays files or
 * swaps a callback and then calls detection. Since detection keeps no cache, one test can change
 * the disk and call again to see the difference. VS Code answers come either from callbacks that
 * return fixed data or from a profile service working on real profile files. The order of the
 * records matters, because many checks pick an item by its index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/devenv/devenv_json.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/devenv/tools.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/extensions.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using devenv::ToolStatus;
using Profile = vscode::ProfileHealth;

// The two vectors are of the same type and stand side by side: missing extensions first, missing
// settings second. Swapping them compiles, but changes which repair message is expected.
Profile P(bool exists, std::string dir, std::string settings, std::vector<std::string> missingExtensions,
          std::vector<std::string> missingSettings, std::string message) {
  Profile p;
  p.Exists = exists;
  p.Dir = std::move(dir);
  p.SettingsPath = std::move(settings);
  p.MissingExtensions = std::move(missingExtensions);
  p.MissingSettings = std::move(missingSettings);
  p.Message = std::move(message);
  return p;
}
// A healthy profile: it exists and both missing lists are empty. The "D" paths need not exist,
// because the injected query hands this record back without a look at the disk.
const Profile kReady = P(true, "D", "D\\settings.json", {}, {}, "Profile 已就绪。");

// Returns the path it was given, so a test can lay a file and keep the expected path in one
// statement.
std::string Touch(const std::string& path, const std::string& bytes = "x") {
  testutil::WriteTextFile(path, bytes);
  return path;
}

// A machine of the test's own: home, LOCALAPPDATA and both Program Files folders in its temporary
// tree, a PATH of the system folders only, and the service reading these.
struct Machine {
  // Member order matters here, because initialisers run top down: root must precede pf and pf86,
  // and local and home must precede toolchain. svc stands last, so it is destroyed first, before
  // the fields that its callbacks read.
  testutil::EnvScope env;
  std::string root = testutil::TestTempDir();
  std::string local = core::Getenv("LOCALAPPDATA");
  std::string home = core::Getenv("USERPROFILE");
  std::string pf = winpath::Join(root, "pf"), pf86 = winpath::Join(root, "pf86");
  std::string toolchain = devenv::DefaultInstallDir(local, home);
  std::string exe = winpath::Join(root, "app", "Quillmere.exe");
  std::string basePath;
  // The answer of the file association check. It is read at the time of the call, so a test may
  // change it after construction.
  bool associated = false;
  // Atomic because the installed-program searches may run side by side on several threads.
  std::atomic<int> regRuns{0};
  testutil::VSCodeFixture vs;
  std::shared_ptr<devenv::Service> svc;

  // Puts the environment in place before the service exists. The callbacks capture this, so a
  // Machine has to stay at its address for as long as the service is used.
  Machine() {
    // Cases of one test share its temporary tree: each starts from an empty machine.
    for (const std::string& dir : {pf, pf86, toolchain, winpath::Join(home, ".vscode")}) testutil::RemoveTree(dir);
    // Both folders are read from the environment at detection time, so without these two lines a
    // J-Link installed on the host could be found.
    env.Set("ProgramFiles", pf);
    env.Set("ProgramFiles(x86)", pf86);
    const std::string sys = core::Getenv("SystemRoot");
    // Keeps just the two system folders, so a compiler or make elsewhere on the host's PATH cannot
    // turn an expected MISSING into OK.
    basePath = winpath::Join(sys, "system32") + ";" + sys;
    env.Set("PATH", basePath);
    svc = devenv::NewService(
        nullptr, nullptr, "http://127.0.0.1:1/download/software/", nullptr, nullptr, [this] { return local; },
        [this] { return home; }, [this]() -> core::Result<std::string> { return exe; });
    // Wine's reg has no installed-program search: answer it as a Windows without J-Link would.
    svc->regQuery = [this](const std::vector<std::string>&) -> core::Result<std::string> {
      // Counts the call before failing it, which lets a test check how many searches one detection
      // makes.
      ++regRuns;
      return tl::unexpected(core::NewError("exit status 1"));
    };
    // True just for the exact path of this machine's program, so a check made with another path
    // counts as not associated.
    svc->fileAssociationRegistered = [this](const std::string& path) { return associated && path == exe; };
  }

  // Makes a folder under the user's .vscode\extensions and returns its path. The folder name
  // carries the id and the version, as in "mcu-debug.memory-view-0.0.25", and an empty folder is
  // enough to count as installed.
  std::string Extension(const std::string& folderName) {
    const std::string dir = winpath::Join(home, ".vscode", "extensions", folderName);
    (void)core::MakeDirs(dir);
    return dir;
  }
  // Every managed extension installed; Claude Code with its Windows program.
  void InstallAllExtensions(const std::string& ownVersion = "0.9.0") {
    // The product's own extension is skipped in the loop because it gets its own version below;
    // otherwise two versions of it would lie side by side.
    for (const auto& id : vscode::ManagedExtensionIDs())
      if (id != vscode::kQuillmereExtensionID) Extension(id + "-1.0.0");
    // An empty ownVersion gives a folder name that ends in a dash. The test that needs the bare id
    // has to remove that folder itself.
    Extension(std::string(vscode::kQuillmereExtensionID) + "-" + ownVersion);
    // Names the same 1.0.0 folder that the loop has already made, and adds the program without
    // which the Claude Code item is a WARNING.
    Touch(winpath::Join(Extension("anthropic.claude-code-1.0.0"), "resources", "native-binary", "claude.exe"));
  }
  std::map<std::string, std::string> AllEnabled(const std::string& ownVersion = "0.9.0") {
    std::map<std::string, std::string> m;
    for (const auto& id : vscode::ManagedExtensionIDs()) m[id] = "1.0.0";
    // Overwrites the "1.0.0" that the loop stored for the own extension.
    m[std::string(vscode::kQuillmereExtensionID)] = ownVersion;
    return m;
  }
  // The profile service over this machine, with the profile answers given.
  void UseProfileService(Profile profile, std::map<std::string, std::string> enabled) {
    // With a service set, the profile and enabled-extension queries are consulted; without one, no
    // extension counts as in use.
    svc->vscodeService = vs.Service();
    // The answers are captured by value, so the arguments may go out of scope while the service
    // still holds the callbacks.
    svc->vscodeQueries.profileHealth = [profile](const std::string&, const std::vector<std::string>&) { return profile; };
    svc->vscodeQueries.enabledExtensions = [enabled](const std::string&, const std::string&) { return enabled; };
    // Equal to the default ownVersion above, so an own extension installed with the defaults
    // counts as current. quillmereExtensionIsCurrent stays empty, which leaves the decision to the
    // comparison of version numbers.
    svc->vscodeQueries.carriedQuillmereVersion = [] { return std::string("0.9.0"); };
  }
  // Lays what both J-Link items need: the program, a device list naming both vendors, and the
  // three support folders. It also completes a half-filled folder, since an existing device list
  // is replaced.
  void LayCompleteJLink(const std::string& dir) {
    Touch(winpath::Join(dir, "JLink.exe"));
    Touch(winpath::Join(dir, "JLinkDevices.xml"),
          "<DataBase><Device><ChipInfo Vendor=\"Merovant\"/></Device><Device><ChipInfo Vendor=\"Calverion\"/></Device></DataBase>");
    for (const char* sub : {"Devices\\Merovant", "Devices\\Calverion", "Samples\\JFlash\\ProjectFiles\\Merovant"})
      (void)core::MakeDirs(winpath::Join(dir, sub));
  }
};

std::vector<std::string> IDs(const std::vector<ToolStatus>& items) {
  std::vector<std::string> out;
  for (const auto& t : items) out.push_back(t.ID);
  return out;
}

// Twelve items are possible; the profile item is left out here because neither VS Code nor the own
// extension is installed.
TEST(DetectTools, EmptyMachineGivesElevenItemsWithoutTheProfile) {
  Machine m;
  const auto items = m.svc->DetectTools();
  // The association item carries the program's path even when MISSING. The Cortex-Debug message
  // lists its members because that bundle has five; a bundle of one gets the short text.
  const std::vector<ToolStatus> want = {
      {"arm-gcc", "Arm GCC 编译器", "编译器", "MISSING", "", "", "未检测到 Arm GCC 编译器。", true},
      {"make", "Make", "构建系统", "MISSING", "", "", "未检测到 Make。", true},
      {"openocd", "OpenOCD", "调试烧录", "MISSING", "", "", "未检测到 OpenOCD。", true},
      {"jlink", "J-Link", "调试烧录", "MISSING", "", "", "未检测到 J-Link。", true},
      {"jlink-merovant", "J-Link Merovant 芯片支持", "调试烧录", "MISSING", "", "", "未检测到 J-Link，无法检查芯片支持。", true},
      {"vscode", "VS Code", "编辑器", "MISSING", "", "", "未检测到 VS Code。", true},
      {"file-association", "工程文件关联", "开发入口", "MISSING", "", m.exe, "未关联 .drom、.zkproj 和 .zkproject。", true},
      {"vscode-ms-vscode-cpptools", "C/C++ 插件", "VS Code 插件", "MISSING", "", "", "未检测到 C/C++ 插件。", true},
      {"vscode-marus25-cortex-debug", "Cortex-Debug 插件", "VS Code 插件", "MISSING", "", "",
       "Cortex-Debug 插件 所需组件未安装：Debug Tracker、Memory View、RTOS Views、Peripheral Viewer、Cortex-Debug。", true},
      {"vscode-anthropic-claude-code", "Claude Code 插件", "VS Code 插件", "MISSING", "", "", "未检测到 Claude Code 插件。", true},
      {"vscode-quillmere-quillmere-vscode", "Quillmere VS Code 插件", "VS Code 插件", "MISSING", "", "",
       "未检测到 Quillmere VS Code 插件。", true},
  };
  EXPECT_EQ(items, want);
  // The page form: version and path left out when empty, keys in their order.
  EXPECT_EQ(nlohmann::ordered_json(items[0]).dump(),
            R"({"id":"arm-gcc","name":"Arm GCC 编译器","category":"编译器","status":"MISSING","message":"未检测到 Arm GCC 编译器。","required":true})");
  EXPECT_EQ(nlohmann::ordered_json(items[6])["path"], m.exe);
  // The constants name the same ids in the same order.
  const std::vector<std::string_view> constants = {
      devenv::kHealthArmGCC,   devenv::kHealthMake,       devenv::kHealthOpenOCD,           devenv::kHealthJLink,
      devenv::kHealthJLinkMerovant, devenv::kHealthVSCode, devenv::kHealthFileAssociation, devenv::kHealthCppTools,
      devenv::kHealthCortexDebug, devenv::kHealthClaudeCode, devenv::kHealthQuillmereExtension};
  // Stops the test on a length mismatch, so the loop cannot index past the end of items.
  ASSERT_EQ(constants.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].ID, constants[i]);
}

// Checks the search order with the same tool in several places, then adds a better place and
// detects again.
TEST(DetectTools, CommandLineToolsFromThePathThenTheirFixedPlaces) {
  Machine m;
  const std::string userBin = winpath::Join(m.root, "user bin");
  const std::string gccOnPath = Touch(winpath::Join(userBin, "arm-none-eabi-gcc.exe"));
  Touch(winpath::Join(m.toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe"));
  const std::string make = Touch(winpath::Join(m.toolchain, "make", "make.exe"));
  (void)core::MakeDirs(winpath::Join(m.toolchain, "openocd", "bin", "openocd.exe"));  // a folder is no tool
  const std::string jlink86 = Touch(winpath::Join(m.pf86, "SEGGER", "JLink", "JLink.exe"));
  // The entry is quoted and holds a space, so the compiler is found there only if the quotes are
  // taken off before the folder is searched.
  m.env.Set("PATH", "\"" + userBin + "\";" + m.basePath);

  auto items = m.svc->DetectTools();
  EXPECT_EQ(items[0].Status, "OK");
  EXPECT_EQ(items[0].Path, gccOnPath);  // the PATH comes before the toolchain folder
  EXPECT_EQ(items[0].Message, "已检测到 Arm GCC 编译器。");
  EXPECT_EQ(items[1].Path, make);
  EXPECT_EQ(items[2].Status, "MISSING");
  EXPECT_EQ(items[3].Path, jlink86);
  EXPECT_EQ(items[3].Message, "已检测到 J-Link。");

  const std::string jlinkPF = Touch(winpath::Join(m.pf, "SEGGER", "JLink", "JLink.exe"));
  // The copy in Program Files now wins over the one in Program Files (x86), which shows the
  // candidate order and that the earlier result was not kept.
  EXPECT_EQ(m.svc->DetectTools()[3].Path, jlinkPF);
  EXPECT_EQ(devenv::jlinkCandidates("T"),
            (std::vector<std::string>{jlinkPF, jlink86, "T\\SEGGER\\J-Link\\JLink.exe"}));
}

TEST(DetectTools, JLinkChipSupport) {
  Machine m;
  // Found through the toolchain's own folder, holding only the device list, without both vendors.
  const std::string dir = winpath::Join(m.toolchain, "SEGGER", "J-Link");
  Touch(winpath::Join(dir, "JLinkDevices.xml"), "<DataBase><Device><ChipInfo Vendor=\"ST\"/></Device></DataBase>");
  for (const char* sub : {"Devices\\Merovant", "Devices\\Calverion", "Samples\\JFlash\\ProjectFiles\\Merovant"})
    (void)core::MakeDirs(winpath::Join(dir, sub));
  // Called directly with the toolchain folder. The three support folders exist, so the message
  // names just the two vendors absent from the device list.
  ToolStatus t = m.svc->detectJLinkMerovantDevices(m.toolchain);
  EXPECT_EQ(t.Status, "ERROR");
  EXPECT_EQ(t.Path, dir);
  EXPECT_EQ(t.Message, "芯片支持不完整：JLinkDevices.xml: Merovant、JLinkDevices.xml: Calverion。");
  // The two items use different evidence: chip support accepts a folder that holds the device
  // list, while the jlink item wants JLink.exe itself.
  EXPECT_EQ(m.svc->DetectTools()[3].Status, "MISSING");  // no JLink.exe: the jlink item differs

  m.LayCompleteJLink(dir);
  t = m.svc->DetectTools()[4];
  EXPECT_EQ(t.ID, "jlink-merovant");
  EXPECT_EQ(t.Status, "OK");
  EXPECT_EQ(t.Path, dir);
  EXPECT_EQ(t.Message, "芯片支持已就绪。");
  // Three look-ups ran: the direct call and two DetectTools calls, with four queries each, so 12.
  // A DetectTools call thus makes one search although two of its items depend on J-Link.
  EXPECT_EQ(m.regRuns.load(), 3 * 4);  // the installed-program search of the four roots, once per look-up
}

TEST(DetectTools, FileAssociationItem) {
  Machine m;
  m.associated = true;
  ToolStatus t = m.svc->detectProjectFileAssociationTool();
  EXPECT_EQ(t.Status, "OK");
  EXPECT_EQ(t.Path, m.exe);
  EXPECT_EQ(t.Message, ".drom、.zkproj 和 .zkproject 已关联。");
  // A failed look-up of the program is an ERROR with an empty path, not MISSING, since there is
  // nothing to register.
  m.svc->executable = []() -> core::Result<std::string> { return tl::unexpected(core::NewError("boom")); };
  t = m.svc->detectProjectFileAssociationTool();
  EXPECT_EQ(t.Status, "ERROR");
  EXPECT_EQ(t.Path, "");
  EXPECT_EQ(t.Message, "无法定位 Quillmere 程序，无法注册工程文件关联。");
  // A path of blanks alone is treated like a failed look-up.
  m.svc->executable = []() -> core::Result<std::string> { return std::string("  "); };
  EXPECT_EQ(m.svc->detectProjectFileAssociationTool().Status, "ERROR");
}

// registerProjectFileAssociation runs as a step of a job; its log line lands in the job's log.
TEST(DetectTools, RegisterProjectFileAssociation) {
  // Each row breaks one step of the registration: finding the program, writing, or checking
  // afterwards. checkPasses has no effect in the two middle rows, because the steps before it fail
  // first.
  struct Case {
    const char* name;
    bool exeFails, writeFails, checkPasses;
    std::string error;  // "" for success
  } cases[] = {
      {"success", false, false, true, ""},
      {"no executable", true, false, true, "定位 Quillmere 程序失败：boom"},
      {"write refused", false, true, true, "注册工程文件关联失败：access denied"},
      {"check fails", false, false, false, "注册工程文件关联后校验失败，请检查 Windows 或安全软件是否阻止了注册表写入"},
  };
  for (const auto& c : cases) {
    Machine m;
    std::vector<std::string> written;
    m.svc->executable = [&]() -> core::Result<std::string> {
      if (c.exeFails) return tl::unexpected(core::NewError("boom"));
      return m.exe;
    };
    // Stands in for the registry write. Setting associated here decides what the check after the
    // write sees, so "check fails" is a write that reports success but leaves no association.
    m.svc->writeFileAssociation = [&](const std::string& exe) -> core::Status {
      written.push_back(exe);
      if (c.writeFails) return core::Fail(core::NewError("access denied"));
      m.associated = c.checkPasses;
      return {};
    };
    std::string err = "not run";
    // Replaces the whole setup body, so the job runs the registration and nothing else. The error
    // text is kept in err and read after the job has ended.
    m.svc->bodies.setup = [&](const core::Ctx&, const std::string&) {
      core::Status st = m.svc->registerProjectFileAssociation();
      err = st ? "" : st.error().Text();
      return st;
    };
    m.svc->StartSetup("");
    devenv::SetupState s;
    // Waits at most 12000 times 10 ms, two minutes. The state is fetched anew in the condition, so
    // after the loop s holds the last one, logs included.
    for (int i = 0; i < 12000 && (s = m.svc->GetSetupState()).Running; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(s.Running) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    // The write is tried exactly once with this machine's path, and not at all when the program
    // cannot be found.
    EXPECT_EQ(written, c.exeFails ? std::vector<std::string>{} : std::vector<std::string>{m.exe}) << c.name;
    size_t lines = 0;
    // Compares the end of the line because other text precedes the tag. HasSuffix adds 1 for a
    // match, so the sum is the number of such lines.
    for (const auto& line : *s.Logs) lines += core::HasSuffix(line, " [文件关联] 已关联 .drom、.zkproj 和 .zkproject。");
    EXPECT_EQ(lines, c.error.empty() ? 1u : 0u) << c.name;
  }
}

TEST(DetectTools, VSCodeWithoutAProfileService) {
  Machine m;
  ASSERT_TRUE(m.vs.InstallVSCode());
  m.InstallAllExtensions();
  const auto items = m.svc->DetectTools();
  // The installed VS Code brings the profile item in, so the bundles move from index 7 to 8 and
  // end at 11.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[5].Status, "OK");
  EXPECT_EQ(items[5].Path, m.vs.vscodeDir);
  EXPECT_EQ(items[5].Message, "已检测到 VS Code。");
  EXPECT_EQ(items[7], (ToolStatus{"vscode-profile", "Quillmere Profile", "VS Code", "MISSING", "", "",
                                   "未检测到 VS Code Profile。", true}));
  // Every member is there, but with no command and no enabled list nothing counts as in use.
  for (size_t i = 8; i < 12; ++i) {
    EXPECT_EQ(items[i].Status, "MISSING") << items[i].ID;
    EXPECT_EQ(items[i].Message, "未检测到 " + items[i].Name + "。");
    EXPECT_FALSE(items[i].Path.empty()) << items[i].ID;  // the lead's folder, whatever the status
  }
}

// Shows that the path follows the fault: the profile folder for missing extensions, the settings
// file for outdated settings. The second row has both faults, and the extensions win, with the
// count 2 taken from the length of the list.
TEST(DetectTools, ProfileItemRows) {
  const std::string dir = "C:\\P\\profiles\\-da0d49a8";
  struct Case {
    Profile profile;
    ToolStatus want;
  } cases[] = {
      {P(false, "", "", {}, {}, "未检测到 VS Code Profile。"), {"", "", "", "MISSING", "", "", "未检测到 VS Code Profile。", true}},
      {P(true, dir, dir + "\\settings.json", {"a.b", "c.d"}, {"x"}, "Profile 中有插件未启用。"),
       {"", "", "", "ERROR", "", dir, "Profile 中有 2 个插件未启用，需要修复。", true}},
      {P(true, dir, dir + "\\settings.json", {}, {"terminal.integrated.env.windows"}, "Profile 配置需要更新。"),
       {"", "", "", "ERROR", "", dir + "\\settings.json", "Profile 配置需要更新，请一键修复。", true}},
      {P(true, dir, dir + "\\settings.json", {}, {}, "Profile 已就绪。"), {"", "", "", "OK", "", dir, "Profile 已就绪。", true}},
  };
  for (auto& c : cases) {
    Machine m;
    m.UseProfileService(c.profile, {});
    std::pair<std::string, std::vector<std::string>> asked;
    // Replaces the callback set just above with one that also records what it was asked for.
    m.svc->vscodeQueries.profileHealth = [&](const std::string& name, const std::vector<std::string>& ids) {
      asked = {name, ids};
      return c.profile;
    };
    ToolStatus t = m.svc->detectVSCodeProfileTool();
    // These three fields are the same in every row, so the table leaves them blank and they are
    // filled in here; the loop variable is non-const for that reason.
    c.want.ID = "vscode-profile";
    c.want.Name = "Quillmere Profile";
    c.want.Category = "VS Code";
    EXPECT_EQ(t, c.want) << c.want.Message;
    EXPECT_EQ(asked.first, "Quillmere");
    EXPECT_EQ(asked.second, vscode::ManagedExtensionIDs());
  }
}

// The profile item and the bundles from the real profile files that VS Code keeps.
TEST(DetectTools, ProfileAndBundlesFromTheProfileFiles) {
  Machine m;
  ASSERT_TRUE(m.vs.InstallVSCode());
  m.InstallAllExtensions();
  // Sets the service but no queries, so detection falls back on the service's own reading of the
  // profile files.
  m.svc->vscodeService = m.vs.Service();
  EXPECT_EQ(m.svc->detectVSCodeProfileTool(),
            (ToolStatus{"vscode-profile", "Quillmere Profile", "VS Code", "MISSING", "", "", "未检测到 VS Code Profile。", true}));

  auto dir = m.svc->vscodeService->ensureVSCodeProfileDir("Quillmere");
  ASSERT_TRUE(dir) << dir.error().Text();
  ToolStatus t = m.svc->detectVSCodeProfileTool();
  EXPECT_EQ(t.Status, "ERROR");
  EXPECT_EQ(t.Path, *dir);
  // Eight is one for C/C++, five for Cortex-Debug, one for Claude Code and one for the own
  // extension.
  EXPECT_EQ(t.Message, "Profile 中有 8 个插件未启用，需要修复。");
  // Installed, listed nowhere, and VS Code's command line is there: installed but not in use.
  EXPECT_EQ(m.svc->detectVSCodeExtensionTools()[0].Message, "C/C++ 插件 已安装。");

  // Enabling every managed extension empties the first list of faults, so the settings fault
  // hidden behind it comes to light.
  for (const auto& id : vscode::ManagedExtensionIDs()) {
    auto st = m.svc->vscodeService->enableExtensionForProfileFile("Quillmere", id);
    ASSERT_TRUE(st) << id << ": " << st.error().Text();
  }
  t = m.svc->detectVSCodeProfileTool();
  EXPECT_EQ(t.Status, "ERROR");  // the managed settings were never merged
  EXPECT_EQ(t.Path, winpath::Join(*dir, "settings.json"));
  EXPECT_EQ(t.Message, "Profile 配置需要更新，请一键修复。");
  const auto bundles = m.svc->detectVSCodeExtensionTools();
  ASSERT_EQ(bundles.size(), 4u);
  // The bundles are judged by installed and enabled extensions alone, so they report enabled while
  // the profile item is still an ERROR over its settings.
  for (const auto& b : bundles) EXPECT_EQ(b.Message, b.Name + " 已启用。") << b.ID;
}

TEST(DetectTools, OwnExtensionAloneBringsTheProfileItem) {
  Machine m;
  m.Extension(std::string(vscode::kQuillmereExtensionID) + "-0.9.0");
  EXPECT_EQ(m.svc->DetectTools().size(), 11u);  // without the profile service it cannot count
  // The enabled map is empty: the installed folder alone is enough to bring in the profile item
  // once a service is set.
  m.UseProfileService(kReady, {});
  const auto items = m.svc->DetectTools();
  EXPECT_EQ(IDs(items)[7], "vscode-profile");
  EXPECT_EQ(items.size(), 12u);
  EXPECT_EQ(items[5].Status, "MISSING");
}

// Feeds the bundle rule directly with maps from folder name to path, so the short values "M", "P"
// and "L" show which folder was taken.
TEST(DetectTools, ExtensionBundleRows) {
  Machine m;
  const std::string cortex(vscode::kCortexDebugExtensionID);
  const std::vector<std::string> members = {"mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view",
                                            "mcu-debug.rtos-views", "mcu-debug.peripheral-viewer", cortex};
  std::map<std::string, std::string> installed = {
      {"mcu-debug.memory-view-0.0.25", "M"}, {"mcu-debug.peripheral-viewer-1.4.6", "P"}, {cortex + "-1.12.1", "L"}};
  // The first and third members are absent, and the message names them in member order. The path
  // is still that of the lead extension, "L".
  ToolStatus t = m.svc->detectVSCodeExtensionBundleTool(cortex, "Cortex-Debug 插件", members, installed, "code", {});
  EXPECT_EQ(t.ID, "vscode-marus25-cortex-debug");
  EXPECT_EQ(t.Category, "VS Code 插件");
  EXPECT_EQ(t.Status, "MISSING");
  EXPECT_EQ(t.Path, "L");
  EXPECT_EQ(t.Message, "Cortex-Debug 插件 所需组件未安装：Debug Tracker、RTOS Views。");

  installed["mcu-debug.debug-tracker-vscode-0.0.15"] = "D";
  installed["mcu-debug.rtos-views-0.0.7"] = "R";
  std::map<std::string, std::string> enabled;
  for (const auto& id : members) enabled[id] = "1";
  // With every member enabled the bundle is in use even though the command is empty.
  EXPECT_EQ(m.svc->detectVSCodeExtensionBundleTool(cortex, "Cortex-Debug 插件", members, installed, "", enabled).Message,
            "Cortex-Debug 插件 已启用。");
  enabled.erase("mcu-debug.rtos-views");
  // One member is installed but not enabled, so the bundle falls back to installed. That still
  // counts as OK as long as there is a VS Code command.
  t = m.svc->detectVSCodeExtensionBundleTool(cortex, "Cortex-Debug 插件", members, installed, "C:\\VS\\bin\\code.cmd", enabled);
  EXPECT_EQ(t.Status, "OK");
  EXPECT_EQ(t.Message, "Cortex-Debug 插件 已安装。");
  // A blank command counts as none, so the same installed folders now give MISSING.
  t = m.svc->detectVSCodeExtensionBundleTool(cortex, "Cortex-Debug 插件", members, installed, " ", enabled);
  EXPECT_EQ(t.Status, "MISSING");
  EXPECT_EQ(t.Message, "未检测到 Cortex-Debug 插件。");
  // A member without a display name is named by its id.
  t = m.svc->detectVSCodeExtensionBundleTool("x.lead", "X", {"x.lead", "x.unnamed"}, {{"x.lead-1.0.0", "L"}}, "c", {});
  EXPECT_EQ(t.Message, "X 所需组件未安装：x.unnamed。");
}

// The own extension is current if either the folder's version or the enabled one reaches the
// carried 0.9.0. The third row passes by its folder and needs a numeric comparison, since 10 is
// above 9 while "0.10.0" sorts before "0.9.0" as text. In the fourth, 0.9 equals 0.9.0, so an
// absent part counts as zero.
TEST(DetectTools, OwnExtensionVersionAndClaudeCodeProgram) {
  struct Case {
    std::string folderVersion, enabledVersion, status, message;
  } cases[] = {
      {"0.8.0", "0.8.0", "WARNING", "Quillmere VS Code 插件 版本过旧：当前 0.8.0，内置 0.9.0。"},
      {"0.8.0", "0.9.0", "OK", "Quillmere VS Code 插件 已启用。"},
      {"0.10.0", "0.8.0", "OK", "Quillmere VS Code 插件 已启用。"},
      {"0.9", "0.8.9", "OK", "Quillmere VS Code 插件 已启用。"},
      {"", "", "WARNING", "Quillmere VS Code 插件 版本过旧，需要更新。"},  // the bare id, no version
  };
  for (const auto& c : cases) {
    Machine m;
    m.InstallAllExtensions(c.folderVersion);
    // InstallAllExtensions made a folder ending in a dash for the empty version. Extension gives
    // its path for the removal, and the next line puts the bare id in its place.
    if (c.folderVersion.empty()) testutil::RemoveTree(m.Extension("quillmere.quillmere-vscode-"));
    if (c.folderVersion.empty()) m.Extension("quillmere.quillmere-vscode");
    m.UseProfileService(kReady, m.AllEnabled(c.enabledVersion));
    const ToolStatus t = m.svc->detectVSCodeExtensionTools()[3];
    EXPECT_EQ(t.ID, "vscode-quillmere-quillmere-vscode");
    EXPECT_EQ(t.Status, c.status) << c.folderVersion << " " << c.enabledVersion;
    EXPECT_EQ(t.Message, c.message);
  }

  Machine m;
  m.InstallAllExtensions();
  m.UseProfileService(kReady, m.AllEnabled());
  EXPECT_EQ(m.svc->detectVSCodeExtensionTools()[2].Status, "OK");
  // Removes just the program's folder, so the extension stays installed and enabled and the
  // WARNING can come from nothing but the absent program.
  testutil::RemoveTree(winpath::Join(m.home, ".vscode", "extensions", "anthropic.claude-code-1.0.0", "resources"));
  const ToolStatus claude = m.svc->detectVSCodeExtensionTools()[2];
  EXPECT_EQ(claude.Status, "WARNING");  // enabled, but without its Windows program
  EXPECT_EQ(claude.Message, "Claude Code 插件缺少 Windows x64 运行文件，需要更新。");
}

// Everything present: twelve items, all OK. Also the figure of how long detection takes here, with
// the real reg.exe for the installed-program searches (a figure, not a limit).
TEST(DetectTools, FullEnvironment) {
  Machine m;
  Touch(winpath::Join(m.toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe"));
  Touch(winpath::Join(m.toolchain, "make", "make.exe"));
  Touch(winpath::Join(m.toolchain, "openocd", "bin", "openocd.exe"));
  m.LayCompleteJLink(winpath::Join(m.pf, "SEGGER", "JLink"));
  ASSERT_TRUE(m.vs.InstallVSCode());
  m.InstallAllExtensions();
  m.UseProfileService(kReady, m.AllEnabled());
  m.associated = true;
  // The reg.exe runs go side by side: their span is what they add to the call.
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::optional<Clock::time_point> first, last;
  int64_t regMicros = 0;
  int regRuns = 0;
  // Replaces the counting stub with real reg.exe runs and times them. The local regRuns is
  // separate from the Machine's counter, which this callback does not touch.
  m.svc->regQuery = [&](const std::vector<std::string>& args) {
    const auto start = Clock::now();
    // Runs outside the lock; holding it here would force the searches one after another and spoil
    // the measured span.
    auto out = devenv::RunRegQuery(args);
    const auto end = Clock::now();
    std::lock_guard lock(mu);
    // Keeps the earliest start and the latest end. Two runs at 0 to 30 ms and 10 to 50 ms give a
    // span of 50 ms, while regMicros adds up to 70 ms.
    if (!first || start < *first) first = start;
    if (!last || end > *last) last = end;
    regMicros += std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    ++regRuns;
    return out;
  };
  (void)m.svc->DetectTools();  // warm: the first reg.exe start of a prefix costs more
  // Drops the figures of the warm-up call, otherwise the span would reach back to its first run.
  first.reset();
  last.reset();
  regMicros = 0;
  regRuns = 0;
  const auto start = Clock::now();
  const auto items = m.svc->DetectTools();
  const auto total = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  ASSERT_EQ(items.size(), 12u);
  for (const auto& t : items) EXPECT_EQ(t.Status, "OK") << t.ID << ": " << t.Message;
  // Both are empty if no search ran, and they are dereferenced on the next line.
  ASSERT_TRUE(first && last);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(*last - *first).count();
  std::cout << "[figure] DetectTools on a full environment: " << total / 1000 << " ms; its " << regRuns
            << " reg.exe runs span " << span / 1000 << " ms (" << regMicros / 1000 << " ms added up); "
            << (total - span) / 1000 << " ms without them\n";
  // RecordProperty puts the figures into the test report; no check depends on them, so a slow
  // machine does not fail the test.
  RecordProperty("detect_ms", static_cast<int>(total / 1000));
  RecordProperty("reg_span_ms", static_cast<int>(span / 1000));
}

// Empty paths and messages are left out, but "installed" is written even when false, as the
// untouched codex entry shows.
TEST(EnvironmentStatusJSON, KeysAndOmissions) {
  devenv::EnvironmentStatus st;
  st.VSCode = {true, "C:\\VS\\Code.exe", "已检测到 VS Code。"};
  st.Agents.ClaudeCode = {false, "", "未检测到 Claude Code 插件。"};
  st.ToolsDir = {false, "", ""};
  EXPECT_EQ(nlohmann::ordered_json(st).dump(),
            R"({"vscode":{"installed":true,"path":"C:\\VS\\Code.exe","message":"已检测到 VS Code。"},)"
            R"("agents":{"claudeCode":{"installed":false,"message":"未检测到 Claude Code 插件。"},"codex":{"installed":false}},)"
            R"("toolsDir":{"installed":false}})");
  // The constructor removes the whole .vscode folder, which is why the Codex message speaks of an
  // absent extension folder and not of an absent extension.
  Machine m;
  const devenv::EnvironmentStatus got = m.svc->GetEnvironmentStatus();
  EXPECT_EQ(got.ToolsDir.Message, "未找到 tools/veskexe/Drom.exe。");
  EXPECT_EQ(got.Agents.Codex.Message, "未检测到 VS Code 扩展目录。");
}

}  // namespace
