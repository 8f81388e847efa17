/*
 * Exercises the profile service against real folders and storage files: how a profile gets its
 * folder, where its settings file is found, and what removal may delete. A typical test writes a
 * storage text into a fixture, builds the service, calls it and then compares the returned path,
 * the files on disk and the storage. Storage texts may carry a placeholder for the profiles
 * folder, which is filled in per fixture because its path differs. Many cases check that something
 * did not happen, so they keep the exact bytes or plant a file and look for it afterwards. A small
 * record stands in for the remembered settings path and counts how often it is stored.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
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

// A failed Stat counts as absent whatever the error was, so a folder that cannot be looked at also
// reads as gone.
bool Exists(const std::string& path) { return core::Stat(path).has_value(); }

// The text with every "%PROFILES%" replaced by the profiles folder as a file URI path, for
// storage entries in the URI object form older VS Code wrote.
std::string WithProfilesURI(std::string text, const VSCodeFixture& f) {
  const std::string uri = vscode::windowsPathToVSCodeURIPath(vscode::VSCodeProfilesDir(f.appData));
  // The 10 is the length of "%PROFILES%". Resuming at at + uri.size() skips the inserted path, so
  // the loop ends even if that path held the placeholder itself.
  for (size_t at = text.find("%PROFILES%"); at != std::string::npos; at = text.find("%PROFILES%", at + uri.size()))
    text.replace(at, 10, uri);
  return text;
}

TEST(ProfileRegistration, StableLocation) {
  // The literal pins the derived name, and the tables below rely on it. A change in the derivation
  // fails here first, which tells it apart from a fault in the search for a free folder.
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
  // Other profiles in the stable folder and each one after it, as many as a search that compares
  // every candidate with every profile could not get through in minutes.
  std::string many = R"({"userDataProfiles":[)", manyAfter = "[";
  // The first entry takes the bare name because the search adds suffixes only from 2 on. The 8000
  // entries thus fill "-da0d49a8" and "-da0d49a8-2" to "-da0d49a8-8000", and the first free name
  // is "-da0d49a8-8001".
  for (int n = 1; n <= 8000; ++n) {
    const std::string location = n == 1 ? "-da0d49a8" : "-da0d49a8-" + std::to_string(n);
    const std::string entry = R"({"location":")" + location + R"(","name":"P)" + std::to_string(n) + R"("},)";
    many += entry;
    manyAfter += entry;
  }
  // Each entry ends in a comma, and the last comma becomes the closing bracket. manyAfter keeps
  // its last comma because one more entry follows there.
  many.back() = ']';
  many += "}";
  manyAfter += R"({"location":"-da0d49a8-8001","name":"Quillmere"}])";
  // The last case points into many and manyAfter, so neither string may change after this. For
  // another spelling, "-DA0D49A8" lowers to the stable name and "-da0d49a8-2/" cleans to
  // "-da0d49a8-2", so both are taken and the search goes on to 3. An entry of the wanted name
  // without a usable location is filled in where it stands, not doubled.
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
      {"null location: filled in", R"({"userDataProfiles":[{"name":"Quillmere","location":null}]})", "-da0d49a8",
       R"([{"location":"-da0d49a8","name":"Quillmere"}])"},
      // VS Code keeps a profile's folder when the user renames it.
      {"stable folder kept by a renamed profile: the next free one",
       R"({"userDataProfiles":[{"name":"Mine","location":"-da0d49a8"}]})", "-da0d49a8-2",
       R"([{"location":"-da0d49a8","name":"Mine"},{"location":"-da0d49a8-2","name":"Quillmere"}])"},
      {"the next one taken too, in another spelling",
       R"({"userDataProfiles":[{"name":"Mine","location":"-DA0D49A8"},{"name":"Work","location":"-da0d49a8-2/"}]})",
       "-da0d49a8-3",
       R"([{"location":"-DA0D49A8","name":"Mine"},{"location":"-da0d49a8-2/","name":"Work"},{"location":"-da0d49a8-3","name":"Quillmere"}])"},
      {"stable folder named by a URI location",
       R"({"userDataProfiles":[{"name":"Old","location":{"$mid":1,"path":"%PROFILES%/-da0d49a8","scheme":"file"}}]})",
       "-da0d49a8-2",
       R"([{"location":{"$mid":1,"path":"%PROFILES%/-da0d49a8","scheme":"file"},"name":"Old"},{"location":"-da0d49a8-2","name":"Quillmere"}])"},
      {"blank location, stable folder taken",
       R"({"userDataProfiles":[{"name":"Mine","location":"-da0d49a8"},{"name":"Quillmere","location":""}]})",
       "-da0d49a8-2", R"([{"location":"-da0d49a8","name":"Mine"},{"location":"-da0d49a8-2","name":"Quillmere"}])"},
      {"URI location of the profile itself: used, not replaced",
       R"({"userDataProfiles":[{"name":"Quillmere","location":{"$mid":1,"path":"%PROFILES%/a1b2","scheme":"file"}}]})",
       "a1b2", R"([{"location":{"$mid":1,"path":"%PROFILES%/a1b2","scheme":"file"},"name":"Quillmere"}])"},
      {"8 000 profiles in the stable folder and the next ones", many.c_str(), "-da0d49a8-8001", manyAfter.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VSCodeFixture f;
    const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
    // Begins without a user data folder, so the case without storage shows that registration also
    // creates the folders and the file.
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    if (c.storage) WriteTextFile(storagePath, WithProfilesURI(c.storage, f));
    auto s = f.Service();
    const auto start = std::chrono::steady_clock::now();
    auto dir = s->ensureVSCodeProfileDir("Quillmere");
    // A bound that no busy machine comes near (registering 8 000 takes a fraction of a second) but
    // that a search quadratic in the profiles far exceeds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    EXPECT_EQ(*dir, winpath::Join(vscode::VSCodeProfilesDir(f.appData), c.wantLocation));
    auto info = core::Stat(*dir);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isDir);
    auto storage = nlohmann::json::parse(ReadTextFile(storagePath));
    // Parsed values are compared, so layout does not matter here; the test of the storage's
    // written form covers that. The placeholder is filled in on the expected side too, because a
    // URI entry must come back unchanged.
    EXPECT_EQ(storage["userDataProfiles"], nlohmann::json::parse(WithProfilesURI(c.wantProfiles, f)));
    // Asked in lower case on purpose: the look-up must find the entry whatever its case, and lead
    // to the folder that registration returned.
    EXPECT_TRUE(s->vscodeProfileDir("quillmere").registered);
    EXPECT_EQ(s->vscodeProfileDir("quillmere").dir, *dir);
  }
}

// A location from VS Code's storage that leaves the profiles folder would make the user's default
// profile, or VS Code's user folder, the managed profile: nothing is written there, and the entry
// stays as it was.
TEST(ProfileRegistration, LocationOutsideTheProfilesFolderIsNeverUsed) {
  // The elements are JSON fragments, hence the quotes inside and the doubled backslashes.
  // "x/../.." cleans to the parent of the profiles folder, and "." is the profiles folder itself,
  // which StrictlyInsideFolder does not count as inside. The bare 7 is neither text nor an object,
  // and the vscode-remote entry has a path inside the folder but is no file location.
  const char* hostile[] = {R"("..")", R"(".")", R"("x/../..")", R"("../../Code/User")", R"("..\\..\\..")",
                           R"({"$mid":1,"path":"%PROFILES%/..","scheme":"file"})",
                           R"({"$mid":1,"path":"/c:/Windows","scheme":"file"})",
                           R"({"$mid":1,"path":"%PROFILES%/x","scheme":"vscode-remote"})", "7",
                           // A stream of a folder: the stable folder, another profile's, in another spelling.
                           R"("-da0d49a8::$DATA")"};
  for (const char* location : hostile) {
    SCOPED_TRACE(location);
    VSCodeFixture f;
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    // The extensions folder is set up afresh too, so that it holds just the one extension made
    // below.
    testutil::RemoveTree(winpath::Join(f.home, ".vscode"));
    const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
    const std::string storage = WithProfilesURI(
        std::string(R"({"userDataProfiles":[{"name":"Quillmere","location":)") + location + "}]}", f);
    WriteTextFile(storagePath, storage);
    const std::string user = vscode::VSCodeUserSettingsPath(f.appData);
    // Written with a blank after the colon, a form the indented writer does not produce on one
    // line, so a rewrite would show in the bytes.
    const std::string userBytes = R"({"workbench.colorTheme": "Mine"})";
    WriteTextFile(user, userBytes);
    // An installed extension, so that its absence cannot be the reason why enabling it fails
    // below.
    ASSERT_TRUE(core::MakeDirs(winpath::Join(vscode::ExtensionsDirectory(f.home), "ms-vscode.cpptools-1.2.3")));
    auto s = f.Service();

    EXPECT_FALSE(s->vscodeProfileDir("Quillmere").registered);
    auto setup = s->EnsureProfileForInstall(core::Context::Background(), "Z:\\code.cmd", "Quillmere");
    ASSERT_FALSE(setup);
    // The Chinese fragment means "the location of": the error has to be about the location, not
    // about some other failure such as the code.cmd path.
    EXPECT_NE(setup.error().text.find("的位置"), std::string::npos) << setup.error().text;
    EXPECT_FALSE(s->RunEnableExtensionForProfile(core::Context::Background(), "", "Quillmere",
                                                 vscode::ExtensionSpecForID("ms-vscode.cpptools"))
                     .ok());
    // These two calls report success although the profile has no usable folder, so the file
    // comparisons below have to show that they wrote nothing.
    EXPECT_TRUE(s->EnsureProfile(core::Context::Background(), "Z:\\code.cmd", "Quillmere"));
    EXPECT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere"));

    EXPECT_EQ(ReadTextFile(user), userBytes);
    EXPECT_EQ(ReadTextFile(storagePath), storage);
    auto left = core::ReadDir(vscode::VSCodeUserDataDir(f.appData));
    ASSERT_TRUE(left);
    // globalStorage holds the storage file. A third name would mean that one of the calls created
    // something beside the files planted above.
    EXPECT_EQ(left->size(), 2u) << "only globalStorage and settings.json";
    EXPECT_FALSE(Exists(vscode::VSCodeProfilesDir(f.appData)));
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
  // Complete already, but with name before location and on one line. Writing it again would sort
  // and indent it, so equal bytes show that no write happened.
  const std::string registered = R"({"userDataProfiles":[{"name":"Quillmere","location":"-da0d49a8"}]})";
  WriteTextFile(storagePath, registered);
  ASSERT_TRUE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath), registered) << "nothing changed, nothing written";
}

TEST(ProfileRegistration, NotStrictJSONIsLeftAlone) {
  VSCodeFixture f;
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  // The trailing comment makes a strict parse fail. Treating the text as empty storage would drop
  // whatever other profiles such a file lists.
  const std::string bytes = "{\"userDataProfiles\": [], // VS Code never writes this\n}";
  WriteTextFile(storagePath, bytes);
  auto s = f.Service();
  EXPECT_FALSE(s->ensureVSCodeProfileDir("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath), bytes);
  EXPECT_FALSE(s->vscodeProfileDir("Quillmere").registered);
  // Removal must fail here and not report success, since a text that cannot be parsed does not
  // show whether the profile is in it.
  EXPECT_FALSE(vscode::removeVSCodeProfileFromStorage(storagePath, "Quillmere").has_value());
  EXPECT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere").has_value()) << "nothing registered";
  EXPECT_EQ(ReadTextFile(storagePath), bytes);
  // The refusal comes before any folder is made, so no folder is left that the storage knows
  // nothing of.
  EXPECT_FALSE(Exists(vscode::VSCodeProfilesDir(f.appData)));
}

// A service whose remembered settings path lives in this record.
struct Remembered {
  std::string path;
  // Counts the calls, which tells a path that was stored again from one that was not stored.
  int calls = 0;
  // The lambdas capture this, so the record must outlive the service built from them and must stay
  // where it is; a copy would not see the stored path.
  vscode::ProfileDependencies Deps() {
    vscode::ProfileDependencies d;
    d.ProfileSettingsPath = [this] { return path; };
    d.RememberProfileSettingsPath = [this](std::string_view p) {
      path = std::string(p);
      ++calls;
      return core::Status();
    };
    return d;
  }
};

// Sets the last write time to the given number of seconds before now. FILE_WRITE_ATTRIBUTES is
// enough for that, and OPEN_EXISTING makes a missing file an error instead of creating it.
void SetModTime(const std::string& path, int64_t secondsAgo) {
  // Files written one after another may share a time stamp; set them apart explicitly.
  HANDLE h = ::CreateFileW(core::FilePathW(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  // A fatal assertion leaves only this helper; the calling test goes on with its next statement.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME comes in two 32-bit halves. Joining them in one 64-bit number lets the subtraction
  // borrow from the high half.
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  // FILETIME counts steps of 100 nanoseconds, 10 000 000 to the second, so an age of 5 moves the
  // time back by 50 000 000.
  t.QuadPart -= static_cast<uint64_t>(secondsAgo) * 10000000ull;
  FILETIME ft{t.LowPart, t.HighPart};
  // The two null pointers leave the creation and last access times as they are.
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
}

// Together the cases fix the order in which sources are tried: the registered folder, the
// remembered path, the folder with the profile's own name, the newest settings file of an
// unregistered folder, an unregistered folder without a file, and at last the name's folder even
// if it does not exist.
TEST(ProfileSettingsPath, Table) {
  struct Case {
    const char* name;
    const char* storage;     // nullptr: none
    const char* remembered;  // the preference before the call
    std::vector<std::pair<std::string, int64_t>> files;  // profile-relative settings files, age in seconds
    std::vector<std::string> dirs;                        // profile folders without settings
    std::string want;                                     // relative to the profiles folder
    // False where the remembered path itself is the answer, since there is then nothing new to
    // store.
    bool rememberedAfter;                                 // the path was stored
  };
  // With ages of 30, 10 and 20 seconds the file in b is the newest and wins. In the case with
  // Work, its file is only 1 second old but belongs to a registered profile, so the 100-second-old
  // one in stale is taken. Being named builtin or ending in .bak, in any case, also rules a folder
  // out.
  const Case cases[] = {
      {"registered beats the preference", R"({"userDataProfiles":[{"name":"Quillmere","location":"vs-own"}]})",
       R"(C:\elsewhere\settings.json)", {}, {}, R"(vs-own\settings.json)", true},
      {"preference when unregistered", nullptr, R"(  C:\elsewhere\settings.json )", {{"old/settings.json", 5}}, {},
       R"(C:\elsewhere\settings.json)", false},
      {"the name's folder", nullptr, "", {{"Quillmere/settings.json", 50}, {"x/settings.json", 1}}, {},
       R"(Quillmere\settings.json)", true},
      {"only builtin and a .bak folder", nullptr, "", {{"builtin/settings.json", 1}, {"old.BAK/settings.json", 1}}, {},
       R"(Quillmere\settings.json)", true},
      {"newest unregistered file", nullptr, "", {{"a/settings.json", 30}, {"b/settings.json", 10}, {"c/settings.json", 20}},
       {}, R"(b\settings.json)", true},
      {"a folder without a file only while nothing else", nullptr, "", {{"z/settings.json", 30}}, {"a"},
       R"(z\settings.json)", true},
      {"an empty folder when nothing else", nullptr, "", {}, {"a", "b"}, R"(a\settings.json)", true},
      {"another profile's newer file is not chosen",
       R"({"userDataProfiles":[{"name":"Work","location":"work"},{"name":"Quillmere","location":""}]})", "",
       {{"work/settings.json", 1}, {"stale/settings.json", 100}}, {}, R"(stale\settings.json)", true},
      {"nor that of a profile with a URI location",
       R"({"userDataProfiles":[{"name":"Old","location":{"$mid":1,"path":"%PROFILES%/old","scheme":"file"}}]})", "",
       {{"old/settings.json", 1}, {"stale/settings.json", 100}}, {}, R"(stale\settings.json)", true},
      {"no profiles folder", nullptr, "", {}, {}, R"(Quillmere\settings.json)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VSCodeFixture f;
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    const std::string profiles = vscode::VSCodeProfilesDir(f.appData);
    if (c.storage) WriteTextFile(vscode::VSCodeProfileStoragePath(f.appData), WithProfilesURI(c.storage, f));
    for (const auto& [rel, age] : c.files) {
      WriteTextFile(winpath::Join(profiles, rel), "{}");
      // Has to follow the write, which would set the time to now again.
      SetModTime(winpath::Join(profiles, rel), age);
    }
    for (const auto& d : c.dirs) ASSERT_TRUE(core::MakeDirs(winpath::Join(profiles, d)).has_value());
    // Sets only the path; calls keeps its initial 0, so the count below covers this case alone.
    Remembered r{c.remembered};
    auto s = f.Service(r.Deps());
    auto got = s->ProfileSettingsPath("Quillmere");
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Only the case that returns the remembered path has an absolute path here; the others are
    // relative because the profiles folder differs from fixture to fixture.
    const std::string want = winpath::IsAbs(c.want) ? c.want : winpath::Join(profiles, c.want);
    EXPECT_EQ(*got, want);
    // An exact count, so storing the same path twice would fail as well.
    EXPECT_EQ(r.calls, c.rememberedAfter ? 1 : 0);
    if (c.rememberedAfter) EXPECT_EQ(r.path, want);
  }
}

TEST(ProfileRegistration, RemoveProfileStaysInsideTheProfilesFolder) {
  // Each location as it stands in VS Code's storage (%PROFILES%: the profiles folder as a file URI
  // path). "lnk" is made a link in the profiles folder to the user's Documents, which hold a
  // "victim" folder; "-da0d49a8" is a profile folder of the storage's other entry, which ours may
  // also name (a hand-edited, synced or old storage): then only our entry goes.
  const char* hostile[] = {R"("..")", R"(".")", R"("../..")", R"("..\\..\\Roaming")", R"("-da0d49a8/../..")",
                           R"("lnk/victim")", R"({"$mid":1,"path":"%PROFILES%/lnk/victim","scheme":"file"})",
                           R"("-da0d49a8::$DATA")", R"("-da0d49a8")", R"("-DA0D49A8")", R"(" -da0d49a8/ ")",
                           R"({"$mid":1,"path":"%PROFILES%/-da0d49a8","scheme":"file"})",
                           R"({"$mid":1,"path":"%PROFILES%/-DA0D49A8/","scheme":"file"})",
                           R"({"$mid":1,"path":"%PROFILES%/-da0d49a8::$DATA","scheme":"file"})",
                           R"({"$mid":1,"path":"%PROFILES%/-da0d49a8:$I30:$INDEX_ALLOCATION","scheme":"file"})"};
  for (const char* location : hostile) {
    SCOPED_TRACE(location);
    VSCodeFixture f;
    testutil::RemoveTree(vscode::VSCodeUserDataDir(f.appData));
    const std::string profiles = vscode::VSCodeProfilesDir(f.appData);
    // The storage lists no profile for this folder. It stands for the rest of the profiles folder,
    // which "." or ".." would take along.
    const std::string other = winpath::Join(profiles, "other", "settings.json");
    const std::string another = winpath::Join(profiles, "-da0d49a8", "settings.json");
    const std::string user = vscode::VSCodeUserSettingsPath(f.appData);
    // Lies outside the profiles folder and is reached only through the link. By its spelling
    // "lnk/victim" is inside the profiles folder, and StrictlyInsideFolder compares spellings, so
    // the text of the path alone cannot keep this folder from deletion.
    const std::string documents = testutil::MakeTempSubdir("Documents");
    const std::string victim = winpath::Join(documents, "victim", "thesis.docx");
    WriteTextFile(other, "{}");
    WriteTextFile(another, "{}");
    WriteTextFile(user, "{}");
    WriteTextFile(victim, "the user's thesis");
    const std::string lnk = winpath::Join(profiles, "lnk");
    ASSERT_TRUE(testutil::MakeDirectoryLink(lnk, documents));
    // Our entry comes first with the location under test. Work holds "-da0d49a8" in its plain
    // form, which the other spellings in the list have to be matched against.
    WriteTextFile(vscode::VSCodeProfileStoragePath(f.appData),
                  WithProfilesURI(std::string(R"({"userDataProfiles":[{"name":"Quillmere","location":)") + location +
                                      R"(},{"name":"Work","location":"-da0d49a8"}]})",
                                  f));
    // Starts non-empty, so that the empty path checked below can only come from a call that
    // cleared it.
    Remembered r{"x"};
    auto s = f.Service(r.Deps());
    // Success is required although no folder may be deleted in these cases: a location that cannot
    // be used must not keep the profile registered.
    ASSERT_TRUE(s->RemoveProfile("Quillmere").has_value());
    EXPECT_TRUE(Exists(other));
    EXPECT_TRUE(Exists(another)) << "another profile's folder, under another spelling";
    EXPECT_TRUE(Exists(user));
    EXPECT_EQ(ReadTextFile(victim), "the user's thesis");
    EXPECT_FALSE(s->vscodeProfileDir("Quillmere").registered) << "the registration goes anyway";
    EXPECT_EQ(r.path, "");
    // Taken away as a link, so that whatever clears the profiles folder later cannot walk through
    // it into Documents.
    testutil::RemoveDirectoryLink(lnk);
  }
}

// A profile folder that is a link to a folder of the user's goes as a link, or stays; what it
// leads to stays either way, even an empty folder (which Wine would delete through the link).
TEST(ProfileRegistration, RemoveProfileLeavesTheFolderALinkLeadsTo) {
  // The empty folder needs its own run: a plain removal refuses a folder with content, which would
  // hide a deletion that goes through the link.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty folder" : "a folder with a file");
    VSCodeFixture f;
    const std::string profiles = vscode::VSCodeProfilesDir(f.appData);
    const std::string mine = testutil::MakeTempSubdir("MyFolder");
    if (!empty) WriteTextFile(winpath::Join(mine, "notes.txt"), "the user's notes");
    ASSERT_TRUE(core::MakeDirs(profiles));
    const std::string lnk = winpath::Join(profiles, "p1");
    // The registered location is the link itself here, not a folder below it, so it is a direct
    // child of the profiles folder like an ordinary profile.
    ASSERT_TRUE(testutil::MakeDirectoryLink(lnk, mine));
    WriteTextFile(vscode::VSCodeProfileStoragePath(f.appData),
                  R"({"userDataProfiles":[{"name":"Quillmere","location":"p1"}]})");
    Remembered r{"x"};
    auto s = f.Service(r.Deps());
    (void)s->RemoveProfile("Quillmere");
    // The call's result is dropped above because the link may go or stay. What counts is that the
    // folder behind it is still there.
    EXPECT_TRUE(Exists(mine)) << "the user's folder";
    if (!empty) {
      EXPECT_EQ(ReadTextFile(winpath::Join(mine, "notes.txt")), "the user's notes");
    }
    // Removes the link only if the service left it in place. The isLink test keeps this clean-up
    // from treating an ordinary folder as a link.
    if (auto info = core::Stat(lnk); info && info->isLink) testutil::RemoveDirectoryLink(lnk);
  }
}

TEST(ProfileRegistration, RemoveProfileRemovesEveryCaseVariantAndItsFolder) {
  VSCodeFixture f;
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  // Two of the three entries match "Quillmere" once blanks and case are ignored. The first match
  // is the one in use, so p1 goes from the disk while both matching entries leave the storage. The
  // association to p1 is planted to show that removal leaves that part alone.
  WriteTextFile(storagePath,
                R"({"profileAssociations":{"emptyWindows":{"w1":"p1"}},"userDataProfiles":[{"name":"quillmere","location":"p1"},{"name":"Work","location":"w"},{"name":" QUILLMERE ","location":"p2"}]})");
  const std::string p1 = winpath::Join(vscode::VSCodeProfilesDir(f.appData), "p1");
  const std::string p2 = winpath::Join(vscode::VSCodeProfilesDir(f.appData), "p2");
  // A file in each folder means that removing p1 has to delete its content too, and gives p2
  // something to lose.
  WriteTextFile(winpath::Join(p1, "extensions.json"), "[]");
  WriteTextFile(winpath::Join(p2, "extensions.json"), "[]");
  Remembered r{"x"};
  auto s = f.Service(r.Deps());
  // Runs before the real removal, while the entries are still there, so a blank name that matched
  // anything would spoil the checks below.
  EXPECT_TRUE(s->RemoveProfile("   ").has_value());
  EXPECT_EQ(r.calls, 0) << "a blank name does nothing";
  ASSERT_TRUE(s->RemoveProfile("Quillmere").has_value());
  EXPECT_FALSE(Exists(p1));
  EXPECT_TRUE(Exists(p2)) << "only the folder of the entry in use";
  auto storage = nlohmann::json::parse(ReadTextFile(storagePath));
  // Work must survive with its location. A removal that stopped at the first match would leave the
  // padded upper-case entry beside it.
  EXPECT_EQ(storage["userDataProfiles"], nlohmann::json::parse(R"([{"name":"Work","location":"w"}])"));
  EXPECT_EQ(storage["profileAssociations"]["emptyWindows"]["w1"], "p1") << "associations are not touched";
  EXPECT_EQ(r.path, "");
}

TEST(ProfileRegistration, ClearingWindowChoices) {
  VSCodeFixture f;
  const std::string storagePath = vscode::VSCodeProfileStoragePath(f.appData);
  // The windows cover three kinds of value: w1 names the profile's folder with blanks and in upper
  // case and still matches, w2 belongs to another profile and stays, and w3 matches exactly.
  WriteTextFile(storagePath,
                R"({"profileAssociations":{"emptyWindows":{"w1":" -DA0D49A8 ","w2":"work","w3":"-da0d49a8"}},"userDataProfiles":[{"name":"Quillmere","location":"-da0d49a8"}]})");
  auto s = f.Service();
  ASSERT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere").has_value());
  auto storage = nlohmann::json::parse(ReadTextFile(storagePath));
  EXPECT_EQ(storage["profileAssociations"]["emptyWindows"],
            nlohmann::json::parse(R"({"w1":"__default__profile__","w2":"work","w3":"__default__profile__"})"));
  // Keeps the bytes of the first result. The second call finds no association of the profile left,
  // so it must end with the same text.
  const std::string again = ReadTextFile(storagePath);
  ASSERT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(storagePath), again);
  // With the URI location older VS Code stored, its windows name the profile by its folder's name.
  WriteTextFile(storagePath, WithProfilesURI(R"({"profileAssociations":{"emptyWindows":{"w1":"a1b2","w2":"work"}},)"
                                             R"("userDataProfiles":[{"name":"Quillmere","location":{"$mid":1,)"
                                             R"("path":"%PROFILES%/a1b2","scheme":"file"}}]})",
                                             f));
  ASSERT_TRUE(s->ClearDefaultUserEmptyWindowProfileAssociations("Quillmere").has_value());
  // The location is an object here and the window holds only "a1b2", so the match needs the last
  // part of the location's path. "work" differs from it and stays.
  EXPECT_EQ(nlohmann::json::parse(ReadTextFile(storagePath))["profileAssociations"]["emptyWindows"],
            nlohmann::json::parse(R"({"w1":"__default__profile__","w2":"work"})"));

  const std::string user = vscode::VSCodeUserSettingsPath(f.appData);
  // Only a choice of the managed profile goes; the user's choice of a profile of their own stays.
  const char* untouched[] = {R"({ "editor.fontSize": 14 })", R"({"window.newWindowProfile": "Work"})",
                             R"({"window.newWindowProfile": "Quillmere Old"})", R"({"window.newWindowProfile": null})"};
  // The texts are in forms that the indented writer does not produce, so equal bytes show that
  // none was written. "Quillmere Old" rules out a match by prefix, and null checks that a value
  // that is no text is passed over.
  for (const char* bytes : untouched) {
    WriteTextFile(user, bytes);
    ASSERT_TRUE(vscode::ClearDefaultUserNewWindowProfile(user, "Quillmere").has_value());
    EXPECT_EQ(ReadTextFile(user), bytes) << "not rewritten";
  }
  // Blanks and case are ignored in the name. Only that one member goes, and the rewrite brings the
  // file into the indented form.
  WriteTextFile(user, R"({"window.newWindowProfile":" quillmere ","editor.fontSize":14})");
  ASSERT_TRUE(vscode::ClearDefaultUserNewWindowProfile(user, "Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(user), "{\n    \"editor.fontSize\": 14\n}\n");
  const std::string commented = "{ // mine\n \"window.newWindowProfile\": \"Quillmere\" }";
  WriteTextFile(user, commented);
  // Reports an error instead of passing over the file, so the caller learns that the choice is
  // still in it; the profile service logs this and goes on.
  EXPECT_FALSE(vscode::ClearDefaultUserNewWindowProfile(user, "Quillmere").has_value());
  EXPECT_EQ(ReadTextFile(user), commented);
}

TEST(ProfileRegistration, HealthAndOpenArgs) {
  VSCodeFixture f;
  auto s = f.Service();
  // Members not named in the initializer keep their defaults, so this comparison also shows that
  // no folder, count or missing name is reported. The message says that no VS Code profile was
  // detected.
  EXPECT_EQ(s->ProfileHealth("Quillmere", {"ms-vscode.cpptools"}),
            (vscode::ProfileHealth{.Message = "未检测到 VS Code Profile。"}));
  auto dir = s->ensureVSCodeProfileDir("Quillmere");
  ASSERT_TRUE(dir.has_value());
  const std::string extensions = vscode::ExtensionsDirectory(f.home);
  // Installed for the user but not listed in the profile's own extensions.json, which is the other
  // way in which an extension can be missing.
  ASSERT_TRUE(core::MakeDirs(winpath::Join(extensions, "ms-vscode.cpptools-1.2.3")).has_value());
  // Listed but not installed: missing; neither listed nor installed: not reported here.
  WriteTextFile(winpath::Join(*dir, "extensions.json"),
                R"([{"identifier":{"id":"anthropic.claude-code"},"version":"2.0.1"},{"identifier":{"id":"x.y"}}])");
  // The second id is asked for in another case than the list has, so the comparison has to ignore
  // case.
  auto h = s->ProfileHealth("Quillmere", {"ms-vscode.cpptools", "Anthropic.Claude-Code", "mcu-debug.memory-view"});
  EXPECT_TRUE(h.Exists);
  EXPECT_EQ(h.Dir, *dir);
  EXPECT_EQ(h.SettingsPath, winpath::Join(*dir, "settings.json"));
  EXPECT_EQ(h.ExtensionsPath, winpath::Join(*dir, "extensions.json"));
  // Of the three ids asked for, only cpptools has a folder.
  EXPECT_EQ(h.InstalledExtensions, 1);
  // The two entries of the profile's list, of which "x.y" was not asked for.
  EXPECT_EQ(h.EnabledExtensions, 2);
  // cpptools has a folder but no entry in the list, and the second id has an entry but no folder.
  // Both come back in the caller's spelling and order.
  EXPECT_EQ(h.MissingExtensions, (std::vector<std::string>{"ms-vscode.cpptools", "Anthropic.Claude-Code"}));
  EXPECT_FALSE(h.MissingSettings.empty());
  // The settings are incomplete at this point as well, so this also fixes which message wins: the
  // one about extensions that are not enabled comes before the one about settings.
  EXPECT_EQ(h.Message, "Profile 中有插件未启用。");

  ASSERT_TRUE(s->configureProfileTerminalEnvironment("Quillmere").has_value());
  // With no extensions asked for, only the settings decide, and the merge has just completed them.
  // The message says that the profile is ready.
  EXPECT_EQ(s->ProfileHealth("Quillmere", {}).Message, "Profile 已就绪。");
  // Replaces the whole file, so the other managed settings are gone and the theme has a different
  // value. The message then asks for an update of the profile's settings.
  WriteTextFile(h.SettingsPath, "{\"workbench.colorTheme\": \"Mine\"}");
  h = s->ProfileHealth("Quillmere", {});
  EXPECT_EQ(h.Message, "Profile 配置需要更新。");

  // The folder comes last, after the options. A path with a blank stays one element without
  // quotes, so quoting is left to whoever builds the command line.
  EXPECT_EQ(vscode::ProjectOpenArgs("Quillmere", R"(C:\p\a b)"),
            (std::vector<std::string>{"--profile", "Quillmere", "--disable-workspace-trust", "--new-window", R"(C:\p\a b)"}));
}

TEST(ProfileRegistration, RemoveQuillmereIntegrationWithoutVSCode) {
  VSCodeFixture f;
  auto s = f.Service();
  auto dir = s->ensureVSCodeProfileDir("Quillmere");
  ASSERT_TRUE(dir.has_value());
  const std::string extensions = vscode::ExtensionsDirectory(f.home);
  // Folder names end in a version while the list holds the bare id, so the extension has to be
  // recognized in both forms.
  const std::string own = winpath::Join(extensions, "quillmere.quillmere-vscode-0.4.1");
  const std::string cpptools = winpath::Join(extensions, "ms-vscode.cpptools-1.2.3");
  ASSERT_TRUE(core::MakeDirs(own).has_value());
  ASSERT_TRUE(core::MakeDirs(cpptools).has_value());
  // Both extensions are listed, so the result shows that one entry was taken out and that the list
  // was not emptied or deleted.
  WriteTextFile(winpath::Join(extensions, "extensions.json"),
                R"([{"identifier":{"id":"quillmere.quillmere-vscode"}},{"identifier":{"id":"ms-vscode.cpptools"}}])");
  ASSERT_TRUE(s->RemoveQuillmereIntegration("Quillmere").has_value());
  EXPECT_FALSE(s->vscodeProfileDir("Quillmere").registered);
  EXPECT_FALSE(Exists(*dir));
  EXPECT_FALSE(Exists(own));
  EXPECT_TRUE(Exists(cpptools)) << "only the product's own extension goes";
  // The bytes are compared: this list stays compact, without the indentation and final line feed
  // that the settings and storage files get.
  EXPECT_EQ(ReadTextFile(winpath::Join(extensions, "extensions.json")), R"([{"identifier":{"id":"ms-vscode.cpptools"}}])");
}

}  // namespace
