/*
 * Pins how the preferences record is encoded, how leniently it is decoded and how it behaves on
 * disk, and then which folders a RuntimeConfig gets from its inputs. The disk tests write through
 * Store, so they take the same locked read, change and replace path as the program, and they
 * compare raw bytes as well as decoded records. That way a mistake made alike by encoder and
 * decoder still shows. Full supplies the record that the round trip and failed write checks depend
 * on.
 */
#include "internal/settings/preferences.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/runtime.h"
#include "internal/settings/settings_json.h"
#include "tests/support/testutil.h"

namespace {

// Replaces the stored record whole through the one writer.
core::Status Store(const std::string& root, const settings::Preferences& prefs) {
  // The record just read from disk is overwritten, so a field left empty in prefs also vanishes
  // from the file. Capturing by reference is fine because UpdatePreferences runs the change before
  // it returns.
  return settings::UpdatePreferences(root, [&](settings::Preferences& p) { p = prefs; });
}

// Every field differs from its default. A field added to Preferences needs a value here too, or
// the round trip check cannot notice that the encoder or decoder forgot it.
settings::Preferences Full() {
  settings::Preferences p;
  p.DefaultProjectRoot = "D:\\Work";
  p.VSCodeProfileSettingsPath = "C:\\Users\\a\\AppData\\Roaming\\Code\\User\\profiles\\x\\settings.json";
  p.UITheme = "dark";
  p.IgnoredHealthItemIDs = {"make", "openocd"};
  p.OnboardingCompleted = true;
  p.OnboardingVersion = 1;
  p.SuppressAIProviderWarning = true;
  p.IgnoredAppUpdateVersion = "v1.2.3.4";
  return p;
}

TEST(PreferencesFile, EncodedBytes) {
  EXPECT_EQ(settings::EncodePreferences({}), "{}\n");

  settings::Preferences theme;
  theme.UITheme = "dark";
  EXPECT_EQ(settings::EncodePreferences(theme), "{\n  \"uiTheme\": \"dark\"\n}\n");

  // Empty values are left out, including an empty list and version 0.
  settings::Preferences sparse;
  sparse.IgnoredHealthItemIDs = {};
  sparse.OnboardingVersion = 0;
  sparse.OnboardingCompleted = true;
  EXPECT_EQ(settings::EncodePreferences(sparse), "{\n  \"onboardingCompleted\": true\n}\n");

  // The literal fixes key order, indent and escaping. JSON doubles each backslash and the C++
  // literal doubles it again, so the single one in D:\Work appears here as four.
  EXPECT_EQ(settings::EncodePreferences(Full()),
            "{\n"
            "  \"defaultProjectRoot\": \"D:\\\\Work\",\n"
            "  \"vscodeProfileSettingsPath\": "
            "\"C:\\\\Users\\\\a\\\\AppData\\\\Roaming\\\\Code\\\\User\\\\profiles\\\\x\\\\settings.json\",\n"
            "  \"uiTheme\": \"dark\",\n"
            "  \"ignoredHealthItemIds\": [\n"
            "    \"make\",\n"
            "    \"openocd\"\n"
            "  ],\n"
            "  \"onboardingCompleted\": true,\n"
            "  \"onboardingVersion\": 1,\n"
            "  \"suppressAIProviderWarning\": true,\n"
            "  \"ignoredAppUpdateVersion\": \"v1.2.3.4\"\n"
            "}\n");
  EXPECT_EQ(settings::DecodePreferences(settings::EncodePreferences(Full())), Full());
}

TEST(PreferencesFile, TolerantDecoding) {
  settings::Preferences dark;
  dark.UITheme = "dark";
  // Two of the six keys in the wrong-typed case have usable values; the other four must leave
  // their fields at the defaults.
  settings::Preferences rootAndDone;
  rootAndDone.DefaultProjectRoot = "C:\\P";
  rootAndDone.OnboardingCompleted = true;
  settings::Preferences ids;
  // Elements of the wrong type keep their place as empty texts, so a list of four stays a list of
  // four.
  ids.IgnoredHealthItemIDs = {"a", "", "b", ""};
  settings::Preferences version;
  version.OnboardingVersion = -3;
  settings::Preferences light;
  light.UITheme = "light";

  struct Case {
    const char* name;
    std::string bytes;
    settings::Preferences want;
  };
  // A file that does not parse gives the empty record even when a complete pair comes before the
  // cut. Among the numbers, 1e2 is skipped although it equals 100, because it parses as a float,
  // and 9223372036854775808 is one above the largest int64_t.
  const Case cases[] = {
      {"unknown key ignored", R"({"uiTheme":"dark","extra":1})", dark},
      {"truncated file", R"({"uiTheme":"dark","defaultProj)", {}},
      {"truncated after a complete pair", "{\"uiTheme\":\"dark\",", {}},
      {"not JSON", "hello", {}},
      {"empty file", "", {}},
      {"top level is a list", R"([{"uiTheme":"dark"}])", {}},
      {"top level is null", "null", {}},
      {"trailing garbage", R"({"uiTheme":"dark"} x)", {}},
      {"wrong-typed fields skipped, others kept",
       R"({"uiTheme":5,"defaultProjectRoot":"C:\\P","onboardingVersion":"2","onboardingCompleted":true,)"
       R"("suppressAIProviderWarning":"yes","ignoredHealthItemIds":"make"})",
       rootAndDone},
      {"list elements of the wrong type become empty", R"({"ignoredHealthItemIds":["a",1,"b",null]})", ids},
      {"null leaves fields empty", R"({"uiTheme":null,"ignoredHealthItemIds":null,"onboardingVersion":null})", {}},
      {"fractional number skipped", R"({"onboardingVersion":1.5})", {}},
      {"exponent skipped", R"({"onboardingVersion":1e2})", {}},
      {"out of range skipped", R"({"onboardingVersion":9223372036854775808})", {}},
      {"negative kept", R"({"onboardingVersion":-3})", version},
      {"keys match without regard to case", R"({"UITheme":"light"})", light},
      {"later duplicate wins", R"({"uiTheme":"dark","UITHEME":"light"})", light},
  };
  for (const Case& c : cases) EXPECT_EQ(settings::DecodePreferences(c.bytes), c.want) << c.name;

  // Invalid UTF-8 inside a text is replaced; the rest of the file still counts.
  const settings::Preferences odd = settings::DecodePreferences("{\"uiTheme\":\"da\xff\",\"defaultProjectRoot\":\"C:\\\\P\"}");
  EXPECT_EQ(odd.DefaultProjectRoot, "C:\\P");
  // The single byte FF becomes U+FFFD, three bytes in UTF-8. The root stands after the bad byte,
  // so its value shows that decoding went on past it.
  EXPECT_EQ(odd.UITheme, "da\xEF\xBF\xBD");
}

TEST(PreferencesFile, ReadAndWriteBelowTheInstallRoot) {
  const std::string root = winpath::Join(testutil::TestTempDir(), "local", "Quillmere");
  const std::string path = winpath::Join(root, "config", "preferences.json");
  EXPECT_EQ(settings::PreferencesPath(root), path);

  // No file: the empty record.
  EXPECT_EQ(settings::ReadPreferences(root), settings::Preferences{});

  // Unknown keys are dropped on the next write, which creates the config folder if needed.
  testutil::WriteTextFile(path, R"({"uiTheme":"dark","extra":1})");
  settings::Preferences p = settings::ReadPreferences(root);
  EXPECT_EQ(p.UITheme, "dark");
  p.SuppressAIProviderWarning = true;
  ASSERT_TRUE(Store(root, p).has_value());
  // The theme survives because p was read from the file before being stored; "extra" has no field
  // to travel in and is lost.
  EXPECT_EQ(testutil::ReadTextFile(path), "{\n  \"uiTheme\": \"dark\",\n  \"suppressAIProviderWarning\": true\n}\n");

  const std::string fresh = winpath::Join(testutil::TestTempDir(), "fresh", "Quillmere");
  // Nothing in this test makes this config folder, so the update has to. An empty record still
  // produces a file.
  ASSERT_TRUE(Store(fresh, {}).has_value());
  EXPECT_EQ(testutil::ReadTextFile(settings::PreferencesPath(fresh)), "{}\n");

  // Only the file itself is left in the folder: the write goes through a temporary file beside it.
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(root, "config", "*")).c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::string> names;
  // FindFirstFileW has already filled fd with the first entry, so the body must run before the
  // next one is requested.
  do {
    const std::string n = core::Narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
}

TEST(PreferencesFile, FailedWriteReturnsTheErrorAndKeepsTheOldFile) {
  // "config" is a file, so the folder cannot be made.
  const std::string blocked = winpath::Join(testutil::TestTempDir(), "blocked");
  testutil::WriteTextFile(winpath::Join(blocked, "config"), "not a folder");
  // Reading below a plain file fails too, but that only yields the empty record; the error
  // returned here comes from making the folder.
  EXPECT_FALSE(Store(blocked, Full()).has_value());

  // The old file is held open without delete sharing, so it cannot be replaced: the write fails
  // and the old bytes stay whole (a rewrite in place would have truncated them first).
  const std::string root = winpath::Join(testutil::TestTempDir(), "root");
  const std::string path = settings::PreferencesPath(root);
  ASSERT_TRUE(Store(root, Full()).has_value());
  const std::string before = testutil::ReadTextFile(path);
  // Read and write sharing still let the update open the file for its own read, so it is the final
  // replacement that fails.
  HANDLE held = ::CreateFileW(core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  settings::Preferences changed = Full();
  // One differing field is enough for a write that slipped through to change the bytes compared
  // below.
  changed.UITheme = "light";
  const auto st = Store(root, changed);
  ::CloseHandle(held);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(testutil::ReadTextFile(path), before);
  // This read takes the same lock as the failed update, so it also needs that lock to have been
  // released on the error path.
  EXPECT_EQ(settings::ReadPreferences(root), Full());
}

TEST(RuntimeConfig, FoldersAndDefaults) {
  struct Case {
    const char* name;
    std::string localAppData, home, preferred;
    std::string installRoot, defaultProjectRoot, contextDir;
  };
  // A blank local app data folder falls back to AppData\Local below the home folder, and with both
  // blank the paths turn relative. The preferred root is trimmed only to decide whether it is
  // blank: " D:\Work " is kept with its blanks, while " \t " gives way to VeskProjects below the
  // home folder.
  const Case cases[] = {
      {"trimmed local app data", "  C:\\Users\\a\\AppData\\Local \t", "C:\\Users\\a", "",
       "C:\\Users\\a\\AppData\\Local\\Quillmere", "C:\\Users\\a\\VeskProjects",
       "C:\\Users\\a\\AppData\\Local\\Quillmere\\context"},
      {"blank local app data", "  ", "C:\\Users\\a", "", "C:\\Users\\a\\AppData\\Local\\Quillmere",
       "C:\\Users\\a\\VeskProjects", "C:\\Users\\a\\AppData\\Local\\Quillmere\\context"},
      {"both blank: relative", "", "", "", "AppData\\Local\\Quillmere", "VeskProjects",
       "AppData\\Local\\Quillmere\\context"},
      {"preferred root used with its blanks", "C:\\L", "C:\\Users\\a", " D:\\Work ", "C:\\L\\Quillmere", " D:\\Work ",
       "C:\\L\\Quillmere\\context"},
      {"preferred root not cleaned", "C:\\L", "C:\\Users\\a", "D:/Work/../x/", "C:\\L\\Quillmere", "D:/Work/../x/",
       "C:\\L\\Quillmere\\context"},
      {"blank preferred root ignored", "C:\\L", "C:\\Users\\a", " \t ", "C:\\L\\Quillmere",
       "C:\\Users\\a\\VeskProjects", "C:\\L\\Quillmere\\context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const settings::RuntimeConfig r =
        settings::DefaultRuntimeConfig(c.localAppData, c.home, "T:\\tool", "T:\\tarvox", c.preferred);
    EXPECT_EQ(r.InstallRoot, c.installRoot);
    EXPECT_EQ(r.DefaultProjectRoot, c.defaultProjectRoot);
    EXPECT_EQ(r.ContextDir, c.contextDir);
    // The tool roots are the same in every case and must come back unchanged, whatever the other
    // inputs are.
    EXPECT_EQ(r.ToolchainRoot, "T:\\tool");
    EXPECT_EQ(r.TarvoxRoot, "T:\\tarvox");
    EXPECT_EQ(r.VSCodeProfile, "Quillmere");
    EXPECT_EQ(r.DefaultAIProvider, "codex");
  }

  // Every key is present, even when empty, in field order.
  nlohmann::ordered_json j = settings::RuntimeConfig{};
  // Unlike the preferences file, which leaves out empty fields, this record writes all seven keys.
  // The ordered JSON type matters, since the plain one would sort them by name.
  EXPECT_EQ(j.dump(), R"({"installRoot":"","toolchainRoot":"","tarvoxRoot":"","defaultProjectRoot":"",)"
                      R"("vscodeProfile":"","defaultAiProvider":"","contextDir":""})");
}

}  // namespace
