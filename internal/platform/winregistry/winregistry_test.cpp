#include "internal/platform/winregistry/winregistry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

// Both constants hold the same text. Only the root passed beside them to ScratchKeys::Program
// decides whether an entry lands in the machine's list or the user's.
const wchar_t* kList1 = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";  // below HKLM
const wchar_t* kList3 = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";  // below HKCU

// A name unique to this test run, so that tests running side by side in one prefix never see
// each other's entries.
std::string Token() {
  // Calls within one test give the same token, so a test with several rounds must remove its keys,
  // or add a suffix, before it reuses the names.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string("qm") + info->name() + std::to_string(::GetCurrentProcessId());
}

// Registry keys made for one test and removed with it.
class ScratchKeys {
 public:
  // A path is recorded once per value written, so a program with three values is deleted three
  // times. The later calls find nothing, and their results are ignored on purpose.
  ~ScratchKeys() {
    for (const auto& [root, path] : made_) ::RegDeleteTreeW(root, path.c_str()), ::RegDeleteKeyW(root, path.c_str());
  }
  // Creates the key or opens the existing one, so several calls with one path build up a single
  // entry. It must return void because ASSERT_EQ leaves the function with a plain return.
  void Set(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value,
           DWORD type = REG_SZ) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The registry wants the size in bytes with the terminating null included: "u3" is 3
    // characters, so 6 bytes.
    ASSERT_EQ(::RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ::RegCloseKey(k);
    made_.emplace_back(root, path);
  }
  // One installed program: its values by name.
  void Program(HKEY root, const wchar_t* list, const std::string& subKey,
               const std::map<std::string, std::string>& values) {
    const std::wstring path = std::wstring(list) + L"\\" + core::Widen(subKey);
    for (const auto& [n, v] : values) Set(root, path, core::Widen(n), core::Widen(v));
  }

 private:
  // Holds the predefined roots, not opened handles, so there is nothing to close, only keys to
  // delete.
  std::vector<std::pair<HKEY, std::wstring>> made_;
};

// The entries are built so that each rule changes the answer: the user entry sorts first by subkey
// name, and one machine entry matches by name but has only a blank command. Expecting "machine"
// therefore checks list order and the skipping of blank commands together.
TEST(Uninstall, ListOrderThenEnumerationOrderAndTheOperationsConditions) {
  const std::string tok = Token();
  ScratchKeys keys;
  // List 3 enumerates before list 1 by subkey name, but list 1 is searched first.
  keys.Program(HKEY_CURRENT_USER, kList3, tok + "-a", {{"DisplayName", "Widget " + tok + " user"},
                                                       {"UninstallString", "u3"},
                                                       {"DisplayVersion", "3.0"}});
  keys.Program(HKEY_LOCAL_MACHINE, kList1, tok + "-z", {{"DisplayName", "Widget " + tok + " machine"},
                                                        {"UninstallString", " u1 "},
                                                        {"QuietUninstallString", "q1"},
                                                        {"DisplayVersion", "  "}});
  // Matches first in list 1 but has no uninstall command and no version.
  keys.Program(HKEY_LOCAL_MACHINE, kList1, tok + "-b", {{"DisplayName", "Widget " + tok + " broken"},
                                                        {"UninstallString", "   "}});

  // The surrounding blanks and the upper case must both be ignored for this to match "Widget
  // <token> machine".
  const auto info = winregistry::FindUninstallInfo("  WIDGET " + core::ToUpperASCII(tok) + " ");
  EXPECT_EQ(info.displayName, "Widget " + tok + " machine");
  EXPECT_EQ(info.uninstallString, " u1 ");  // as stored, not trimmed
  EXPECT_EQ(info.quietUninstallString, "q1");
  // The version skips both list-1 programs (one has none, one a blank one).
  EXPECT_EQ(winregistry::InstallVersion("widget " + tok), "3.0");

  // Within one list the first subkey in enumeration order wins; the name part matches anywhere.
  keys.Program(HKEY_CURRENT_USER, kList3, tok + "-c", {{"DisplayName", "SEGGER J-Link V7.94 " + tok},
                                                       {"UninstallString", "first"},
                                                       {"DisplayVersion", " 7.94 "}});
  // "j-LINK V7.9" is part of both "V7.94" and "v7.96", so only the order of the subkeys, -c before
  // -d, decides that the answer is "first".
  keys.Program(HKEY_CURRENT_USER, kList3, tok + "-d", {{"DisplayName", "segger j-link v7.96 " + tok},
                                                       {"UninstallString", "second"}});
  EXPECT_EQ(winregistry::FindUninstallInfo("j-LINK V7.9").uninstallString, "first");
  // The stored " 7.94 " comes back trimmed, unlike the uninstall texts, which keep their blanks.
  EXPECT_EQ(winregistry::InstallVersion("J-Link V7.94 " + tok), "7.94");

  // An empty text is contained in every name, so a blank name part has to be turned away
  // explicitly. Otherwise it would return whichever program is listed first.
  for (const char* blank : {"", "   "}) {
    const auto none = winregistry::FindUninstallInfo(blank);
    EXPECT_EQ(none.displayName + none.uninstallString + none.quietUninstallString, "");
    EXPECT_EQ(winregistry::InstallPath(blank), "");
    EXPECT_EQ(winregistry::InstallVersion(blank), "");
  }
  EXPECT_EQ(winregistry::FindUninstallInfo(tok + " nothing like it").displayName, "");
}

// Contrasts a caller's own name test with the text search on the same entries, then checks that
// machineOnly leaves the user's list out.
TEST(Uninstall, EntryByExactNameAndMachineWideOnly) {
  const std::string tok = Token();
  ScratchKeys keys;
  const std::string exact = "Tool " + tok;
  // The user's list holds the exact name; the machine's list a longer name and, later in order of
  // enumeration, the exact name as well.
  keys.Program(HKEY_CURRENT_USER, kList3, tok + "-user", {{"DisplayName", exact}, {"UninstallString", "user"}});
  // Subkey -a enumerates before -b, so the longer name is met first. The exact test must pass over
  // it, while the text search stops there.
  keys.Program(HKEY_LOCAL_MACHINE, kList1, tok + "-a", {{"DisplayName", exact + " Insiders"}, {"UninstallString", "insiders"}});
  // Has a quiet command and no ordinary one, which is enough for the entry to count as removable.
  keys.Program(HKEY_LOCAL_MACHINE, kList1, tok + "-b", {{"DisplayName", exact}, {"QuietUninstallString", "machine /S"}});
  const auto isExact = [&](std::string_view name) { return name == exact; };
  // The user's entry would be accepted too, but the machine lists are searched before it even when
  // machineOnly is false.
  EXPECT_EQ(winregistry::FindUninstallEntry(isExact, false).quietUninstallString, "machine /S");
  EXPECT_EQ(winregistry::FindUninstallEntry(isExact, true).quietUninstallString, "machine /S");
  EXPECT_EQ(winregistry::FindUninstallInfo(exact).uninstallString, "insiders") << "the text search takes the first";

  // This name exists only below HKCU, so the two calls can differ only through machineOnly.
  ScratchKeys userOnly;
  const std::string mine = "Mine " + tok;
  userOnly.Program(HKEY_CURRENT_USER, kList3, tok + "-mine", {{"DisplayName", mine}, {"UninstallString", "u"}});
  const auto isMine = [&](std::string_view name) { return name == mine; };
  EXPECT_EQ(winregistry::FindUninstallEntry(isMine, false).uninstallString, "u");
  EXPECT_EQ(winregistry::FindUninstallEntry(isMine, true).displayName, "") << "a per-user entry is never machine-wide";
}

// Programs are looked up by walking the list's subkeys by index, while installers (and tests in
// the same prefix) add and remove theirs; a removal ahead of the walk must not hide the next one,
// also when another key comes at once, so that the list's count and last-write time (one tick)
// stay as they were.
TEST(Uninstall, AProgramIsFoundWhileOthersComeAndGo) {
  struct Case {
    const char* name;
    bool swap;  // one key removed and another added back to back, else one that comes and goes
    int lookUps;
  } cases[] = {
      {"one key comes and goes", false, 300},
      {"one key goes as another comes", true, 1000},
  };
  // Both rounds use the same token. The keys of the first are gone before the second starts,
  // because ScratchKeys is destroyed at the end of each pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tok = Token();
    ScratchKeys keys;
    keys.Program(HKEY_CURRENT_USER, kList3, tok + "-target", {{"DisplayName", "Target " + tok},
                                                              {"UninstallString", "t"},
                                                              {"DisplayVersion", "1.0"}});
    // Names that sort ahead of the target, so their coming and going shifts its index.
    const std::wstring early[] = {std::wstring(kList3) + L"\\0" + core::Widen(tok) + L"-early-a",
                                  std::wstring(kList3) + L"\\0" + core::Widen(tok) + L"-early-b"};
    // The keys made here get no values, so they have no display name and can never be an answer
    // themselves. Their names start with the digit 0, which sorts before the "qm" of the target.
    const auto create = [](const std::wstring& key) {
      HKEY k = nullptr;
      if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS)
        ::RegCloseKey(k);
    };
    // Written by the test thread and read by the churn thread, hence atomic.
    std::atomic<bool> stop = false;
    // The thread uses the locals by reference, so it has to be joined before any of them goes out
    // of scope.
    std::thread churn([&] {
      // Gives the swap its starting state. Round 0 then deletes key a and creates key b, round 1
      // deletes b and creates a, so one early key exists at the end of each round.
      if (c.swap) create(early[0]);
      for (int n = 0; !stop; ++n) {
        if (c.swap) {
          ::RegDeleteKeyW(HKEY_CURRENT_USER, early[n % 2].c_str());
          // No pause between the two calls: the shorter the gap, the likelier both changes fall
          // into one tick of the list's last-write time.
          create(early[(n + 1) % 2]);
          continue;
        }
        // Here the number of subkeys does change. The short sleeps leave time for look-ups with
        // the key present and with it absent.
        create(early[0]);
        ::Sleep(1);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, early[0].c_str());
        ::Sleep(1);
      }
    });
    // Misses are counted instead of asserted, because an ASSERT would return with the thread still
    // running, and destroying a joinable std::thread ends the process.
    int missed = 0;
    for (int i = 0; i < c.lookUps; ++i) {
      // Both look-ups walk the list on their own, so each pass gives two chances to miss: 300
      // passes make 600 look-ups, 1000 make 2000.
      if (winregistry::FindUninstallInfo("target " + tok).uninstallString != "t") ++missed;
      if (winregistry::InstallVersion("target " + tok) != "1.0") ++missed;
    }
    // The order matters: stop, join, then delete. Deleting while the thread still runs would let
    // it create a key again afterwards.
    stop = true;
    churn.join();
    // ScratchKeys does not know these keys. One or both may already be gone, so the results are
    // not checked.
    for (const auto& key : early) ::RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    EXPECT_EQ(missed, 0) << "of " << 2 * c.lookUps << " look-ups";
  }
}

// First checks the single folder InstallPath picks, one case at a time, then the full list
// InstallFolders gives for machine and user entries together.
TEST(Uninstall, InstallPathFollowsTheIconRules) {
  const std::string tok = Token();
  const std::string root = testutil::MakeTempSubdir("programs");
  const std::string jlinkDir = winpath::Join(root, "Program Files", "SEGGER", "JLink");
  // Only the file's existence counts here; nothing runs it, so the content is arbitrary.
  testutil::WriteTextFile(winpath::Join(jlinkDir, "JLink.exe"), "MZ");
  const std::string location = winpath::Join(root, "Loc");
  testutil::WriteTextFile(winpath::Join(location, "x.txt"), "x");
  // Names the existing folder with forward slashes and a trailing one, so that any tidying of the
  // returned path would show in the comparison.
  const std::string uncleanLocation = root + "/Loc/";

  struct Case {
    const char* what;
    std::vector<std::map<std::string, std::string>> programs;  // in enumeration order
    std::string want;
  };
  // Worked example for the first case: from "...\JLink.exe",0 the quotes and the ",0" are dropped,
  // the remaining file exists, and its folder is the answer. In the stale case the first program
  // has a usable install location, yet its icon decides and the search moves on to the second
  // program.
  const Case cases[] = {
      {"quoted icon with an index gives the executable's folder",
       {{{"DisplayIcon", "\"" + winpath::Join(jlinkDir, "JLink.exe") + "\",0"}}},
       jlinkDir},
      {"icon without quotes or index",
       {{{"DisplayIcon", " " + winpath::Join(jlinkDir, "JLink.exe") + " "}}},
       jlinkDir},
      {"a stale icon does not fall back; the next program answers",
       {{{"DisplayIcon", winpath::Join(root, "gone", "Tool.exe")}, {"InstallLocation", location}},
        {{"InstallLocation", jlinkDir}}},
       jlinkDir},
      {"an empty icon falls back to the install location, returned unchanged",
       {{{"DisplayIcon", ""}, {"InstallLocation", uncleanLocation}}},
       uncleanLocation},
      {"an icon naming a folder is that folder",
       {{{"DisplayIcon", "\"" + location + "\""}}},
       location},
      {"nothing that exists gives nothing",
       {{{"InstallLocation", winpath::Join(root, "missing")}}, {{"DisplayIcon", winpath::Join(root, "nope.exe,0")}}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchKeys keys;
    // The six cases are numbered 0 to 5, one digit each, so no case token is contained in another
    // and matches by substring stay apart.
    const std::string caseTok = tok + "c" + std::to_string(n++);
    int i = 0;
    // Taken by value because the table is const and the display name still has to be added.
    for (auto values : c.programs) {
      values["DisplayName"] = "Tool " + caseTok;
      // The running index at the end makes the subkeys enumerate in the order of the vector. No
      // uninstall command is stored, since finding a folder does not need one.
      keys.Program(HKEY_CURRENT_USER, kList3, caseTok + "-" + std::to_string(i++), values);
    }
    EXPECT_EQ(winregistry::InstallPath(caseTok), c.want);
  }

  // Every matching program's folders, icon first; the machine-wide lists alone when asked.
  ScratchKeys keys;
  const std::string allTok = tok + "all";
  keys.Program(HKEY_CURRENT_USER, kList3, allTok + "-user",
               {{"DisplayName", "Tool " + allTok}, {"InstallLocation", location}});
  // Created after the user entry but expected first, since the machine lists come first. Its
  // install location does not exist and is left out, so it contributes only the icon's folder.
  keys.Program(HKEY_LOCAL_MACHINE, kList1, allTok + "-machine",
               {{"DisplayName", "Tool " + allTok},
                {"DisplayIcon", "\"" + winpath::Join(jlinkDir, "JLink.exe") + "\",0"},
                {"InstallLocation", winpath::Join(root, "missing")}});
  // The subkey name contains the token but the display name does not, which shows that only the
  // display name is matched.
  keys.Program(HKEY_LOCAL_MACHINE, kList1, allTok + "-other", {{"DisplayName", "Other"}, {"InstallLocation", location}});
  EXPECT_EQ(winregistry::InstallFolders(allTok, false), (std::vector<std::string>{jlinkDir, location}));
  EXPECT_EQ(winregistry::InstallFolders(allTok, true), (std::vector<std::string>{jlinkDir}))
      << "a per-user entry is never machine-wide";
  EXPECT_TRUE(winregistry::InstallFolders(tok + "none", false).empty());
}

// Stores different spellings and texts below the two roots, so each answer tells which root was
// read and under which name.
TEST(ReadValue, ParsesTheKeyPathAndUsesTheStoredSpellingOfPath) {
  const std::string tok = Token();
  const std::wstring sub = L"Software\\QuillmereTests\\" + core::Widen(tok);
  ScratchKeys keys;
  // REG_EXPAND_SZ with a variable that is set on any Windows system, so an expanded result would
  // be noticed.
  keys.Set(HKEY_CURRENT_USER, sub, L"PATH", L"C:\\Tools;%SystemRoot%\\x", REG_EXPAND_SZ);
  keys.Set(HKEY_CURRENT_USER, sub, L"Plain", L"text");
  keys.Set(HKEY_LOCAL_MACHINE, sub, L"Path", L"machine");
  {
    HKEY k = nullptr;
    // ScratchKeys::Set writes text only, so the number is stored by hand. The key is merely
    // opened, which relies on the Set calls above having created it.
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    const DWORD number = 7;
    ::RegSetValueExW(k, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(k);
  }
  const std::string subKey = "Software\\QuillmereTests\\" + tok;

  EXPECT_EQ(winregistry::ReadValue("hkcu\\" + subKey, "path"), "C:\\Tools;%SystemRoot%\\x");  // not expanded
  EXPECT_EQ(winregistry::ReadPathValueName("HKCU\\" + subKey), "PATH");
  EXPECT_EQ(winregistry::ReadValue(subKey, "Plain"), "text");  // no prefix: below HKEY_CURRENT_USER
  EXPECT_EQ(winregistry::ReadValue("HkLm\\" + subKey, "PATH"), "machine");
  EXPECT_EQ(winregistry::ReadPathValueName("HKLM\\" + subKey), "Path");
  EXPECT_EQ(winregistry::ReadValue("HKCU\\" + subKey, "Number"), "");  // not a string
  EXPECT_EQ(winregistry::ReadValue("HKCU\\" + subKey, "Missing"), "");
  // Without a known short prefix the whole text is a sub key of HKEY_CURRENT_USER, so this looks
  // for a key literally named HKEY_CURRENT_USER there and finds none.
  EXPECT_EQ(winregistry::ReadValue("HKEY_CURRENT_USER\\" + subKey, "Plain"), "");  // long forms are not roots
  EXPECT_EQ(winregistry::ReadValue("HKCU\\" + subKey + "\\none", "Plain"), "");
  EXPECT_EQ(winregistry::ReadPathValueName("HKCU\\" + subKey + "\\none"), "Path");
  // Registry paths have no parent step. Were ".." resolved as in a file path, this would reach the
  // same key and answer "PATH"; the default "Path" shows that it was not found.
  EXPECT_EQ(winregistry::ReadPathValueName("HKCU\\" + subKey + "\\..\\" + tok), "Path");
}

// The result has two layers: the outer one fails when a value is there but unreadable, the inner
// one is empty when there is none.
TEST(ReadValueChecked, TellsAMissingValueFromAnUnreadableOne) {
  const std::string tok = Token();
  const std::wstring sub = L"Software\\QuillmereTests\\" + core::Widen(tok);
  ScratchKeys keys;
  keys.Set(HKEY_CURRENT_USER, sub, L"PATH", L"C:\\Tools;%SystemRoot%\\x", REG_EXPAND_SZ);
  {
    HKEY k = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    const DWORD number = 7;
    ::RegSetValueExW(k, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(k);
  }
  const std::string key = "HKCU\\Software\\QuillmereTests\\" + tok;
  auto path = winregistry::ReadValueChecked(key, "path");
  ASSERT_TRUE(path);
  // The "?" only appears if the inner optional is empty, which then fails the comparison with a
  // readable message.
  EXPECT_EQ(path->value_or("?"), "C:\\Tools;%SystemRoot%\\x");
  auto missing = winregistry::ReadValueChecked(key, "Missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A missing key counts like a missing value: success with nothing in it.
  auto noKey = winregistry::ReadValueChecked(key + "\\none", "Path");
  ASSERT_TRUE(noKey);
  EXPECT_FALSE(noKey->has_value());
  EXPECT_FALSE(winregistry::ReadValueChecked(key, "Number")) << "a value of another type cannot be read as text";
}

// The stored user PATH: its name as enumerated, its type and its text.
struct StoredPath {
  std::string name;
  DWORD type = 0;
  std::string value;
};
// Enumerates the values instead of querying "Path", because a query ignores case and would not
// tell the stored spelling. Gives nullopt when the key cannot be opened or no such value is met.
std::optional<StoredPath> ReadUserPath() {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return std::nullopt;
  std::optional<StoredPath> found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Both lengths go in as capacity and come out as actual size, so they must be set again for
    // each value. The name is counted in characters, the data in bytes.
    DWORD nameLen = 256, type = 0;
    wchar_t data[4096];
    DWORD size = sizeof data;
    if (::RegEnumValueW(k, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
      break;
    // The returned name length excludes the terminator, while the data usually includes it; going
    // through c_str() cuts the text at the first null.
    if (core::EqualFold(core::Narrow(std::wstring(name, nameLen)), "path"))
      found = StoredPath{core::Narrow(std::wstring(name, nameLen)), type, core::Narrow(std::wstring(data).c_str())};
  }
  ::RegCloseKey(k);
  return found;
}

// Puts the user PATH into a known state with exactly this spelling, text and type, bypassing the
// code under test.
void ReplaceUserPath(const std::wstring& name, const std::wstring& value, DWORD type) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // Value names compare without case, so writing over an existing value could keep its old
  // spelling. Deleting it first lets the new spelling count; attempts that find nothing are
  // ignored.
  for (const wchar_t* n : {L"Path", L"PATH", L"path"}) ::RegDeleteValueW(k, n);
  ::RegSetValueExW(k, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k);
}

// HKCU\Environment is shared by every test of the prefix, so all cases that write it run here, one
// after another, and the original value is put back at the end.
TEST(SetUserPath, WritesUnderTheStoredNameAndRetriesElevatedWhenRefused) {
  // Declared before everything else, so it is released last: the original value is read and put
  // back while the lock is held.
  const testutil::UserEnvironmentLock environment;
  const auto original = ReadUserPath();
  // The destructor does the restoring so that it also happens when an ASSERT leaves the test
  // early.
  struct Restore {
    std::optional<StoredPath> saved;
    ~Restore() {
      if (saved) ReplaceUserPath(core::Widen(saved->name), core::Widen(saved->value), saved->type);
    }
  } restore{original};

  // These counters run on through all the blocks below, so the expected totals depend on the
  // blocks' order.
  int broadcasts = 0;
  int elevatedRuns = 0;
  std::string elevatedProgram;
  std::vector<std::string> elevatedArgs;
  std::optional<std::chrono::steady_clock::time_point> elevatedDeadline;
  // Reports access denied without touching the registry, which leads Set into its elevated path
  // while the stored value stays as it was.
  const auto refused = [](HKEY__*, const std::string&, const std::string&) -> core::Status {
    return core::Fail(core::Win32Error(ERROR_ACCESS_DENIED));
  };
  // Starts from the real steps and replaces two of them, so the direct write in the first blocks
  // does reach the registry.
  auto setter = winregistry::NewUserPathSetter();
  setter.broadcastChange = [&] { ++broadcasts; };
  // Records the call and reports success without writing anything, so the blocks using it check
  // the request, not the registry.
  setter.runElevated = [&](const core::Ctx& ctx, const std::string& program,
                           const std::vector<std::string>& args) -> core::Status {
    ++elevatedRuns;
    elevatedProgram = program;
    elevatedArgs = args;
    elevatedDeadline = ctx->Deadline();
    return {};
  };

  {
    SCOPED_TRACE("direct write keeps the stored spelling and changes the type");
    // Stored as REG_SZ on purpose, so that the change to REG_EXPAND_SZ is visible. Without that
    // type Windows would not expand %USERPROFILE% for new processes.
    ReplaceUserPath(L"PATH", L"C:\\old", REG_SZ);
    ASSERT_TRUE(setter.Set("C:\\Toolchain\\bin;%USERPROFILE%\\x").has_value());
    const auto stored = ReadUserPath();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "PATH");
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(stored->value, "C:\\Toolchain\\bin;%USERPROFILE%\\x");
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(elevatedRuns, 0);
  }
  {
    SCOPED_TRACE("no PATH value yet: written as Path");
    // Used for its side effect: it deletes every PATH spelling and writes an unrelated value,
    // which leaves the key without a PATH.
    ReplaceUserPath(L"Other", L"", REG_SZ);
    ASSERT_TRUE(setter.Set("C:\\a").has_value());
    const auto stored = ReadUserPath();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Path");
    EXPECT_EQ(broadcasts, 2);
  }
  {
    SCOPED_TRACE("refused write, elevated retry succeeds");
    ReplaceUserPath(L"PATH", L"C:\\old", REG_SZ);
    // Stays in place for the later blocks that use this setter; only the last two blocks write
    // without it.
    setter.setValue = refused;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(setter.Set("C:\\new dir;%X%").has_value());
    EXPECT_EQ(elevatedRuns, 1);
    EXPECT_TRUE(core::EqualFold(winpath::Base(elevatedProgram), "reg.exe"));
    EXPECT_TRUE(winpath::IsAbs(elevatedProgram));
    // The value is one argument of its own, with its blank and its %X% unchanged, and the name is
    // the stored "PATH" rather than the default.
    EXPECT_EQ(elevatedArgs, (std::vector<std::string>{"add", "HKCU\\Environment", "/v", "PATH", "/t", "REG_EXPAND_SZ",
                                                      "/d", "C:\\new dir;%X%", "/f"}));
    ASSERT_TRUE(elevatedDeadline);
    // The limit starts inside Set, slightly after `before`, so the difference is about 30 seconds;
    // one second either way allows for clock steps and a slow machine.
    EXPECT_GT(*elevatedDeadline - before, std::chrono::seconds(29));
    EXPECT_LE(*elevatedDeadline - before, std::chrono::seconds(31));
    // A write through the elevated retry is announced as well, not just a direct one.
    EXPECT_EQ(broadcasts, 3);
  }
  {
    SCOPED_TRACE("refused write, prompt declined: both errors, PATH unchanged, no broadcast");
    setter.runElevated = [](const core::Ctx&, const std::string&, const std::vector<std::string>&) -> core::Status {
      return core::Fail(core::Win32Error(ERROR_CANCELLED));
    };
    auto st = setter.Set("C:\\declined");
    ASSERT_FALSE(st.has_value());
    // Both causes appear in the text, the direct write first, while the check below shows that the
    // error still identifies as the first cause.
    EXPECT_EQ(st.error().text, "write user PATH through registry API: " + core::SysErrorText(ERROR_ACCESS_DENIED) +
                                   "; elevated retry: " + core::SysErrorText(ERROR_CANCELLED));
    EXPECT_TRUE(st.error().Is(core::Win32Error(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(ReadUserPath()->value, "C:\\old");
    EXPECT_EQ(broadcasts, 3);
  }
  {
    SCOPED_TRACE("the elevated retry ends at its own limit");
    setter.elevatedLimit = std::chrono::milliseconds(50);
    setter.runElevated = [](const core::Ctx& ctx, const std::string&, const std::vector<std::string>&) -> core::Status {
      // The wait is to end with the context after 50 ms. If the limit were not applied, it would
      // last 20 seconds and break the 10-second bound below, and the error would read "not ended".
      ctx->WaitFor(std::chrono::seconds(20));
      return core::Fail(ctx->Err().value_or(core::NewError("not ended")));
    };
    const auto before = std::chrono::steady_clock::now();
    auto st = setter.Set("C:\\slow");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::HasSuffix(st.error().text, "; elevated retry: context deadline exceeded")) << st.error().text;
  }
  {
    SCOPED_TRACE("the real elevated reg add writes the value (Wine runs it without a prompt)");
    ReplaceUserPath(L"PATH", L"C:\\old", REG_SZ);
    // A fresh setter, because the old one still carries the 50 ms limit and the failing elevation.
    auto real = winregistry::NewUserPathSetter();
    real.setValue = refused;
    real.broadcastChange = [&] { ++broadcasts; };
    // The blank, the backslash before the semicolon and the variable must all survive the trip
    // through a real command line to reg.exe.
    ASSERT_TRUE(real.Set("C:\\Program Files\\T\\;%PATH%").has_value());
    const auto stored = ReadUserPath();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "PATH");
    EXPECT_EQ(stored->type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(stored->value, "C:\\Program Files\\T\\;%PATH%");
    EXPECT_EQ(broadcasts, 4);
  }
  {
    SCOPED_TRACE("all real, including the broadcast");
    ASSERT_TRUE(winregistry::SetUserPath("C:\\final").has_value());
    EXPECT_EQ(winregistry::ReadValue("HKCU\\Environment", "Path"), "C:\\final");
  }
}

TEST(SetUserPath, EnvironmentBroadcastReturns) {
  // Nothing to observe under Wine but that the broadcast comes back within its limit.
  const auto before = std::chrono::steady_clock::now();
  // The result is not checked, since it depends on how other windows on the machine respond; only
  // the time taken is.
  winregistry::BroadcastEnvironmentChange();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

}  // namespace
