/*
 * Exercises the Quillmere extension package that the program carries: reading its version, judging
 * whether an installed copy is current, writing the package to disk, and installing or updating it
 * through a fake VS Code command line. The first group of tests calls free functions, or a service
 * whose carriedPackage was swapped. The second group goes through OwnFixture: a test plants
 * folders or scripted answers, then runs the install or update mode. Results are read back from
 * the disk, the fake's call record, the log and the maintenance notes, so planting has to come
 * before the run.
 */
#include "internal/vscode/own_extension.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/vscode/service.h"
#include "tests/fakes/updateserver/vscode_extensions.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;
using Args = std::vector<std::string>;
using Notes = std::vector<vscode::MaintenanceNote>;

const std::string kOwnID(vscode::kQuillmereExtensionID);

// UpdateFromAnOlderVersion compares the written file with the result of a second call, so one
// version must give the same bytes each time.
std::string OwnVSIX(const std::string& version) { return fakes::VSIXPackage(kOwnID, version); }

// The version is derived from the bytes here, so the two cannot disagree. An empty string gives a
// service with no package to install.
std::shared_ptr<const vscode::CarriedExtension> Carried(const std::string& vsix) {
  return std::make_shared<const vscode::CarriedExtension>(vscode::CarriedExtensionFromVSIX(vsix));
}

TEST(CarriedExtension, ThisBuildCarriesTheExtensionItPacked) {
  // A build that lost its package, or packed one whose version cannot be read, fails here.
  const vscode::CarriedExtension& carried = vscode::CarriedQuillmereExtension();
  ASSERT_FALSE(carried.vsix.empty()) << "no package embedded";
  ASSERT_FALSE(vscode::QuillmereExtensionVersion().empty());
  // With exceptions turned off, malformed JSON becomes a discarded value, which the is_object
  // check reports as a test failure instead of a throw.
  const auto manifest = nlohmann::json::parse(
      testutil::ReadTextFile(winpath::Join(testutil::SourceDir(), "extension", "package.json")), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(vscode::QuillmereExtensionVersion(), manifest.value("version", "?"));
  // Compares addresses, not text: two separate objects holding equal versions would fail.
  EXPECT_EQ(&vscode::QuillmereExtensionVersion(), &vscode::CarriedQuillmereExtension().version) << "read once";
}

TEST(CarriedExtension, VersionFromThePackage) {
  // Puts the text at extension/package.json, so a row using it varies only the manifest's content
  // and not its place in the archive.
  const auto withManifest = [](const std::string& text) {
    return fakes::BuildZip({fakes::ZipFile("extension/package.json", text)});
  };
  // A package without a usable version is expected to give an empty string, whatever the cause:
  // wrong JSON type, broken JSON, missing entry or no archive.
  const struct {
    const char* name;
    std::string vsix;
    std::string want;
  } cases[] = {
      {"a package", OwnVSIX("0.1.7"), "0.1.7"},
      {"white space around the version", withManifest(R"({"version":" 1.2.3 "})"), "1.2.3"},
      {"no version member", withManifest(R"({"name":"x"})"), ""},
      {"a number", withManifest(R"({"version":1})"), ""},
      {"not JSON", withManifest("{version: 1.0.0}"), ""},
      {"no manifest entry", fakes::BuildZip({fakes::ZipFile("extension/README.md", "# x")}), ""},
      {"not a ZIP", "PK but not really", ""},
      {"nothing carried", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vscode::bundledVSIXExtensionVersion(c.vsix), c.want);
  }
}

TEST(CarriedExtension, CurrencyAgainstTheCarriedVersion) {
  // Every row is measured against a carried 0.1.7. Numbers are compared from the left: 0.2.0 wins
  // at 2 against 1 although its last number is lower, while 0.1 reads as 0.1.0 and loses at 0
  // against 7.
  const struct {
    const char* installed;
    bool current;
  } cases[] = {
      {"", false},
      {"0.1.7", true},
      {" 0.1.7 ", true},
      {"0.1.7-win32-x64", true},  // a platform folder carries the same numbers
      {"0.2.0", true},            // newer counts as current: never downgraded
      {"0.1.6", false},
      {"0.1", false},
      {"v0.1.7", false},  // no leading digit: no number at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    EXPECT_EQ(vscode::QuillmereExtensionIsCurrentFor(c.installed, "0.1.7"), c.current);
  }
  EXPECT_TRUE(vscode::QuillmereExtensionIsCurrentFor("0.1", "0.1.0")) << "a missing number counts as 0";
  // An empty carried version leaves nothing to update to, so even 0.0.1 counts as current.
  EXPECT_TRUE(vscode::QuillmereExtensionIsCurrentFor("0.0.1", "")) << "nothing readable carried";
  EXPECT_TRUE(vscode::QuillmereExtensionIsCurrent(vscode::QuillmereExtensionVersion()));
}

TEST(CarriedExtension, InstalledAndCurrentNeedsTheStableFolder) {
  VSCodeFixture f;
  auto svc = f.Service();
  svc->carriedPackage = Carried(OwnVSIX("0.1.7"));
  const std::string stable = vscode::ExtensionsDirectory(f.home);
  const std::string insiders = winpath::Join(f.home, ".vscode-insiders", "extensions");
  // The version is trimmed before it becomes part of the folder name.
  EXPECT_EQ(svc->QuillmereExtensionDirectory(" 0.1.7 "), winpath::Join(stable, "quillmere.quillmere-vscode-0.1.7"));
  ASSERT_TRUE(core::MakeDirs(winpath::Join(insiders, "quillmere.quillmere-vscode-0.1.7")));
  EXPECT_FALSE(svc->QuillmereExtensionIsInstalledAndCurrent("0.1.7")) << "the Insiders copy does not count";
  // The folder is looked up by the exact version text. With only the win32-x64 folder present,
  // plain 0.1.7 is current as a version but has no folder, so it is refused below.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(stable, "quillmere.quillmere-vscode-0.1.7-win32-x64")));
  EXPECT_TRUE(svc->QuillmereExtensionIsInstalledAndCurrent("0.1.7-win32-x64"));
  EXPECT_FALSE(svc->QuillmereExtensionIsInstalledAndCurrent("0.1.7"));
  // The reverse case: the folder exists, but 0.1.6 is older than the carried 0.1.7. Both
  // conditions must hold.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(stable, "quillmere.quillmere-vscode-0.1.6")));
  EXPECT_FALSE(svc->QuillmereExtensionIsInstalledAndCurrent("0.1.6"));
}

TEST(CarriedExtension, PackageWrittenOverAnExistingFile) {
  VSCodeFixture f;
  auto svc = f.Service();
  const std::string bytes = OwnVSIX("0.1.7");
  svc->carriedPackage = Carried(bytes);
  const std::string path = winpath::Join(f.installRoot, "vscode", "quillmere-vscode.vsix");
  testutil::WriteTextFile(path, "an older package");
  // A leftover under this name must neither stop the write nor survive it.
  testutil::WriteTextFile(path + ".tmp", "left by an interrupted write");
  auto written = svc->PackageQuillmereExtension();
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, path);
  EXPECT_EQ(testutil::ReadTextFile(path), bytes);
  EXPECT_FALSE(osutil::FileExists(path + ".tmp"));

  // The program's own package through the plain writer.
  const std::string own = winpath::Join(testutil::MakeTempSubdir("own"), "new", "q.vsix");
  // The folder "new" does not exist yet, so the writer has to create it.
  ASSERT_TRUE(vscode::WriteQuillmereVSIX(own));
  EXPECT_EQ(testutil::ReadTextFile(own), vscode::CarriedQuillmereExtension().vsix);

  // Swapping the package on the same service is enough, as the next call picks up the new one.
  svc->carriedPackage = Carried("");
  auto empty = svc->PackageQuillmereExtension();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, vscode::kNoCarriedVSIXText);
  EXPECT_EQ(testutil::ReadTextFile(path), bytes) << "the last package stays";

  // A file where the folder should be: the file system's error, unchanged.
  svc->carriedPackage = Carried(bytes);
  // The service was made before this assignment, so the case depends on it reading installRoot at
  // the time of the call.
  f.installRoot = winpath::Join(testutil::MakeTempSubdir("blocked"), "root");
  testutil::WriteTextFile(winpath::Join(f.installRoot, "vscode"), "a file");
  auto blocked = svc->PackageQuillmereExtension();
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().text.empty());
}

// The install and update modes against the fake VS Code in the test's own home.
struct OwnFixture {
  VSCodeFixture f;
  const fakes::FakeVSCode* fake = nullptr;
  std::shared_ptr<vscode::ProfileService> svc;
  // Looked up once the fake is installed, and handed to the calls under test so that they run the
  // fake.
  std::string cli;

  // The order matters: old folders are cleared first, and the command is looked up last, when
  // there is something to find. The checks are EXPECT because ASSERT returns from the function,
  // which a constructor does not allow.
  explicit OwnFixture(const std::string& carried = "0.1.7") {
    // The cases of one test share its folders: each starts from none.
    for (const std::string& dir : {winpath::Join(f.home, ".vscode"), winpath::Join(f.home, ".vscode-insiders"),
                                   vscode::VSCodeUserDataDir(f.appData), winpath::Join(f.installRoot, "vscode")})
      testutil::RemoveTree(dir);
    fake = f.InstallVSCode();
    EXPECT_NE(fake, nullptr);
    EXPECT_TRUE(fake->SetScenario(nlohmann::json::object()));  // VS Code's own answers
    svc = f.Service();
    svc->carriedPackage = Carried(OwnVSIX(carried));
    cli = svc->FindCLICommand();
  }
  std::string Extensions() const { return vscode::ExtensionsDirectory(f.home); }
  std::string VSIXPath() const { return winpath::Join(f.installRoot, "vscode", "quillmere-vscode.vsix"); }
  // Has the form stableVSCodeProfileLocation builds: a dash and the first eight hex digits of the
  // SHA-1 of the trimmed, lower-cased name. The literal must belong to "Quillmere", the name
  // passed by the tests, or ProfileEntry looks in the wrong folder.
  std::string ProfileDir() const { return winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8"); }
  // An installed version as VS Code leaves it: its folder, and the profile entry when asked.
  void Installed(const std::string& version, bool inProfile) const {
    const std::string folder = winpath::Join(Extensions(), kOwnID + "-" + version);
    testutil::WriteTextFile(winpath::Join(folder, "package.json"), R"({"version":")" + version + R"("})");
    // Comes after the folder is written: the call is given no version, so the one in the entry has
    // to come from what is installed. A failed ASSERT leaves only this helper, and the test goes
    // on.
    if (inProfile) ASSERT_TRUE(svc->enableExtensionForProfileFile("Quillmere", kOwnID));
  }
  // The folder name the profile's entry of the own extension names; "" without one.
  std::string ProfileEntry() const {
    const auto list = nlohmann::json::parse(testutil::ReadTextFile(winpath::Join(ProfileDir(), "extensions.json")),
                                            nullptr, false);
    // Text that does not parse counts as no entry too, since a discarded value is not an array.
    if (!list.is_array()) return "";
    for (const auto& e : list)
      if (e["identifier"]["id"] == kOwnID) return e.value("relativeLocation", "");
    return "";
  }
  // Comparing the result with a one-element list checks two things at once: the wanted version is
  // there and no other copy is left. An unreadable folder gives an empty list.
  Args Folders() const {
    Args out;
    if (auto entries = core::ReadDir(Extensions()))
      for (const auto& e : *entries)
        if (e.isDir) out.push_back(e.name);
    return out;
  }
  // Scripts the fake's reply to an install: the chunks it prints to "out" or "err", its exit code,
  // and whether it really changes the extensions folder. The last two are independent, so a
  // failing run can still leave the new version in place.
  void InstallAnswers(nlohmann::json output, int exit, bool effects) const {
    // nlohmann/json makes an object of a braced list of string-keyed pairs and an array of other
    // lists, so dropping a pair of braces changes the rule's shape.
    ASSERT_TRUE(fake->SetScenario(
        {{"rules", {{{"verb", "install"}, {"output", std::move(output)}, {"exit", exit}, {"effects", effects}}}}}));
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : f.LogLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  core::Status Ensure() { return svc->ensureQuillmereVSCodeExtension(core::Context::Background(), cli, "Quillmere"); }
};

TEST(OwnExtensionInstall, CurrentCopies) {
  {
    SCOPED_TRACE("current and enabled: nothing is run or written");
    OwnFixture o;
    o.Installed("0.1.7", true);
    // Counted after planting, so that lines logged by the setup do not matter.
    const size_t lines = o.f.LogLines().size();
    ASSERT_TRUE(o.Ensure());
    EXPECT_TRUE(o.fake->CLICalls().empty());
    EXPECT_FALSE(osutil::FileExists(o.VSIXPath()));
    EXPECT_EQ(o.f.LogLines().size(), lines) << "not even a log line";
  }
  {
    SCOPED_TRACE("current but not in the profile: only the entry");
    OwnFixture o;
    o.Installed("0.1.7", false);
    ASSERT_TRUE(o.Ensure());
    EXPECT_TRUE(o.fake->CLICalls().empty());
    EXPECT_EQ(o.ProfileEntry(), "quillmere.quillmere-vscode-0.1.7");
    EXPECT_TRUE(o.Logged("[VS Code] Quillmere extension 0.1.7 is installed; enabling it for Quillmere Profile"));
    EXPECT_TRUE(o.svc->MaintenanceState().notes.empty());
  }
  {
    SCOPED_TRACE("newer than the carried one: kept, never downgraded");
    OwnFixture o;
    o.Installed("0.2.0", true);
    ASSERT_TRUE(o.Ensure());
    EXPECT_TRUE(o.fake->CLICalls().empty());
    EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.2.0"});
  }
  {
    SCOPED_TRACE("the profile entry cannot be written");
    OwnFixture o;
    o.Installed("0.1.7", false);
    // A folder in the file's place makes the write fail, while the installed copy itself stays
    // current.
    ASSERT_TRUE(core::MakeDirs(winpath::Join(o.ProfileDir(), "extensions.json")));
    auto failed = o.Ensure();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("启用 Quillmere VS Code 插件失败: ")) << failed.error().text;
  }
}

TEST(OwnExtensionInstall, UpdateFromAnOlderVersion) {
  OwnFixture o;
  o.Installed("0.1.6", true);
  // Checks the setup, so that a later failure cannot be put down to a command that was not found.
  ASSERT_TRUE(o.svc->FindCLICommand() == o.cli && !o.cli.empty());
  o.svc->SetMaintenanceRunning(true);
  ASSERT_TRUE(o.Ensure()) << o.f.LogLines().back();
  EXPECT_EQ(o.fake->CLICalls(), (std::vector<Args>{{"--install-extension", o.VSIXPath()}}));
  EXPECT_EQ(testutil::ReadTextFile(o.VSIXPath()), OwnVSIX("0.1.7"));
  EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.7"});
  EXPECT_EQ(o.ProfileEntry(), "quillmere.quillmere-vscode-0.1.7");
  // The note's key is "vscode-" followed by the extension ID with its dot turned into a dash.
  EXPECT_EQ(o.svc->MaintenanceState().notes,
            (Notes{{"vscode-quillmere-quillmere-vscode", "已自动更新 0.1.6 -> 0.1.7"}}));
  EXPECT_TRUE(o.Logged("[VS Code] updating Quillmere extension from 0.1.6 to 0.1.7"));
  // The next run finds it current.
  ASSERT_TRUE(o.Ensure());
  // The record is cumulative: still one call means the second run added none.
  EXPECT_EQ(o.fake->CLICalls().size(), 1u);
}

TEST(OwnExtensionInstall, FreshInstallAndInsidersOnlyCopy) {
  {
    SCOPED_TRACE("nothing installed: installed and enabled, no note");
    OwnFixture o;
    o.svc->SetMaintenanceRunning(true);
    ASSERT_TRUE(o.Ensure());
    EXPECT_EQ(o.fake->CLICalls(), (std::vector<Args>{{"--install-extension", o.VSIXPath()}}));
    EXPECT_EQ(o.ProfileEntry(), "quillmere.quillmere-vscode-0.1.7");
    EXPECT_TRUE(o.svc->MaintenanceState().notes.empty());
    // VS Code unpacked the carried package itself.
    EXPECT_TRUE(osutil::FileExists(winpath::Join(o.Extensions(), "quillmere.quillmere-vscode-0.1.7", "README.md")));
  }
  {
    SCOPED_TRACE("only an Insiders copy: installed into the stable folder");
    OwnFixture o;
    // The folder is left empty, so the installed version 0.1.7 in the log line below can come only
    // from its name.
    ASSERT_TRUE(core::MakeDirs(winpath::Join(o.f.home, ".vscode-insiders", "extensions", kOwnID + "-0.1.7")));
    o.svc->SetMaintenanceRunning(true);
    ASSERT_TRUE(o.Ensure());
    EXPECT_TRUE(o.Logged("[VS Code] updating Quillmere extension from 0.1.7 to 0.1.7"));
    // Equal versions alone would need no install; it runs because the stable folder holds no copy.
    EXPECT_EQ(o.fake->CLICalls().size(), 1u);
    EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.7"});
    EXPECT_TRUE(o.svc->MaintenanceState().notes.empty()) << "the same version as text: no note";
  }
}

TEST(OwnExtensionInstall, WhatVSCodeAnswers) {
  {
    SCOPED_TRACE("a restart is needed (in any case): success, no note, the old copy stays");
    OwnFixture o;
    o.Installed("0.1.6", true);
    // Exit code 1 and no effects: only the printed text can turn this run into a success.
    o.InstallAnswers({{{"err", "Please Restart VS Code before reinstalling Quillmere.\n"}}}, 1, false);
    o.svc->SetMaintenanceRunning(true);
    ASSERT_TRUE(o.Ensure());
    EXPECT_TRUE(o.Logged("[VS Code] Quillmere extension update pending restart"));
    EXPECT_TRUE(o.svc->MaintenanceState().notes.empty());
    EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.6"});
  }
  {
    SCOPED_TRACE("a failing run that says the package is in place: success");
    OwnFixture o;
    o.Installed("0.1.6", true);
    // Here the exit code is 1 although the new folder is really there, so the old copy can go and
    // the entry can move to 0.1.7.
    o.InstallAnswers({{{"out", "Extension 'quillmere.quillmere-vscode' v0.1.7 is already installed.\n"}}}, 1, true);
    ASSERT_TRUE(o.Ensure());
    EXPECT_EQ(o.ProfileEntry(), "quillmere.quillmere-vscode-0.1.7");
    EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.7"});
  }
  {
    SCOPED_TRACE("a failure among noise lines: VS Code's words, and the old copy is kept");
    OwnFixture o;
    o.Installed("0.1.6", true);
    // Both node lines and the blank line are dropped and the rest is trimmed, which leaves
    // "network unreachable" as the reason in the error.
    o.InstallAnswers({{{"err", "(node:12) DeprecationWarning: punycode\n\n  network unreachable \n"}},
                      {{"err", "(Use `node --trace-deprecation ...` to show where)\n"}}},
                     1, false);
    auto failed = o.Ensure();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "安装 Quillmere VS Code 插件失败: network unreachable");
    EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.6"}) << "removed only once the new one is in place";
    EXPECT_EQ(o.ProfileEntry(), "quillmere.quillmere-vscode-0.1.6");
  }
  {
    SCOPED_TRACE("a failure whose words name the extension and \"installed\"");
    OwnFixture o;
    // Shares the ID and the word "installed" with the success text two cases above; a looser match
    // would report this failure as a success.
    o.InstallAnswers({{{"err", "Extension 'quillmere.quillmere-vscode' is not installed.\n"}}}, 1, false);
    auto failed = o.Ensure();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "安装 Quillmere VS Code 插件失败: Extension 'quillmere.quillmere-vscode' is not installed.");
  }
  {
    SCOPED_TRACE("installed, but the profile entry cannot be written: a failure, not a success");
    OwnFixture o;
    ASSERT_TRUE(core::MakeDirs(winpath::Join(o.ProfileDir(), "extensions.json")));
    auto failed = o.Ensure();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("启用 Quillmere VS Code 插件失败: ")) << failed.error().text;
    // One recorded call shows that the install ran first and that the failure came from the later
    // profile step.
    EXPECT_EQ(o.fake->CLICalls().size(), 1u);
  }
  {
    SCOPED_TRACE("no package carried");
    OwnFixture o;
    o.svc->carriedPackage = Carried("");
    auto failed = o.Ensure();
    ASSERT_FALSE(failed);
    // The prefix tells which step failed: 准备 for preparing the package, 安装 for the install run, 启用
    // for the profile entry.
    EXPECT_EQ(failed.error().text, "准备 Quillmere VS Code 插件失败: 内置 Quillmere VSIX 为空");
    EXPECT_TRUE(o.fake->CLICalls().empty());
  }
}

TEST(OwnExtensionInstall, UpdateModeOnlyForAnInstalledCopy) {
  OwnFixture o;
  // Unlike Ensure on an empty home, this mode succeeds without installing, and does not even write
  // the package out.
  ASSERT_TRUE(o.svc->updateInstalledQuillmereVSCodeExtension(core::Context::Background(), o.cli, "Quillmere"));
  EXPECT_TRUE(o.Logged("[VS Code] Quillmere extension has not been installed before; skipping startup auto-install"));
  EXPECT_TRUE(o.fake->CLICalls().empty());
  EXPECT_FALSE(osutil::FileExists(o.VSIXPath()));

  // Planted without a profile entry: the folder alone makes the extension count as installed, so
  // the same call now updates it.
  o.Installed("0.1.0", false);
  ASSERT_TRUE(o.svc->updateInstalledQuillmereVSCodeExtension(core::Context::Background(), o.cli, "Quillmere"));
  EXPECT_EQ(o.fake->CLICalls().size(), 1u);
  EXPECT_EQ(o.Folders(), Args{"quillmere.quillmere-vscode-0.1.7"});
}

}  // namespace
