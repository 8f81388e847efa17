/*
 * Runs the profile extension list and the global registry code against real files in a
 * VSCodeFixture, which supplies a home folder, an application data folder and a ProfileService.
 * Tests plant extension folders and JSON files, call the service or the free functions, then read
 * the files back. Many expectations compare exact text, because key order, compact form and
 * untouched bytes are part of the behaviour. Several tests depend on the order of their steps: the
 * unregistered case has to run before the profile is ensured, and later steps build on the folders
 * and lists left by earlier ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using Ids = std::vector<std::string>;
using testutil::ReadTextFile;
using testutil::VSCodeFixture;
using testutil::WriteTextFile;

bool Exists(const std::string& path) { return core::Stat(path).has_value(); }

// An installed extension folder, with a package.json when a version is given.
std::string InstallFolder(const VSCodeFixture& f, const std::string& name, const std::string& version = "") {
  // The folder lies where the service looks for installed extensions, so creating it is enough to
  // make an extension count as installed.
  const std::string dir = winpath::Join(vscode::ExtensionsDirectory(f.home), name);
  EXPECT_TRUE(core::MakeDirs(dir).has_value());
  // The version is written with a space on either side, so tests that expect 1.2.3 also prove that
  // the manifest's version is trimmed.
  if (!version.empty()) WriteTextFile(winpath::Join(dir, "package.json"), R"({"name":"x","version":" )" + version + R"( "})");
  return dir;
}

std::string ProfileListPath(const VSCodeFixture& f) {
  // The folder name is spelled out instead of computed, so a change in how the stable location is
  // derived makes these tests fail.
  return winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8", "extensions.json");
}

TEST(ProfileExtensionList, GoldenEntry) {
  VSCodeFixture f;
  const std::string cpptools = InstallFolder(f, "ms-vscode.cpptools-1.2.3-win32-x64", "1.2.3");
  const std::string uri = vscode::windowsPathToVSCodeURIPath(cpptools);
  // The id goes in with spaces and capitals and must come out trimmed and lower-case. Comparing
  // the encoded text instead of the parsed value also fixes the key order and the lack of white
  // space.
  EXPECT_EQ(vscode::encodeVSCodeExtensionList(vscode::ProfileExtensionEntryAt(" MS-VSCode.cpptools ", cpptools, 1700000000000)),
            R"({"identifier":{"id":"ms-vscode.cpptools"},"location":{"$mid":1,"path":")" + uri +
                R"(","scheme":"file"},"metadata":{"installedTimestamp":1700000000000,"isApplicationScoped":false,"isBuiltin":false,"isMachineScoped":false,"pinned":false,"source":"gallery"},"relativeLocation":"ms-vscode.cpptools-1.2.3-win32-x64","version":"1.2.3"})");

  // The own extension is pinned and comes from our VSIX; without package.json the version is the
  // folder name's rest.
  const std::string own = InstallFolder(f, "quillmere.quillmere-vscode-0.4.1");
  auto entry = vscode::ProfileExtensionEntryAt("quillmere.quillmere-vscode", own, 5);
  EXPECT_EQ(entry["metadata"]["pinned"], true);
  EXPECT_EQ(entry["metadata"]["source"], "vsix");
  EXPECT_EQ(entry["version"], "0.4.1");
  // With no package.json the version is all that follows the id and its hyphen, so the platform
  // suffix stays in it.
  const std::string bare = InstallFolder(f, "ms-vscode.cpptools-2.0.0-win32-x64");
  EXPECT_EQ(vscode::ProfileExtensionEntryAt("ms-vscode.cpptools", bare, 5)["version"], "2.0.0-win32-x64");
  // This folder name does not begin with the id, so there is nothing to cut off and the whole name
  // serves as the version.
  const std::string other = InstallFolder(f, "renamed-folder");
  EXPECT_EQ(vscode::ProfileExtensionEntryAt("ms-vscode.cpptools", other, 5)["version"], "renamed-folder");
}

TEST(ProfileExtensionList, URIPaths) {
  // The second case covers cleaning: the doubled separator, the dot, the step into b and back, and
  // the trailing separator all vanish, which leaves /z:/tmp/a/ext. The third shows that only a
  // drive letter changes case.
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Users\u\.vscode\extensions\ms-vscode.cpptools-1.2.3-win32-x64)",
       "/c:/Users/u/.vscode/extensions/ms-vscode.cpptools-1.2.3-win32-x64"},
      {R"(Z:\tmp\\a\.\b\..\ext\)", "/z:/tmp/a/ext"},
      {"d:/Mixed/Case", "/d:/Mixed/Case"},
      {R"(\\server\share\ext)", "//server/share/ext"},
      {R"(relative\ext)", "/relative/ext"},
      // Not a drive: the third character alone does not make one.
      {R"(\\:x\share\ext)", "//:x/share/ext"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(vscode::windowsPathToVSCodeURIPath(in), want) << in;
    // An absolute folder reads back as itself.
    if (winpath::IsAbs(in)) EXPECT_TRUE(winpath::Equal(vscode::FileURIPathToWindows("", want), in)) << in;
  }
}

TEST(ProfileExtensionList, EnableCreatesReplacesInPlaceAndRefuses) {
  VSCodeFixture f;
  auto s = f.Service();
  // Nothing is installed yet, so this must fail, and the message names the id that was asked for.
  EXPECT_EQ(s->enableExtensionForProfileFile("Quillmere", "ms-vscode.cpptools").error().text,
            "未找到 VS Code 插件：ms-vscode.cpptools");

  const std::string newer = InstallFolder(f, "ms-vscode.cpptools-1.2.3-win32-x64", "1.2.3");
  auto out = s->RunEnableExtensionForProfile(core::Context::Background(), "", "Quillmere", vscode::ExtensionSpecForID("ms-vscode.cpptools"));
  ASSERT_TRUE(out.ok()) << out.ErrorText();
  // Success leaves the output empty; callers learn the result from the error alone.
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(s->vscodeProfileDir("Quillmere").registered) << "enabling registers the profile";
  auto list = nlohmann::json::parse(ReadTextFile(ProfileListPath(f)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["relativeLocation"], "ms-vscode.cpptools-1.2.3-win32-x64");
  EXPECT_NE(ReadTextFile(ProfileListPath(f)).back(), '\n') << "compact form";

  // An entry for an older folder is replaced where it stands; other entries are kept whole.
  WriteTextFile(ProfileListPath(f),
                R"([{"identifier":{"id":"a.b"},"extra":[1]},{"identifier":{"id":"MS-VSCODE.CPPTOOLS"},"relativeLocation":"ms-vscode.cpptools-1.0.0"},{"identifier":{"id":"c.d"}}])");
  // The list names the 1.0.0 folder while 1.2.3 is installed, so the extension is listed but does
  // not use the installed path.
  EXPECT_FALSE(s->profileExtensionUsesInstalledPath("Quillmere", "ms-vscode.cpptools", newer));
  // Health reports such an outdated entry as missing, with the id exactly as it was asked for.
  EXPECT_EQ(s->ProfileHealth("Quillmere", {"ms-vscode.cpptools"}).MissingExtensions, Ids{"ms-vscode.cpptools"});
  // The stored id is in capitals, so replacing it in the middle position also proves that the
  // lookup ignores case.
  ASSERT_TRUE(s->enableExtensionForProfileFile("Quillmere", "ms-vscode.cpptools").has_value());
  list = nlohmann::json::parse(ReadTextFile(ProfileListPath(f)));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], nlohmann::json::parse(R"({"identifier":{"id":"a.b"},"extra":[1]})"));
  EXPECT_EQ(list[1]["relativeLocation"], "ms-vscode.cpptools-1.2.3-win32-x64");
  EXPECT_EQ(list[2]["identifier"]["id"], "c.d");
  EXPECT_TRUE(s->profileExtensionUsesInstalledPath("Quillmere", "ms-vscode.cpptools", newer));

  // A list VS Code would not write is left as it is.
  const std::string odd = R"([{"identifier":{"id":"a.b"}},])";
  // The comma after the last element makes this invalid as strict JSON, so enabling and removing
  // must both fail before they write.
  WriteTextFile(ProfileListPath(f), odd);
  EXPECT_FALSE(s->enableExtensionForProfileFile("Quillmere", "ms-vscode.cpptools").has_value());
  EXPECT_FALSE(s->removeExtensionsFromProfileFile("Quillmere", {"a.b"}).has_value());
  // The bytes are compared after both failed calls, so a rewrite by either one would show here.
  EXPECT_EQ(ReadTextFile(ProfileListPath(f)), odd);
  EXPECT_FALSE(s->listExtensionVersionsForProfileFile("Quillmere").usable);
}

TEST(ProfileExtensionList, ListingAndReEnabling) {
  VSCodeFixture f;
  auto s = f.Service();
  EXPECT_FALSE(s->listExtensionVersionsForProfileFile("Quillmere").usable) << "unregistered";
  // Zero here also means that re-enabling does not register the profile by itself.
  EXPECT_EQ(s->enableInstalledExtensionsForProfile("Quillmere"), 0) << "unregistered";
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  auto listed = s->listExtensionVersionsForProfileFile("Quillmere");
  EXPECT_TRUE(listed.usable) << "a registered profile without a list";
  EXPECT_TRUE(listed.versions.empty());

  InstallFolder(f, "ms-vscode.cpptools-1.2.3-win32-x64", "1.2.3");
  InstallFolder(f, "mcu-debug.memory-view-0.0.25", "0.0.25");
  InstallFolder(f, "quillmere.quillmere-vscode-0.4.1", "0.4.1");
  // The pack's folder begins with the managed id and a hyphen, but a letter follows where a
  // version digit is needed. It must not be taken for an installation of cpptools.
  InstallFolder(f, "ms-vscode.cpptools-extension-pack-1.3.0", "1.3.0");
  // Four folders are installed and two count: cpptools and memory-view. The own extension is
  // skipped and the pack is not a managed id.
  EXPECT_EQ(s->enableInstalledExtensionsForProfile("Quillmere"), 2) << "the own extension has its own update";
  // The second run finds each entry on its installed folder and writes nothing, which shows the
  // call can be repeated.
  EXPECT_EQ(s->enableInstalledExtensionsForProfile("Quillmere"), 0) << "already using the installed folders";
  // The lower-case name must find the same registered profile.
  listed = s->listExtensionVersionsForProfileFile("quillmere");
  EXPECT_EQ(listed.versions, (std::map<std::string, std::string>{{"mcu-debug.memory-view", "0.0.25"},
                                                                 {"ms-vscode.cpptools", "1.2.3"}}));
}

TEST(ProfileExtensionList, RemovalTable) {
  const std::string cpp = R"({"identifier":{"id":"ms-vscode.cpptools"},"relativeLocation":"ms-vscode.cpptools-1.2.3"})";
  const std::string pack = R"({"identifier":{"id":"ms-vscode.cpptools-extension-pack"}})";
  // Each row gives both files before the call and both after it. A row that expects unchanged
  // bytes must supply that input file, since the check compares against it.
  struct Case {
    const char* name;
    const char* registry;  // nullptr: no file
    const char* obsolete;  // nullptr: no file
    const char* wantRegistry;  // nullptr: no file afterwards; "=": unchanged bytes
    const char* wantObsolete;
    const char* wantError = nullptr;  // in the error's text; nullptr: success
  };
  const std::string both = "[" + cpp + "," + pack + "]";
  const std::string packOnly = "[" + pack + "]";
  // JSON to VS Code, nested past what we read.
  const std::string deep = std::string(core::kMaxNestingDepth, '[') + std::string(core::kMaxNestingDepth, ']');
  // The outer array and the object add two levels to a value that already uses the full limit. The
  // cpptools entry in front would be dropped if the file could be read, so unchanged bytes prove
  // the refusal.
  const std::string deepRegistry = "[" + cpp + ",{\"identifier\":{\"id\":\"a.b\"},\"x\":" + deep + "}]";
  // The object adds a single level, which puts this file just past the limit.
  const std::string deepObsolete = "{\"ms-vscode.cpptools-1.2.3\":true,\"x\":" + deep + "}";
  const Case cases[] = {
      {"nothing listed: untouched", R"([ {"identifier":{"id":"a.b"}} ])", R"({ "a.b-1.0.0": true })", "=", "="},
      {"entry dropped, the pack stays", both.c_str(), nullptr, packOnly.c_str(), nullptr},
      {"obsolete keys: only versions of the id",
       nullptr,
       R"({"ms-vscode.cpptools-1.2.3-win32-x64":true,"ms-vscode.cpptools-extension-pack-1.3.0":true,"ms-vscode.cpptools-themes-2.0.0":false})",
       nullptr,
       R"({"ms-vscode.cpptools-extension-pack-1.3.0":true,"ms-vscode.cpptools-themes-2.0.0":false})"},
      {"last obsolete key: file deleted", "[]", R"({"MS-VSCODE.CPPTOOLS-1.2.3":true})", "=", nullptr},
      {"invalid registry and obsolete list deleted", R"({"not":"a list"})", R"({"a":"not a bool"})", nullptr, nullptr},
      {"registry with comments deleted", "[ // x\n]", nullptr, nullptr, nullptr},
      {"registry nested too deep to read: both files left alone", deepRegistry.c_str(),
       R"({"ms-vscode.cpptools-1.2.3":true})", "=", "=", "nested deeper than 512 levels"},
      {"obsolete list nested too deep to read: left alone", both.c_str(), deepObsolete.c_str(), packOnly.c_str(), "=",
       "nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps files from one case out of the next.
    VSCodeFixture f;
    const std::string dir = vscode::ExtensionsDirectory(f.home);
    // The folder is removed and made again, so the two files written below are its only content.
    testutil::RemoveTree(dir);
    ASSERT_TRUE(core::MakeDirs(dir).has_value());
    const std::string registry = winpath::Join(dir, "extensions.json"), obsolete = winpath::Join(dir, ".obsolete");
    if (c.registry) WriteTextFile(registry, c.registry);
    if (c.obsolete) WriteTextFile(obsolete, c.obsolete);
    // The id is passed in mixed case, while the rows store it in lower case or capitals.
    const core::Status removed = vscode::removeGlobalExtensionRegistrations(dir, {"MS-VSCODE.cpptools"});
    if (c.wantError == nullptr) {
      ASSERT_TRUE(removed.has_value()) << removed.error().Text();
    } else {
      ASSERT_FALSE(removed.has_value());
      EXPECT_NE(removed.error().Text().find(c.wantError), std::string::npos) << removed.error().Text();
    }
    // The files are checked in failing rows too, since a refused file must keep its bytes while a
    // step completed before it stays done: with the deep obsolete list, the registry has already
    // lost its cpptools entry.
    const auto check = [](const std::string& path, const char* before, const char* want) {
      if (want == nullptr) {
        EXPECT_FALSE(Exists(path)) << path;
      } else {
        EXPECT_EQ(ReadTextFile(path), std::string(want) == "=" ? before : want) << path;
      }
    };
    check(registry, c.registry, c.wantRegistry);
    check(obsolete, c.obsolete, c.wantObsolete);
  }
}

TEST(ProfileExtensionList, ProfileRemovalAndRepair) {
  VSCodeFixture f;
  auto s = f.Service();
  EXPECT_TRUE(s->removeExtensionsFromProfileFile("Quillmere", {"ms-vscode.cpptools"}).has_value()) << "unregistered";
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  // Removing from a registered profile without a list succeeds and must not create one, which the
  // next line checks.
  EXPECT_TRUE(s->removeExtensionsFromProfileFile("Quillmere", {"ms-vscode.cpptools"}).has_value()) << "no list";
  EXPECT_FALSE(Exists(ProfileListPath(f)));
  // The input has extra spaces and a capitalised id. The result is compact, but the kept entry
  // still reads B.A, because lower-casing serves the comparison and does not alter what is stored.
  WriteTextFile(ProfileListPath(f), R"([ {"identifier":{"id":"B.A"}}, {"identifier":{"id":"ms-vscode.cpptools"}} ])");
  ASSERT_TRUE(s->removeExtensionsFromProfileFile("Quillmere", {"ms-vscode.cpptools"}).has_value());
  EXPECT_EQ(ReadTextFile(ProfileListPath(f)), R"([{"identifier":{"id":"B.A"}}])");

  // A registration whose folder is gone is cleared; one with a folder is kept.
  const std::string dir = vscode::ExtensionsDirectory(f.home);
  const std::string registry = winpath::Join(dir, "extensions.json");
  const std::string listed = R"([{"identifier":{"id":"quillmere.quillmere-vscode"}}])";
  WriteTextFile(registry, listed);
  // The folder has no package.json, so its presence by name is enough to keep the registration.
  InstallFolder(f, "quillmere.quillmere-vscode-0.4.1");
  ASSERT_TRUE(s->repairMissingExtensionRegistration(" Quillmere.Quillmere-VSCode ").has_value());
  EXPECT_EQ(ReadTextFile(registry), listed);
  // Removing the folder is the only change between the two repair calls, so the different outcome
  // comes from that alone.
  testutil::RemoveTree(winpath::Join(dir, "quillmere.quillmere-vscode-0.4.1"));
  ASSERT_TRUE(s->repairMissingExtensionRegistration("quillmere.quillmere-vscode").has_value());
  // A registry that loses its last entry is kept as an empty list, unlike the obsolete list, which
  // is deleted once it has no keys left.
  EXPECT_EQ(ReadTextFile(registry), "[]");
}

TEST(ProfileExtensionList, IDsAndFolderNames) {
  // Four inputs give one result: the second repeats the first after normalising, the third is not
  // managed and the last is empty.
  EXPECT_EQ(vscode::normalizeManagedExtensionIDs({"  MS-VSCODE.CPPTOOLS ", "ms-vscode.cpptools", "github.copilot", ""}),
            Ids{"ms-vscode.cpptools"});
  // The hyphen must be followed by a digit, so the name that ends at the hyphen fails just like
  // the pack and the themes. The second row shows that spaces and capitals are ignored.
  const std::pair<const char*, bool> folders[] = {
      {"ms-vscode.cpptools-1.2.3-win32-x64", true},
      {" MS-VSCODE.CPPTOOLS-1.2.3 ", true},
      {"ms-vscode.cpptools-extension-pack-1.3.0", false},
      {"ms-vscode.cpptools-themes-2.0.0", false},
      {"ms-vscode.cpptools-", false},
      {"anthropic.claude-code-2.0.1-win32-x64", true},
  };
  for (const auto& [name, want] : folders)
    EXPECT_EQ(vscode::extensionDirMatches(name, {"ms-vscode.cpptools", "anthropic.claude-code"}), want) << name;
}

}  // namespace
