#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"
#include "tests/support/testutil.h"
#include "tests/support/vscode_fixture.h"

namespace {

using testutil::ReadTextFile;
using testutil::VSCodeFixture;
using testutil::WriteTextFile;

bool Exists(const std::string& path) { return core::Stat(path).has_value(); }

TEST(ProfileRegistration, StableLocation) {
  EXPECT_EQ(vscode::stableVSCodeProfileLocation("Quillmere"), "-da0d49a8");
  EXPECT_EQ(vscode::stableVSCodeProfileLocation("  QUILLMERE \t"), "-da0d49a8") << "trimmed and lower-cased";
  EXPECT_NE(vscode::stableVSCodeProfileLocation("Other"), "-da0d49a8");
}

TEST(ProfileRegistration, EnsureProfileDirCases) {
  struct Case {
    const char* name;
    const char* storage;  // nullptr: no storage file
    const char* wantLocation;
    const char* wantProfiles;  // the userDataProfiles list afterwards (JSON)
  };
  const Case cases[] = {
      {"no storage", nullptr, "-da0d49a8", R"([{"location":"-da0d49a8","name":"Quillmere"}])"},
      {"VS Code's own location", R"({"userDataProfiles":[{"name":"Quillmere","location":"5a1b2c3d","icon":"x"}]})",
       "5a1b2c3d", R"([{"icon":"x","location":"5a1b2c3d","name":"Quillmere"}])"},
      {"two entries differing in case",
       R"({"userDataProfiles":[{"name":"quillmere","location":"first"},{"name":"QUILLMERE","location":"second"}]})",
       "first", R"([{"location":"first","name":"quillmere"},{"location":"second","name":"QUILLMERE"}])"},
      {"blank location: filled in, no second entry", R"({"userDataProfiles":[{"name":"Quillmere","location":"  "}]})",
       "-da0d49a8", R"([{"location":"-da0d49a8","name":"Quillmere"}])"},
      {"other members and entries kept", R"({"a":1,"userDataProfiles":[7,{"name":"Work","location":"w"}]})", "-da0d49a8",
       R"([7,{"location":"w","name":"Work"},{"location":"-da0d49a8","name":"Quillmere"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VSCodeFixture f;
    const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    if (c.storage) WriteTextFile(storagePath, c.storage);
    auto s = f.Service();
    auto dir = s->ensureVSCodeProfileDir("Quillmere");
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    EXPECT_EQ(*dir, winpath::Join(vscode::VSCodeProfilesDir(f.appData), c.wantLocation));
    auto info = core::Stat(*dir);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isDir);
    auto storage = nlohmann::json::parse(ReadTextFile(storagePath));
    EXPECT_EQ(storage["userDataProfiles"], nlohmann::json::parse(c.wantProfiles));
    EXPECT_TRUE(s->vscodeProfileDir("quillmere").registered);
  }
}

TEST(ProfileRegistration, StorageWrittenOnlyOnChangeInItsForm) {
  VSCodeFixture f;
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  WriteTextFile(storagePath, R"({"z":{"b":1,"a":"中文"},"userDataProfiles":[]})");
  auto s = f.Service();
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath),
            "{\n    \"userDataProfiles\": [\n        {\n            \"location\": \"-da0d49a8\",\n"
            "            \"name\": \"Quillmere\"\n        }\n    ],\n    \"z\": {\n        \"a\": \"中文\",\n"
            "        \"b\": 1\n    }\n}\n");
  const std::string registered = R"({"userDataProfiles":[{"name":"Quillmere","location":"-da0d49a8"}]})";
  WriteTextFile(storagePath, registered);
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath), registered) << "nothing changed, nothing written";
}

TEST(ProfileRegistration, NotStrictJSONIsLeftAlone) {
  VSCodeFixture f;
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  const std::string bytes = "{\"userDataProfiles\": [], // VS Code never writes this\n}";
  WriteTextFile(storagePath, bytes);
  auto s = f.Service();
  EXPECT_FALSE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath), bytes);
  EXPECT_FALSE(s->vscodeProfileDir("Quillmere").registered);
  EXPECT_FALSE(vscode::removeVSCodeProfileFromStorage(storagePath, "Quillmere").has_value());
  EXPECT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere").has_value()) << "nothing registered";
  EXPECT_EQ(ReadTextFile(storagePath), bytes);
  EXPECT_FALSE(Exists(vscode::VSCodeProfilesDir(f.appData)));
}

}  // namespace
