/*
 * Runs the profile service's extension commands against a fixture home and a fake VS Code command
 * line. Tests that need the command line put the fake in place with InstallVSCode before they take
 * the service, then compare each answer with the argument lists the fake recorded in CLICalls,
 * with the log or with the folders on disk. SetScenario decides what a listing prints, how it
 * exits and how long it sleeps, so it has to come before the listing it shapes. The record
 * accumulates over the calls of a test, so the order of the steps is part of what is checked.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/vscode/service.h"
#include "tests/fakes/updateserver/vscode_extensions.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::VSCodeFixture;
using Args = std::vector<std::string>;

// Looks for the text anywhere in a line, so whatever the logger puts around a message does not
// matter.
bool Logged(const VSCodeFixture& f, const std::string& text) {
  for (const auto& l : f.LogLines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(ManagedExtensions, InstalledMarketplaceExtensionsAreNeverUpdated) {
  VSCodeFixture f;
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  auto svc = f.Service();
  const std::string cli = svc->FindCLICommand();
  const std::string ext = vscode::ExtensionsDirectory(f.home);
  // The folder is lower-case with a version and a platform suffix, while the request below gives
  // the id in capitals. The skip must therefore rest on the id alone, whatever its case or the
  // installed version.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(ext, "ms-vscode.cpptools-1.2.3-win32-x64")));
  ASSERT_TRUE(core::MakeDirs(winpath::Join(ext, "quillmere.quillmere-vscode-1.0.0")));
  const std::string vsix = winpath::Join(testutil::MakeTempSubdir("own"), "quillmere-vscode.vsix");
  // The package is 1.0.1 while a 1.0.0 folder already exists, so the 1.0.1 folder checked below
  // can only come from this install. It also shows that an installed version does not hold back
  // the own package as it does C/C++.
  testutil::WriteTextFile(vsix, fakes::VSIXPackage("quillmere.quillmere-vscode", "1.0.1"));

  // Installed in some version: no command line run at all.
  auto skipped = svc->RunInstallExtensionCommon(core::Context::Background(), cli,
                                                vscode::ExtensionSpecForID("MS-VSCODE.CPPTOOLS"), "ms-vscode.cpptools");
  EXPECT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.output, "");
  // The log shows the display name C/C++ because ExtensionSpecForID found the table row in spite
  // of the capitals in the id.
  EXPECT_TRUE(Logged(f, "[VS Code] C/C++ 已安装到通用扩展目录，跳过版本更新。"));
  EXPECT_TRUE(fake->CLICalls().empty());

  // The own package always installs, and without --force; a missing marketplace one with it.
  auto own = svc->RunInstallExtensionCommon(core::Context::Background(), cli,
                                            vscode::ExtensionSpecForID(vscode::kQuillmereExtensionID), vsix);
  EXPECT_TRUE(own.ok()) << own.ErrorText();
  EXPECT_TRUE(vscode::vscodeInstallOutputSucceeded(own.output, vscode::kQuillmereExtensionID)) << own.output;
  EXPECT_TRUE(osutil::FileExists(winpath::Join(ext, "quillmere.quillmere-vscode-1.0.1", "README.md")));
  // No folder of this id exists, so the request reaches the command line instead of being skipped.
  auto fresh = svc->RunInstallExtensionCommon(core::Context::Background(), cli,
                                              vscode::ExtensionSpecForID("marus25.cortex-debug"), "marus25.cortex-debug");
  EXPECT_TRUE(fresh.ok()) << fresh.ErrorText();
  auto profiled = svc->RunInstallExtension(core::Context::Background(), cli, "Quillmere", "x.y");
  auto removed = svc->RunUninstallExtension(core::Context::Background(), cli, "Quillmere", "x.y");
  EXPECT_TRUE(removed.ok()) << removed.output;
  // The skipped C/C++ request leaves no entry. The uninstall was given the profile name too, yet
  // its arguments carry no --profile, unlike those of the profile install before it.
  EXPECT_EQ(fake->CLICalls(), (std::vector<Args>{{"--install-extension", vsix},
                                                 {"--install-extension", "marus25.cortex-debug", "--force"},
                                                 {"--profile", "Quillmere", "--install-extension", "x.y", "--force"},
                                                 {"--uninstall-extension", "x.y", "--force"}}));
}

TEST(ManagedExtensions, FolderCleanUp) {
  VSCodeFixture f;
  auto svc = f.Service();
  EXPECT_TRUE(svc->CleanupTemporaryExtensionDirs().empty()) << "no extension folder yet";
  const std::string ext = vscode::ExtensionsDirectory(f.home);
  // Two dot folders are for the first clean-up and three folders of the own extension, differing
  // in version, case and suffix, for the second. The C/C++ folder belongs to neither and must
  // survive both.
  for (const char* dir : {".4f2a-tmp", ".obsolete-dir", "ms-vscode.cpptools-1.2.3", "quillmere.quillmere-vscode-1.0.0",
                          "Quillmere.Quillmere-VSCode-1.0.1", "quillmere.quillmere-vscode-0.9.0-win32-x64"})
    ASSERT_TRUE(core::MakeDirs(winpath::Join(ext, dir)));
  // Starts with a dot like the two temporary folders, so only its being a file keeps it out of the
  // clean-up.
  testutil::WriteTextFile(winpath::Join(ext, ".obsolete"), "{}");
  // A plain Windows delete refuses a file marked read-only, so the clean-up has to cope with the
  // attribute before this folder can go.
  const std::string readOnly = winpath::Join(ext, ".4f2a-tmp", "extension", "ucrtbase.dll");
  testutil::WriteTextFile(readOnly, "MZ");
  ::SetFileAttributesW(core::FilePathW(readOnly).c_str(), FILE_ATTRIBUTE_READONLY);

  EXPECT_EQ(svc->CleanupTemporaryExtensionDirs(),
            (Args{winpath::Join(ext, ".4f2a-tmp"), winpath::Join(ext, ".obsolete-dir")}));
  EXPECT_TRUE(osutil::FileExists(winpath::Join(ext, ".obsolete"))) << "files are VS Code's own lists";

  // The version arrives with blanks around it and the folder to keep is spelled with capitals, so
  // 1.0.1 survives only if the version is trimmed and case is ignored. The 0.9.0 folder goes
  // although a platform suffix follows its version.
  EXPECT_EQ(svc->CleanupQuillmereExtensionDirs(" 1.0.1 "),
            (Args{winpath::Join(ext, "quillmere.quillmere-vscode-0.9.0-win32-x64"),
                  winpath::Join(ext, "quillmere.quillmere-vscode-1.0.0")}));
  auto left = core::ReadDir(ext);
  ASSERT_TRUE(left);
  Args names;
  for (const auto& e : *left) names.push_back(e.name);
  // This is byte order: the dot, then capital Q, then small m. A sort that ignores case would put
  // the C/C++ folder before the Quillmere one.
  EXPECT_EQ(names, (Args{".obsolete", "Quillmere.Quillmere-VSCode-1.0.1", "ms-vscode.cpptools-1.2.3"}));
}

TEST(ManagedExtensions, CommandLineListings) {
  VSCodeFixture f;
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  auto svc = f.Service();
  const std::string cli = svc->FindCLICommand();
  const auto ctx = core::Context::Background();
  EXPECT_TRUE(svc->ListExtensionVersionsForProfile(ctx, cli, "  ").empty());
  EXPECT_TRUE(fake->CLICalls().empty()) << "a blank profile asks nobody";

  // The warning ends in x@1, so it would turn up as an extension if standard error were mixed in.
  // The first listed line has blanks, capitals and a carriage return, none of which may reach the
  // result.
  ASSERT_TRUE(fake->SetScenario({{"rules",
                                  {{{"verb", "list"},
                                    {"output",
                                     {{{"err", "(node:12) DeprecationWarning: x@1\n"}},
                                      {{"out", " Ms-VSCode.CppTools@1.2.3 \r\nmarus25.cortex-debug\n@9.9\n\n"}}}}}}}}));
  // Standard error is not read; a line without an at sign has no version; one without an id is skipped.
  EXPECT_EQ(svc->ListExtensionVersionsForProfile(ctx, cli, "Quillmere"),
            (std::map<std::string, std::string>{{"marus25.cortex-debug", ""}, {"ms-vscode.cpptools", "1.2.3"}}));
  EXPECT_EQ(fake->CLICalls().back(), (Args{"--profile", "Quillmere", "--list-extensions", "--show-versions"}));

  // The ids come back lower-cased and the line of blanks is dropped. The result is a set, so the
  // order VS Code prints them in is lost.
  ASSERT_TRUE(fake->SetScenario({{"rules", {{{"verb", "list"}, {"output", {{{"out", "X.Y\n  \nA.B\n"}}}}}}}}));
  EXPECT_EQ(svc->ListExtensionsForProfile(ctx, cli, "Quillmere"), (std::set<std::string>{"a.b", "x.y"}));
  // A failing listing gives nothing.
  ASSERT_TRUE(fake->SetScenario({{"rules", {{{"verb", "list"}, {"output", {{{"out", "a.b\n"}}}}, {"exit", 2}}}}}));
  // The rule does print a.b, so the empty answer comes from exit code 2 and not from a lack of
  // output.
  EXPECT_TRUE(svc->ListExtensionsForProfile(ctx, cli, "Quillmere").empty());

  // Readiness and error are separate answers. A missing profile gives false with an error, while
  // another failure still gives true but carries the printed text, here taken from standard
  // output.
  const struct {
    const char* name;
    nlohmann::json rule;
    bool ready;
    std::string error;  // "" for none
  } cases[] = {
      {"lists", {{"verb", "list"}, {"output", {{{"out", "x.y\n"}}}}}, true, ""},
      {"profile missing",
       {{"verb", "list"}, {"output", {{{"err", "Profile 'Quillmere' not found\n"}}}}, {"exit", 1}},
       false,
       "Profile 'Quillmere' not found"},
      {"another failure", {{"verb", "list"}, {"output", {{{"out", "crashed\n"}}}}, {"exit", 3}}, true, "crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake->SetScenario({{"rules", {c.rule}}}));
    auto [ready, err] = svc->VSCodeProfileCLIReady(ctx, cli, "Quillmere");
    EXPECT_EQ(ready, c.ready);
    ASSERT_EQ(err.has_value(), !c.error.empty());
    if (err) {
      EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
    }
  }
  // The readiness check uses the plain listing, without --show-versions.
  EXPECT_EQ(fake->CLICalls().back(), (Args{"--profile", "Quillmere", "--list-extensions"}));
}

TEST(ManagedExtensions, ListingsPreferTheProfilesOwnList) {
  VSCodeFixture f;
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  auto svc = f.Service();
  const std::string cli = svc->FindCLICommand();
  const auto ctx = core::Context::Background();
  // Ties the name Quillmere to the folder -da0d49a8, where the profile's own extensions.json is
  // written further down.
  testutil::WriteTextFile(vscode::VSCodeProfileStoragePath(f.appData),
                          R"({"userDataProfiles":[{"location":"-da0d49a8","name":"Quillmere"}]})");
  // The id from.cli appears nowhere on disk, so a result that contains it proves VS Code was
  // asked.
  ASSERT_TRUE(fake->SetScenario({{"rules", {{{"verb", "list"}, {"output", {{{"out", "from.cli@1.0.0\n"}}}}}}}}));

  // Registered without a list yet: usable and empty, VS Code is not asked for versions.
  EXPECT_TRUE(svc->ListExtensionVersionsForProfile(ctx, cli, "Quillmere").empty());
  EXPECT_TRUE(fake->CLICalls().empty());
  // The plain listing is VS Code's to answer then.
  EXPECT_EQ(svc->ListExtensionsForProfile(ctx, cli, "Quillmere"), (std::set<std::string>{"from.cli@1.0.0"}));
  EXPECT_EQ(fake->CLICalls(), (std::vector<Args>{{"--profile", "Quillmere", "--list-extensions"}}));

  // From here on the profile has its own list, and both listings must take it over the command
  // line. The id comes back lower-cased and the version without its blanks.
  testutil::WriteTextFile(winpath::Join(vscode::VSCodeProfilesDir(f.appData), "-da0d49a8", "extensions.json"),
                          R"([{"identifier":{"id":"MS-VSCODE.CPPTOOLS"},"version":" 1.2.3 "}])");
  EXPECT_EQ(svc->ListExtensionsForProfile(ctx, cli, "Quillmere"), (std::set<std::string>{"ms-vscode.cpptools"}));
  EXPECT_EQ(svc->ListExtensionVersionsForProfile(ctx, cli, "Quillmere"),
            (std::map<std::string, std::string>{{"ms-vscode.cpptools", "1.2.3"}}));
  EXPECT_EQ(fake->CLICalls().size(), 1u) << "the file answered";
}

TEST(ManagedExtensions, ListingsAreBoundedInTime) {
  VSCodeFixture f;
  const auto* fake = f.InstallVSCode();
  ASSERT_NE(fake, nullptr);
  auto svc = f.Service();
  // The fake sleeps 60 seconds and the check allows 40, so a listing that waits for the command to
  // end is bound to fail the test, while the service's own limit has some room.
  ASSERT_TRUE(fake->SetScenario(
      {{"rules", {{{"verb", "list"}, {"output", {{{"out", "x.y@1.0.0\n"}}}}, {"sleepMs", 60000}}}}}));
  // A steady clock is not moved by changes to the system time, which could otherwise distort the
  // measured wait.
  const auto start = std::chrono::steady_clock::now();
  const auto versions = svc->ListExtensionVersionsForProfile(core::Context::Background(), svc->FindCLICommand(), "Quillmere");
  const auto took = std::chrono::steady_clock::now() - start;
  // The time is already taken, so ending calls that may still be asleep does not count towards it.
  f.KillLoggedCalls(*fake);
  EXPECT_TRUE(versions.empty()) << "a listing that does not end in time gives nothing";
  EXPECT_LT(took, std::chrono::seconds(40)) << "the listing waited for VS Code's command to end";
}

TEST(ManagedExtensions, InstalledVersionKeepsThePlatform) {
  VSCodeFixture f;
  const std::string ext = vscode::ExtensionsDirectory(f.home);
  // Both folders match the id, and {2, 0, 1} beats {1, 9, 9} at the first number.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(ext, "anthropic.claude-code-2.0.1-win32-x64")));
  ASSERT_TRUE(core::MakeDirs(winpath::Join(ext, "anthropic.claude-code-1.9.9")));
  auto svc = f.Service();
  // The answer is the folder name after the id and its hyphen, so the platform suffix stays.
  // Blanks and capitals in the requested id make no difference.
  EXPECT_EQ(svc->InstalledExtensionVersion(" Anthropic.Claude-Code "), "2.0.1-win32-x64");
  EXPECT_EQ(svc->InstalledExtensionVersion("ms-vscode.cpptools"), "");
}

}  // namespace
