/*
 * Exercises the association against the current user's real registry, mostly with the real
 * reg.exe. The helpers read and write the keys through the registry API directly, so results are
 * checked without relying on the code under test. One long test carries the association through
 * its whole life, each step starting from the state the previous one left, so its blocks cannot be
 * reordered freely. The shorter tests cover the path check, a genuine reg failure and the
 * extension rule.
 */
#include "internal/platform/fileassoc/fileassoc.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/support/testutil.h"

namespace {

// The top keys Register creates: three extensions and two classes. A new one must be added here
// too, or it outlives the test. An association the user already had is removed along with them.
const wchar_t* kKeys[] = {L"Software\\Classes\\.zkproj", L"Software\\Classes\\.zkproject",
                          L"Software\\Classes\\.drom", L"Software\\Classes\\Quillmere.Project",
                          L"Software\\Classes\\Quillmere.DromProject"};

void RemoveAllKeys() {
  // Results are ignored because a missing key is just the state wanted. The comma makes both
  // deletions the body of the loop.
  for (const wchar_t* k : kKeys) ::RegDeleteTreeW(HKEY_CURRENT_USER, k), ::RegDeleteKeyW(HKEY_CURRENT_USER, k);
}

// Needed beside Default, which answers "" both for a missing key and for a key without a default
// value.
bool KeyExists(const std::string& sub) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, core::Widen("Software\\Classes\\" + sub).c_str(), 0, KEY_READ, &k) !=
      ERROR_SUCCESS)
    return false;
  ::RegCloseKey(k);
  return true;
}

// Only REG_SZ is accepted, so a value stored with another type reads as "" and fails the
// comparison.
std::string Default(const std::string& sub) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, core::Widen("Software\\Classes\\" + sub).c_str(), nullptr, RRF_RT_REG_SZ,
                     nullptr, buf, &size) != ERROR_SUCCESS)
    return "";
  return core::Narrow(buf);
}

// Creates the key when it is missing. The size is in bytes with the terminator: "Other.DromFile"
// has 14 characters, so 15 * 2 = 30. A failed ASSERT here leaves only this helper, not the test
// that called it.
void SetDefault(const std::string& sub, const std::string& value) {
  const std::wstring v = core::Widen(value);
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, core::Widen("Software\\Classes\\" + sub).c_str(), nullptr, REG_SZ,
                              v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// A registrar whose reg runs are real and counted (a start that Wine refused, made again, is
// still one run).
struct Counted {
  int runs = 0;
  std::vector<std::vector<std::string>> calls;
  // The lambda holds a pointer to this object, so the Counted must outlive the registrar it hands
  // out. Counts add up over all registrars made from it until a step resets them.
  fileassoc::Registrar Registrar() {
    return fileassoc::Registrar{[this](const std::vector<std::string>& args) {
      ++runs;
      calls.push_back(args);
      // The loop ends only by returning: on success, or once the helper declines another attempt.
      for (int attempt = 1;; ++attempt) {
        fileassoc::RegOutcome run = fileassoc::RunRegHidden(args);
        if (run.status || !testutil::TryAgainAfterRefusal("reg.exe", run.status.error(), attempt)) return run;
      }
    }};
  }
};

// A step's failure with its cause.
testing::AssertionResult Done(const core::Status& status) {
  if (status) return testing::AssertionSuccess();
  return testing::AssertionFailure() << status.error().Text();
}

// The association keys are shared by every test of the prefix, so the whole life of an
// association runs in this one test, step after step.
TEST(FileAssociation, RegisterRunsRegOnlyForDifferingValuesAndUnregisterKeepsForeignExtensions) {
  RemoveAllKeys();
  // A failed ASSERT returns from the test at once; the destructor clears the keys on that path as
  // well.
  struct Cleanup {
    ~Cleanup() { RemoveAllKeys(); }
  } cleanup;
  const std::string dir = testutil::MakeTempSubdir("Quillmere App");
  const std::string exe = winpath::Join(dir, "Quillmere.exe");
  // Register asks only that the path exists and is not a folder, so two bytes of content are
  // enough.
  testutil::WriteTextFile(exe, "MZ");
  const std::string command = "\"" + exe + "\" \"%1\"";

  {
    SCOPED_TRACE("a failing reg stops at the first row and reports its output");
    int runs = 0;
    fileassoc::Registrar failing{[&](const std::vector<std::string>&) {
      ++runs;
      return fileassoc::RegOutcome{core::Fail(core::NewError("exit status 1")), "错误: 拒绝访问。\r\n"};
    }};
    auto st = failing.Register(exe);
    ASSERT_FALSE(st.has_value());
    // The line break at the end of the output must be trimmed off, and the key appears without its
    // Software\Classes prefix.
    EXPECT_EQ(st.error().text, "write file association .zkproj: exit status 1: 错误: 拒绝访问。");
    EXPECT_EQ(runs, 1);
    fileassoc::Registrar silent{[&](const std::vector<std::string>&) {
      // Output of nothing but white space trims to empty, so the message must end without a
      // dangling ": ".
      return fileassoc::RegOutcome{core::Fail(core::NewError("exit status 5")), " \r\n"};
    }};
    EXPECT_EQ(silent.Register(exe).error().text, "write file association .zkproj: exit status 5");
  }

  Counted counted;
  {
    SCOPED_TRACE("clean profile: nine runs, in table order, with the values read back");
    EXPECT_FALSE(fileassoc::IsRegistered(exe));
    ASSERT_TRUE(Done(counted.Registrar().Register(exe)));
    // Three extensions, plus a name, an icon and a command for each of the two classes: 3 + 2 * 3
    // = 9.
    EXPECT_EQ(counted.runs, 9);
    ASSERT_EQ(counted.calls.size(), 9u);
    EXPECT_EQ(counted.calls[0], (std::vector<std::string>{"add", "HKCU\\Software\\Classes\\.zkproj", "/ve", "/d",
                                                          "Quillmere.Project", "/f"}));
    EXPECT_EQ(counted.calls[8][1], "HKCU\\Software\\Classes\\Quillmere.DromProject\\shell\\open\\command");
    EXPECT_EQ(Default(".zkproj"), "Quillmere.Project");
    EXPECT_EQ(Default(".zkproject"), "Quillmere.Project");
    EXPECT_EQ(Default("Quillmere.Project"), "Quillmere Project");
    EXPECT_EQ(Default("Quillmere.Project\\DefaultIcon"), exe + ",0");
    EXPECT_EQ(Default("Quillmere.Project\\shell\\open\\command"), command);
    EXPECT_EQ(Default(".drom"), "Quillmere.DromProject");
    EXPECT_EQ(Default("Quillmere.DromProject"), "Tarvox Project");
    EXPECT_EQ(Default("Quillmere.DromProject\\DefaultIcon"), exe + ",0");
    EXPECT_EQ(Default("Quillmere.DromProject\\shell\\open\\command"), command);
    EXPECT_TRUE(fileassoc::IsRegistered(exe));
    EXPECT_TRUE(fileassoc::IsRegistered("  " + exe + " "));
  }
  {
    SCOPED_TRACE("second time: nothing differs, no run");
    counted.runs = 0;
    ASSERT_TRUE(Done(counted.Registrar().Register(exe)));
    EXPECT_EQ(counted.runs, 0);
  }
  {
    SCOPED_TRACE("the open commands compare without regard to case, the extensions exactly");
    // Upper-casing changes the whole path, yet the open commands still match.
    EXPECT_TRUE(fileassoc::IsRegistered(core::ToUpperASCII(exe)));
    EXPECT_FALSE(fileassoc::IsRegistered(winpath::Join(dir, "Other.exe")));
    EXPECT_FALSE(fileassoc::IsRegistered("  "));
    // Differs from our ProgID in case alone, which is enough to count as not registered.
    SetDefault(".zkproject", "quillmere.project");
    EXPECT_FALSE(fileassoc::IsRegistered(exe));
    counted.runs = 0;
    ASSERT_TRUE(Done(counted.Registrar().Register(exe)));
    EXPECT_EQ(counted.runs, 1);  // the stored value differs in case: rewritten
  }
  {
    SCOPED_TRACE("another program takes .drom: one run takes it back");
    SetDefault(".drom", "Other.DromFile");
    EXPECT_FALSE(fileassoc::IsRegistered(exe));
    counted.runs = 0;
    counted.calls.clear();
    ASSERT_TRUE(Done(counted.Registrar().Register(exe)));
    // The other eight rows still hold their values and are skipped.
    EXPECT_EQ(counted.runs, 1);
    ASSERT_EQ(counted.calls.size(), 1u);
    EXPECT_EQ(counted.calls[0][1], "HKCU\\Software\\Classes\\.drom");
    EXPECT_TRUE(fileassoc::IsRegistered(exe));
  }
  {
    SCOPED_TRACE("unregister leaves a foreign .drom alone");
    SetDefault(".drom", "Other.DromFile");
    counted.runs = 0;
    counted.calls.clear();
    ASSERT_TRUE(Done(counted.Registrar().Unregister()));
    // Two extension keys and two class trees; the foreign .drom is skipped without a run.
    EXPECT_EQ(counted.runs, 4);
    EXPECT_FALSE(KeyExists(".zkproj"));
    EXPECT_FALSE(KeyExists(".zkproject"));
    EXPECT_FALSE(KeyExists("Quillmere.Project"));
    EXPECT_FALSE(KeyExists("Quillmere.DromProject"));
    EXPECT_EQ(Default(".drom"), "Other.DromFile");
    EXPECT_FALSE(fileassoc::IsRegistered(exe));
  }
  {
    SCOPED_TRACE("nothing left to remove: no run");
    counted.runs = 0;
    // Runs once with the foreign .drom still there and once with no keys at all; neither may start
    // reg.
    ASSERT_TRUE(Done(counted.Registrar().Unregister()));
    RemoveAllKeys();
    ASSERT_TRUE(Done(counted.Registrar().Unregister()));
    EXPECT_EQ(counted.runs, 0);
  }
  {
    SCOPED_TRACE("our extensions with another program's entries in them: only our values go");
    ASSERT_TRUE(Done(counted.Registrar().Register(exe)));
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.drom\\OpenWithProgids", L"Drom.Project",
                                REG_SZ, L"", sizeof(wchar_t)),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.zkproject", L"Content Type", REG_SZ,
                                L"application/json", sizeof(L"application/json")),
              ERROR_SUCCESS);
    counted.runs = 0;
    counted.calls.clear();
    ASSERT_TRUE(Done(counted.Registrar().Unregister()));
    // One run for each of the three extensions and one for each of the two classes. Only .zkproj
    // loses its whole key, as the other two hold something more.
    EXPECT_EQ(counted.runs, 5);
    EXPECT_FALSE(KeyExists(".zkproj")) << "nothing else was in it";
    // An empty default alone would also fit a deleted key; the query of "Content Type" below shows
    // that the key survived.
    EXPECT_EQ(Default(".zkproject"), "");
    EXPECT_EQ(Default(".drom"), "");
    wchar_t type[64];
    DWORD size = sizeof type;
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.zkproject", L"Content Type", RRF_RT_REG_SZ,
                             nullptr, type, &size),
              ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(".drom\\OpenWithProgids"));
    // The previous call overwrote size with the bytes it returned, so the full capacity is set
    // again.
    size = sizeof type;
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.drom\\OpenWithProgids", L"Drom.Project",
                             RRF_RT_REG_SZ, nullptr, type, &size),
              ERROR_SUCCESS)
        << "another program's entry survives";
    ASSERT_EQ(counted.calls.size(), 5u);
    // The extensions are handled in the order .zkproj, .zkproject, .drom, so index 2 is .drom. The
    // /ve shows that the default value was deleted and not the key.
    EXPECT_EQ(counted.calls[2], (std::vector<std::string>{"delete", "HKCU\\Software\\Classes\\.drom", "/ve", "/f"}));
    EXPECT_FALSE(KeyExists("Quillmere.Project"));
    EXPECT_FALSE(KeyExists("Quillmere.DromProject"));
    EXPECT_FALSE(fileassoc::IsRegistered(exe));
    // Unregister leaves the foreign entries in place, so they are cleared here before the next
    // step.
    RemoveAllKeys();
  }
  {
    SCOPED_TRACE("a ProgID key without a default value still counts as present");
    // Writing a value into the subkey creates Quillmere.Project above it with no default value, so
    // only the attempt to open the key can find it.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\Quillmere.Project\\shell", L"x", REG_SZ, L"",
                                sizeof(wchar_t)),
              ERROR_SUCCESS);
    counted.runs = 0;
    ASSERT_TRUE(Done(counted.Registrar().Unregister()));
    // The extensions and the other class are absent, which leaves a single deletion.
    EXPECT_EQ(counted.runs, 1);
    EXPECT_FALSE(KeyExists("Quillmere.Project"));
  }
}

TEST(FileAssociation, RegisterChecksTheExecutableBeforeWriting) {
  int runs = 0;
  // Reports success without touching the registry, so a count of 0 proves that both refusals came
  // before the first write.
  fileassoc::Registrar counting{[&](const std::vector<std::string>&) {
    ++runs;
    return fileassoc::RegOutcome{};
  }};
  const std::string dir = testutil::MakeTempSubdir("app");
  auto folder = counting.Register(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, "Quillmere executable is not a file: " + dir);
  const std::string missing = winpath::Join(dir, "missing.exe");
  auto absent = counting.Register(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text, "Quillmere executable does not exist: " + missing);
  EXPECT_EQ(runs, 0);
}

TEST(FileAssociation, RealRegFailureCarriesItsDecodedOutput) {
  // HKXX is no registry root, so reg itself rejects the command and nothing is written.
  const auto run = fileassoc::RunRegHidden({"add", "HKXX\\Nowhere", "/ve", "/d", "x", "/f"});
  ASSERT_FALSE(run.status.has_value());
  // This prefix shows that reg started and ended with a failure code, as opposed to not starting.
  // Its message depends on the system's language, so the next check asks only that there is one.
  EXPECT_TRUE(core::HasPrefix(run.status.error().text, "exit status ")) << run.status.error().text;
  EXPECT_FALSE(core::TrimSpace(run.output).empty());
}

TEST(FileAssociation, IsProjectFileByExtension) {
  // Covers case, blanks around the path, both separators, dots in folder names, a further
  // extension after ours, a name without a dot, and a bare ".zkproj", which counts as a project
  // file.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\p\\Demo.ZKPROJ", true},       {"D:\\x\\board.drom", true},     {" C:\\p\\a.zkproject ", true},
      {"relative/x.Drom", true},          {"C:\\p.drom\\readme", false},   {"C:\\p\\demo.zkproj.bak", false},
      {"C:\\p\\drom", false},             {"", false},                     {"C:\\p.drom/", false},
      {".zkproj", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fileassoc::IsProjectFile(path), want) << path;
}

}  // namespace
