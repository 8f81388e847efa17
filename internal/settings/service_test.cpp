/*
 * Runs the settings service on real preference files in temporary folders and checks the returned
 * records, the stored values and, in places, the exact file text. Fixture supplies a service with
 * a writable install root, while BlockedService supplies one whose writes fail and so drives the
 * error branches. Store replaces the whole record to set a known start; an emptied record must
 * appear in the file as "{}" and a newline. The last test runs the writers side by side on
 * threads, through two services and the package functions, and compares the final record whole.
 */
#include "internal/settings/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/settings/settings_json.h"
#include "internal/settings/version.h"
#include "tests/support/testutil.h"

namespace {

// A service whose install root is a folder of the test's own tree.
struct Fixture {
  // Must stay above svc: members are initialised in declaration order, and the lambda below copies
  // root.
  std::string root = winpath::Join(testutil::TestTempDir(), "local", "Quillmere");
  settings::Service svc =
      settings::NewService(std::nullopt, "v1.0.0.0", "", [r = root] { return r; }, nullptr, nullptr, nullptr);
  // Gives the raw text, so a test can tell a removed key from one that is present but empty.
  std::string File() const { return testutil::ReadTextFile(settings::PreferencesPath(root)); }
  // Replaces the stored record whole.
  core::Status Store(const settings::Preferences& prefs) const {
    // Assigning the whole record discards what was just read, so Store({}) brings back the
    // defaults whatever ran before.
    return svc.UpdatePreferences(root, [&](settings::Preferences& p) { p = prefs; });
  }
};

// An install root whose preferences cannot be written: its "config" is a file.
std::string BlockedRoot() {
  // Lies beside the "local" folder that Fixture uses, so a test can have a working and a blocked
  // root at once.
  const std::string root = winpath::Join(testutil::TestTempDir(), "blocked");
  testutil::WriteTextFile(winpath::Join(root, "config"), "not a folder");
  return root;
}

settings::Service BlockedService() {
  // The capture runs BlockedRoot once, while the lambda is being built, so the blocking file
  // exists before the service is first used.
  return settings::NewService(std::nullopt, "", "", [r = BlockedRoot()] { return r; }, nullptr, nullptr, nullptr);
}

settings::RuntimeConfig SomeConfig() {
  // The blank last argument selects the project root under home, C:\Users\a\VeskProjects. These
  // folders need not exist: the tests only compare the record that comes back.
  return settings::DefaultRuntimeConfig("C:\\L", "C:\\Users\\a", "C:\\L\\Quillmere\\Toolchain", "C:\\L\\Quillmere\\Tarvox",
                                        "");
}

TEST(SettingsService, ConstructionDefaults) {
  // The spaces and the newline show that version and address are cleaned at construction; the four
  // null functions select the defaults checked below.
  const settings::Service s = settings::NewService(std::nullopt, " 1.2.3.4 ", "  https://updates.example/m.json \n",
                                                   nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.httpClient.options().timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.currentVersion, "v1.2.3.4");
  EXPECT_EQ(s.softwareManifestURL, "https://updates.example/m.json");
  // The default install root follows LOCALAPPDATA at the time of the call.
  core::Setenv("LOCALAPPDATA", "C:\\Somewhere\\Local");
  EXPECT_EQ(s.localAppData(), "C:\\Somewhere\\Local");
  EXPECT_EQ(s.installRoot(), "C:\\Somewhere\\Local\\Quillmere");
  auto exe = s.executable();
  ASSERT_TRUE(exe.has_value()) << exe.error().text;
  // Compared without regard to case, as Windows file names are.
  EXPECT_TRUE(core::EqualFold(winpath::Base(*exe), "settings_tests.exe")) << *exe;
  // There is no result to check; the default log only has to be callable.
  s.log("[Settings] discarded");

  // Only the local-app-data function is given, so the install root must be built from D:\lad and
  // not from the environment variable set above.
  const settings::Service custom =
      settings::NewService(std::nullopt, "", "", nullptr, [] { return std::string("D:\\lad"); }, nullptr, nullptr);
  EXPECT_EQ(custom.currentVersion, "v0.0.0.0");
  EXPECT_EQ(custom.installRoot(), "D:\\lad\\Quillmere");
}

TEST(SettingsService, VersionNormalisation) {
  // Normalising is not validating: "x" is accepted and becomes "vx". Spaces go, even after the v,
  // and a capital V is lowered, but the capital in Beta stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", "v0.0.0.0"}, {"  ", "v0.0.0.0"}, {"1.2", "v1.2"}, {"v1.2", "v1.2"}, {"V1.2", "v1.2"},
      {" v 1.2 ", "v1.2"}, {"1.2-Beta", "v1.2-Beta"}, {"x", "vx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(settings::NormalizeVersion(in), out) << in;
}

TEST(SettingsService, Themes) {
  const std::pair<const char*, const char*> normalised[] = {
      {" Dark ", "dark"}, {"blue", "classic"}, {"LIGHT", "light"}, {"", "classic"}, {"classic", "classic"},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(settings::NormalizeUITheme(in), out) << in;

  Fixture f;
  const settings::QuillmereState dark = f.svc.SaveUITheme(" Dark ");
  EXPECT_EQ(dark.UITheme, "dark");
  EXPECT_EQ(dark.Message, "主题已保存。");
  EXPECT_EQ(dark.Error, "");
  EXPECT_EQ(dark.Config, settings::RuntimeConfig{}) << "the theme result carries an empty config";
  EXPECT_EQ(f.svc.Preferences().UITheme, "dark");

  f.svc.SaveUITheme("blue");
  // An unknown theme is not refused: it replaces the stored "dark" with "classic".
  EXPECT_EQ(f.svc.Preferences().UITheme, "classic");

  // What is reported is the normalised stored value.
  const settings::RuntimeConfig cfg = SomeConfig();
  settings::Preferences raw;
  // Goes in through Store because SaveUITheme would lower-case it first, and the normalising on
  // the read side would then not be tested.
  raw.UITheme = "DARK";
  ASSERT_TRUE(f.Store(raw).has_value());
  const settings::QuillmereState s = f.svc.QuillmereSettingsState(cfg);
  EXPECT_EQ(s.UITheme, "dark");
  EXPECT_EQ(s.Config, cfg);
  EXPECT_EQ(s.Message, "");
  ASSERT_TRUE(f.Store({}).has_value());
  EXPECT_EQ(f.svc.QuillmereSettingsState(cfg).UITheme, "classic");

  const settings::QuillmereState failed = BlockedService().SaveUITheme("light");
  // The requested theme comes back although nothing was saved; only Error tells the two outcomes
  // apart.
  EXPECT_EQ(failed.UITheme, "light");
  EXPECT_EQ(failed.Message, "");
  EXPECT_TRUE(core::HasPrefix(failed.Error, "保存主题失败：")) << failed.Error;
  EXPECT_GT(failed.Error.size(), std::string("保存主题失败：").size()) << "the cause follows the prefix";
}

TEST(SettingsService, DefaultProjectRootChecks) {
  Fixture f;
  const settings::RuntimeConfig cfg = SomeConfig();
  const std::string tmp = testutil::TestTempDir();
  // A file where a parent folder would be needed; the last rejected case uses it to make the
  // folder creation fail.
  const std::string blockerFile = winpath::Join(tmp, "afile");
  testutil::WriteTextFile(blockerFile, "x");

  struct Case {
    std::string root;
    std::string error;  // exact, or the prefix when it ends in "："
  };
  // Two of these only look absolute: \rooted\only names no drive, and C:relative depends on the
  // current folder of drive C. The last case is absolute and gets as far as the folder creation.
  const Case rejected[] = {
      {"work\\dir", "默认工程目录必须是绝对路径。"},
      {"\\rooted\\only", "默认工程目录必须是绝对路径。"},
      {"C:relative", "默认工程目录必须是绝对路径。"},
      {"   ", "默认工程目录不能为空。"},
      {"", "默认工程目录不能为空。"},
      {winpath::Join(blockerFile, "sub"), "无法创建默认工程目录："},
  };
  // Sets a known file text, so the comparison inside the loop notices a write by any rejected
  // case.
  ASSERT_TRUE(f.Store({}).has_value());
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.root);
    const settings::QuillmereState s = f.svc.SaveQuillmereSettings(cfg, c.root);
    EXPECT_EQ(s.Config, cfg);
    // Empty because the theme is read only after a successful save.
    EXPECT_EQ(s.UITheme, "");
    EXPECT_EQ(s.Message, "");
    // The cause behind the prefix is not fixed here, so the test asks only that some text follows
    // it.
    if (core::HasSuffix(c.error, "：")) {
      EXPECT_TRUE(core::HasPrefix(s.Error, c.error) && s.Error.size() > c.error.size()) << s.Error;
    } else {
      EXPECT_EQ(s.Error, c.error);
    }
    EXPECT_EQ(f.File(), "{}\n") << "a rejected root leaves the file untouched";
    const auto st = f.svc.RememberDefaultProjectRoot(c.root);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, s.Error) << "the check's error comes back unchanged";
  }

  // The path is cleaned, created and stored; the state carries it.
  f.svc.SaveUITheme("light");
  // Outer spaces, a parent step and a trailing separator together: what is stored must be plain
  // <tmp>\Projects.
  const settings::QuillmereState ok = f.svc.SaveQuillmereSettings(cfg, "  " + tmp + "\\Work\\..\\Projects\\ ");
  const std::string projects = winpath::Join(tmp, "Projects");
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Message, "设置已保存。");
  EXPECT_EQ(ok.UITheme, "light");
  settings::RuntimeConfig want = cfg;
  want.DefaultProjectRoot = projects;
  EXPECT_EQ(ok.Config, want);
  EXPECT_TRUE(osutil::DirExists(projects));
  EXPECT_EQ(f.svc.DefaultProjectRootForInstallRoot(f.root), projects);
  EXPECT_EQ(f.svc.Preferences().UITheme, "light") << "other preferences survive the change";

  // Forward slashes are accepted as well: /Other/./deep is stored as \Other\deep below the
  // temporary folder.
  ASSERT_TRUE(f.svc.RememberDefaultProjectRoot(tmp + "/Other/./deep").has_value());
  EXPECT_EQ(f.svc.DefaultProjectRootForInstallRoot(f.root), winpath::Join(tmp, "Other", "deep"));
  // An install root without a preferences file reads as an empty value, not as an error.
  EXPECT_EQ(f.svc.DefaultProjectRootForInstallRoot(winpath::Join(tmp, "nowhere")), "");

  // The package function takes the install root as an argument, so this writes a second
  // preferences file; \A\B\.. shrinks to \A.
  auto saved = settings::SaveDefaultProjectRoot(winpath::Join(tmp, "second"), tmp + "\\A\\B\\..");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, winpath::Join(tmp, "A"));
  EXPECT_EQ(f.svc.DefaultProjectRootForInstallRoot(winpath::Join(tmp, "second")), winpath::Join(tmp, "A"));

  // A failing write is wrapped for the page and for the projects service.
  const settings::Service blocked = BlockedService();
  // This folder was created above, so the path check passes and the error can only come from the
  // write.
  const settings::QuillmereState failed = blocked.SaveQuillmereSettings(cfg, tmp + "\\Projects");
  EXPECT_TRUE(core::HasPrefix(failed.Error, "保存设置失败：")) << failed.Error;
  // The new root enters Config only after a successful write, so the record still equals the
  // input.
  EXPECT_EQ(failed.Config, cfg);
  EXPECT_EQ(failed.UITheme, "");
  const auto remembered = blocked.RememberDefaultProjectRoot(tmp + "\\Projects");
  ASSERT_FALSE(remembered.has_value());
  EXPECT_TRUE(core::HasPrefix(remembered.error().text, "保存设置失败：")) << remembered.error().text;
  const auto pkg = settings::SaveDefaultProjectRoot(BlockedRoot(), tmp + "\\Projects");
  ASSERT_FALSE(pkg.has_value());
  EXPECT_TRUE(core::HasPrefix(pkg.error().text, "保存设置失败：")) << pkg.error().text;
}

TEST(SettingsService, Onboarding) {
  Fixture f;
  // The values are Show, Hidden, Version and Error in that order. Nothing is stored yet, so the
  // overlay shows.
  EXPECT_EQ(f.svc.OnboardingState(1), (settings::OnboardingState{true, false, 1, ""}));

  EXPECT_EQ(f.svc.SetOnboardingHidden(1, true), (settings::OnboardingState{false, true, 1, ""}));
  EXPECT_EQ(f.svc.OnboardingState(1), (settings::OnboardingState{false, true, 1, ""}));
  // A newer onboarding version shows once more.
  EXPECT_EQ(f.svc.OnboardingState(2), (settings::OnboardingState{true, false, 2, ""}));

  EXPECT_EQ(f.svc.SetOnboardingHidden(1, false), (settings::OnboardingState{true, false, 1, ""}));
  EXPECT_EQ(f.File(), "{}\n") << "hidden false removes both onboarding keys";

  const settings::OnboardingState failed = BlockedService().SetOnboardingHidden(1, true);
  // Show and Hidden follow the request even though nothing was stored; a later read would still
  // show the overlay.
  EXPECT_FALSE(failed.Show);
  EXPECT_TRUE(failed.Hidden);
  EXPECT_EQ(failed.Version, 1);
  EXPECT_TRUE(core::HasPrefix(failed.Error, "保存引导状态失败：")) << failed.Error;
}

TEST(SettingsService, RememberedValues) {
  Fixture f;
  EXPECT_FALSE(f.svc.IsAIProviderWarningSuppressed());
  EXPECT_EQ(f.svc.SetAIProviderWarningSuppressed(true), "");
  EXPECT_TRUE(f.svc.IsAIProviderWarningSuppressed());
  EXPECT_EQ(f.svc.SetAIProviderWarningSuppressed(false), "");
  EXPECT_FALSE(f.svc.IsAIProviderWarningSuppressed());
  // This call returns a bare string, so any text in it is the sign of failure.
  const std::string aiFailed = BlockedService().SetAIProviderWarningSuppressed(true);
  EXPECT_TRUE(core::HasPrefix(aiFailed, "保存 AI 服务提示偏好失败：")) << aiFailed;

  EXPECT_TRUE(f.svc.IgnoredHealthItemIDsForInstallRoot(f.root).empty());
  // The first two entries differ only in spaces and case; both must survive, which rules out
  // trimming, case folding and the removal of duplicates.
  const std::vector<std::string> ids = {"make", " Make ", "openocd"};
  ASSERT_TRUE(f.svc.WriteIgnoredHealthItemIDsForInstallRoot(f.root, ids).has_value());
  EXPECT_EQ(f.svc.IgnoredHealthItemIDsForInstallRoot(f.root), ids) << "stored as passed in";
  ASSERT_TRUE(f.svc.WriteIgnoredHealthItemIDsForInstallRoot(f.root, {}).has_value());
  EXPECT_EQ(f.File(), "{}\n") << "an empty list removes the key";

  EXPECT_EQ(f.svc.VSCodeProfileSettingsPath(), "");
  // The outer spaces would be lost if any step on the way trimmed the path.
  const std::string path = " C:\\Users\\a\\AppData\\Roaming\\Code\\User\\profiles\\1a2b\\settings.json ";
  ASSERT_TRUE(f.svc.RememberVSCodeProfileSettingsPath(path).has_value());
  EXPECT_EQ(f.svc.VSCodeProfileSettingsPath(), path) << "stored exactly as passed in";

  EXPECT_FALSE(BlockedService().RememberVSCodeProfileSettingsPath(path).has_value());
  // The root argument picks the file, not the service's own install root: f.svc can write its own,
  // yet this call fails.
  EXPECT_FALSE(f.svc.WriteIgnoredHealthItemIDsForInstallRoot(BlockedRoot(), ids).has_value());
}

TEST(SettingsService, PageRecordsAsJSON) {
  settings::QuillmereState s;
  s.UITheme = "dark";
  // The ordered type keeps the keys in insertion order, so the dump can be compared as text. Empty
  // message and error must be missing, while the empty config fields stay.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"config":{"installRoot":"","toolchainRoot":"","tarvoxRoot":"","defaultProjectRoot":"",)"
                      R"("vscodeProfile":"","defaultAiProvider":"","contextDir":""},"uiTheme":"dark"})");
  s.Message = "m";
  s.Error = "e";
  j = s;
  EXPECT_EQ(j["message"], "m");
  EXPECT_EQ(j["error"], "e");

  // A false flag is still written out; only the empty error is dropped.
  nlohmann::ordered_json o = settings::OnboardingState{true, false, 1, ""};
  EXPECT_EQ(o.dump(), R"({"show":true,"hidden":false,"version":1})");
  o = settings::OnboardingState{false, true, 1, "x"};
  EXPECT_EQ(o.dump(), R"({"show":false,"hidden":true,"version":1,"error":"x"})");
}

// Page calls run on threads of their own, and other services change preferences through the
// functions handed to them: changes of different preferences made at the same moment, through
// every writer, two service objects and the package functions, must all reach the file.
TEST(SettingsService, ConcurrentChangesThroughEveryWriterAllPersist) {
  Fixture f;
  // Has the same file as f.svc but is a separate object, so a lock held inside one service would
  // not be enough to pass.
  const settings::Service other =
      settings::NewService(std::nullopt, "", "", [r = f.root] { return r; }, nullptr, nullptr, nullptr);
  const std::string tmp = testutil::TestTempDir();
  const std::string profile = "C:\\profiles\\p\\settings.json";
  const std::string projects = winpath::Join(tmp, "Projects");
  const settings::RuntimeConfig cfg = SomeConfig();
  // The default project root has three writers; each round uses one of them beside the others.
  const std::vector<std::function<void()>> rootWriters = {
      [&] { (void)f.svc.SaveQuillmereSettings(cfg, projects); },
      [&] { (void)other.RememberDefaultProjectRoot(projects); },
      [&] { (void)settings::SaveDefaultProjectRoot(f.root, projects); },
  };
  // Twelve rounds over three root writers give each of them four turns.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Empties the record, so a value left by the previous round cannot hide a lost change.
    ASSERT_TRUE(f.Store({}).has_value());
    // Seven writers, each changing a different preference, so an overwritten change shows up as a
    // missing value. Round 4 picks root writer 4 % 3 = 1, which is RememberDefaultProjectRoot.
    const std::vector<std::function<void()>> writers = {
        rootWriters[static_cast<size_t>(round) % rootWriters.size()],
        [&] { f.svc.SaveUITheme("dark"); },
        [&] { (void)other.RememberVSCodeProfileSettingsPath(profile); },
        [&] { (void)f.svc.WriteIgnoredHealthItemIDsForInstallRoot(f.root, {"make"}); },
        [&] { other.SetOnboardingHidden(3, true); },
        [&] { (void)f.svc.SetAIProviderWarningSuppressed(true); },
        [&] { (void)settings::UpdatePreferences(f.root, [](settings::Preferences& p) { p.IgnoredAppUpdateVersion = "v2.0"; }); },
    };
    // Every writer waits for one start. (Not std::latch: MinGW's libstdc++ can miss its wake-up,
    // which left this test waiting for good.)
    std::promise<void> go;
    // Shared, because all the threads wait on the one promise.
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> threads;
    // The threads keep references to started and to the elements of writers; both outlive them,
    // since the threads are joined before the round ends.
    for (const auto& w : writers)
      threads.emplace_back([&started, &w] {
        started.wait();
        w();
      });
    // Comes after the last thread is created, so the early ones cannot finish before the others
    // exist.
    go.set_value();
    for (auto& t : threads) t.join();
    // Eight fields for seven writers, as the onboarding change sets two.
    settings::Preferences want;
    want.DefaultProjectRoot = projects;
    want.VSCodeProfileSettingsPath = profile;
    want.UITheme = "dark";
    want.IgnoredHealthItemIDs = {"make"};
    want.OnboardingCompleted = true;
    want.OnboardingVersion = 3;
    want.SuppressAIProviderWarning = true;
    want.IgnoredAppUpdateVersion = "v2.0";
    // Compares the whole record, so a stray change to some other field fails too. The first bad
    // round ends the test, and the trace names the round and with it the root writer used.
    ASSERT_EQ(settings::ReadPreferences(f.root), want);
  }
}

}  // namespace
