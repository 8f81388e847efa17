// The uninstaller end to end: a profile that a full setup has prepared, a user signed in whose
// Claude Code was switched to the platform, and things of the user's own beside them. The real
// program, started from the install root, is asked through its page bridge to remove everything;
// it quits, its staged copy removes the chosen items under its progress window and ends with its
// closing box (answered here where a display shows it), and the stage folder goes after it.
#include <winsock2.h>
#include <windows.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/merovant/account.h"
#include "internal/merovant/client.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/credentials/credentials.h"
#include "internal/platform/fileassoc/fileassoc.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/uninstall/items.h"
#include "internal/vscode/extensions.h"
#include "internal/vscode/profile.h"
#include "tests/e2e/environment.h"
#include "tests/fakes/aiplatform/account.h"
#include "tests/fakes/aiplatform/ai_platform.h"
#include "tests/fakes/aiplatform/keys.h"
#include "tests/support/testutil.h"

namespace {

using e2e::json;

// Serves files and folders alike: the test asks it about the install root as well as the desktop
// shortcut.
bool Exists(const std::string& p) { return core::Stat(p).has_value(); }

// Malformed text does not throw here; it gives a discarded value that is no object, which is why
// the profile storage is checked with is_object() before it is edited.
json ReadJSON(const std::string& path) { return json::parse(testutil::ReadTextFile(path), nullptr, false); }

// The program in window mode without a browser, driven through its page bridge as a page would.
struct Program {
  process::Child child;
  // Taken from the address the program prints first; the event stream and the calls connect to it.
  int port = 0;
  // Holds the session cookie from the sign-in request, sent with the event stream and with each
  // call.
  httplib::Headers session;
  std::thread reader;
  // Guards `events`, which the reader thread appends to while Call searches it.
  std::mutex mu;
  // The raw text of the stream since it opened. Nothing is cut from it, so an answer that arrives
  // before Call starts looking is still found.
  std::string events;
  int calls = 0;

  // Starts the program with a pipe for its output, reads the address from its first line, trades
  // that address for a session cookie and leaves a thread collecting the event stream. False means
  // one of these steps failed, and Call must not be used then.
  bool Start(const std::string& exe) {
    // The TRUE makes both pipe ends inheritable, which the child needs for the write end; the read
    // end has that taken away again below.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readOut = nullptr, writeOut = nullptr;
    if (!::CreatePipe(&readOut, &writeOut, &sa, 0)) return false;
    ::SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    process::Command cmd{exe, {}};
    // A copy of the test's environment, so the browser setting added next reaches the program
    // without changing the test process itself.
    cmd.env = core::Environ();
    cmd.env->push_back("QUILLMERE_BROWSER=none");
    auto started = process::StartWithHandles(cmd, nullptr, writeOut, nullptr);
    ::CloseHandle(writeOut);
    // The test's own write end is closed by now, so the read below ends when the child closes its
    // side instead of waiting forever.
    if (!started) {
      ::CloseHandle(readOut);
      return false;
    }
    child = std::move(*started);
    // Read one byte at a time up to the newline, as the address is the first line and the pipe is
    // closed after it.
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(readOut, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
    ::CloseHandle(readOut);
    if (!core::HasPrefix(line, "http://127.0.0.1:")) return false;
    const size_t portEnd = line.find('/', 17);
    port = std::stoi(line.substr(17, portEnd - 17));
    httplib::Client cli("127.0.0.1", port);
    // The rest of the line is the path to open; trimming drops a carriage return left before the
    // newline.
    auto auth = cli.Get(core::TrimSpace(line.substr(portEnd)));
    // The client does not follow redirects by itself, so the 302 is seen here together with the
    // cookie it sets.
    if (!auth || auth->status != 302) return false;
    const std::string cookie = auth->get_header_value("Set-Cookie");
    // Keeps the name and value and drops the attributes: "s=ab; Path=/" becomes "s=ab".
    session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    // The request blocks for as long as the stream is open, hence a thread and a client of its
    // own. The thread holds `this`, so the object must stay where it is once started.
    reader = std::thread([this] {
      httplib::Client sse("127.0.0.1", port);
      // Limits the silence between two pieces of data, not the length of the whole stream.
      sse.set_read_timeout(std::chrono::seconds(60));
      // A copy, so the extra header goes with the stream and not with the calls that use
      // `session`.
      httplib::Headers stream = session;
      stream.emplace("Sec-Fetch-Dest", "empty");  // as the page's EventSource
      // The page name must match the "page" value that Call posts, since the answers are read from
      // this stream.
      sse.Get("/bridge/events?page=p1", stream, [this](const char* d, size_t len) {
        std::lock_guard l(mu);
        events.append(d, len);
        // Returning false would make the client drop the stream, and later answers would be lost.
        return true;
      });
    });
    return true;
  }

  // One call; its result, or null when it did not come back in time.
  json Call(const std::string& method, const json& args) {
    const std::string id = "c" + std::to_string(++calls);
    httplib::Client cli("127.0.0.1", port);
    const json body = {{"page", "p1"}, {"id", id}, {"method", method}, {"args", args}};
    auto posted = cli.Post("/bridge/call", session, body.dump(), "application/json");
    if (!posted || posted->status != 202) return nullptr;
    // The closing quote is part of the marker, so a search for c1 does not stop at c10. It relies
    // on the answer having "id" as its first key, written without spaces.
    const std::string marker = "{\"id\":\"" + id + "\"";
    // 1500 rounds of 20 ms allow about 30 seconds for the answer.
    for (int i = 0; i < 1500; ++i) {
      {
        // Held within this inner block alone, so the reader can append during the sleep.
        std::lock_guard l(mu);
        const size_t at = events.find(marker);
        if (at != std::string::npos) {
          // An answer takes one line of the stream: the JSON runs from the marker to the next
          // newline.
          const json answer = json::parse(events.substr(at, events.find('\n', at) - at), nullptr, false);
          return answer.value("ok", false) ? answer["result"] : json(answer.value("error", "rejected"));
        }
      }
      ::Sleep(20);
    }
    return nullptr;
  }

  // Destroying a thread that is still joinable would terminate the test process, also when an
  // assertion leaves the test early. If Start failed before the thread began, there is nothing to
  // join.
  ~Program() {
    if (reader.joinable()) reader.join();  // the stream ends with the program
  }
};

// Gathered over many looks by LookAtWindows. Without a display the fields keep these defaults, and
// the test skips its window checks when `progress` is false.
struct SeenWindows {
  bool progress = false, progressStyleRight = false, progressSurvivedClose = false;
  std::string resultTitle, resultText;
};

// The returned length sets the size of the string, so a failed call, which returns 0, gives an
// empty one.
std::wstring ClassOf(HWND h) {
  wchar_t buf[256];
  return std::wstring(buf, ::GetClassNameW(h, buf, 256));
}
// Text beyond 1023 characters is cut off, as the buffer also has to hold the terminator.
std::string TextOf(HWND h) {
  wchar_t buf[1024];
  return core::Narrow(std::wstring_view(buf, ::GetWindowTextW(h, buf, 1024)));
}

// Looks at the helper's windows as a user would: the progress window cannot be closed, and the
// closing box is answered with OK. Nothing to see without a display.
void LookAtWindows(SeenWindows& seen) {
  // `progress` doubles as the mark that the window was examined, so the style check and the
  // attempt to close it happen once although this runs every 50 ms.
  if (HWND w = ::FindWindowW(std::wstring(L"QuillmereUninstallProgressWindow").c_str(), nullptr); w && !seen.progress) {
    seen.progress = true;
    const LONG style = ::GetWindowLongW(w, GWL_STYLE);
    // WS_CAPTION consists of two bits, so it is compared as a whole; a window with a plain border
    // has one of them and would pass a test for non-zero. Without WS_SYSMENU there is no close
    // button.
    seen.progressStyleRight = (style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU) == 0 &&
                              TextOf(w) == "正在卸载 Quillmere";
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(w, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored);
    // The message was sent, not posted, so the window has normally dealt with the close request
    // before this asks whether it still exists.
    seen.progressSurvivedClose = ::IsWindow(w) != 0;
  }
  ::EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        // The callback is a plain function pointer and cannot capture, so the result object
        // travels through the LPARAM.
        auto* s = reinterpret_cast<SeenWindows*>(p);
        const std::string title = TextOf(h);
        // "#32770" is the class of standard dialogs in general, so the title has to match too. The
        // title for an incomplete uninstall is accepted as well: that box also gets its OK, and
        // its text then shows up in the failed check.
        if (ClassOf(h) == L"#32770" && (title == "卸载完成" || title == "卸载未完成")) {
          s->resultTitle = title;
          // The box's text is its static control that holds text (the icon's holds none).
          ::EnumChildWindows(
              h,
              [](HWND c, LPARAM q) -> BOOL {
                if (_wcsicmp(ClassOf(c).c_str(), L"Static") == 0 && !TextOf(c).empty())
                  *reinterpret_cast<std::string*>(q) = TextOf(c);
                // TRUE continues with the next child window; should several static controls hold
                // text, the last one is kept.
                return TRUE;
              },
              reinterpret_cast<LPARAM>(&s->resultText));
          ::PostMessageW(h, WM_COMMAND, IDOK, 0);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
}

// Lists the entries whose names the uninstaller itself recognises as stage folders. A folder that
// cannot be read gives an empty list.
std::vector<std::string> Stages(const std::string& temp) {
  std::vector<std::string> out;
  if (auto entries = core::ReadDir(temp))
    for (const auto& e : *entries)
      if (uninstall::IsStageFolderName(e.name)) out.push_back(e.name);
  return out;
}

// The order matters: the setup comes first, then the sign-in and the user's own things, then the
// environment variables the program inherits, and the program last. It changes the current user's
// registry, credentials and profile folders, so it needs a profile of its own.
TEST(UninstallEndToEnd, EverythingAfterASetup) {
  const std::string local = core::Getenv("LOCALAPPDATA"), home = core::Getenv("USERPROFILE"),
                    appData = core::Getenv("APPDATA");
  const std::string root = winpath::Join(local, "Quillmere");

  // 1. The profile a full setup leaves.
  e2e::SetupWorld world;
  app::App& a = *world.app;
  const json setup = e2e::RunJob(a, "StartEnvSetup", json::array({""}), std::chrono::seconds(600));
  // Fatal, because what follows builds on the files and entries of a finished setup.
  ASSERT_EQ(setup["exitCode"], 0) << setup.value("error", "") << "\n" << e2e::Log(setup);

  // 2. Signed in to the platform, with Claude Code switched to it from the user's own settings.
  fakes::AIPlatform platform;
  ASSERT_TRUE(platform.Start());
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", platform.URL());
  // The same token is stored as the credential below, so the fake platform accepts the sign-in.
  platform.AcceptToken("signin-token");
  platform.Account().SetGroups({{{"id", 7}, {"name", "标准组"}, {"platform", "anthropic"}, {"billing_type", "standard"}}});
  // Group 7 is the one defined above; the key refers to it by that id.
  platform.Keys().AddKey({{"name", "quillmere_managed_key"}, {"group_id", 7}});
  platform.Keys().SetModels({"deepseek-chat"});
  const std::string credential = merovant::merovantCredentialServiceCurrent();
  ASSERT_TRUE(credentials::Store(credential, "oauth", "signin-token"));
  ASSERT_TRUE(merovant::WriteAccountState(merovant::aiAccountStatePath(), merovant::FetchedState()));
  // Kept as a value, because the end of the test compares the whole settings file with it.
  const json userClaude = {{"env", {{"MY_VAR", "1"}}}, {"model", "opus"}, {"permissions", {{"allow", {"Bash(ls)"}}}}};
  testutil::WriteTextFile(merovant::claudeCodeSettingsPath(), userClaude.dump(2));
  const json switched = e2e::Call(a, "SwitchClaudeCodeProvider", json::array({"merovant"}));
  ASSERT_EQ(switched.value("claudeMode", ""), "merovant") << switched.dump();
  // Proves the settings really were changed, so that finding the user's version at the end means
  // it was restored.
  ASSERT_EQ(ReadJSON(merovant::claudeCodeSettingsPath())["env"].value("ANTHROPIC_BASE_URL", ""), platform.URL());

  // 3. The program as installed, and what is the user's own.
  const std::string exe = winpath::Join(root, "Quillmere.exe");
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("Quillmere"), exe));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("QuillmereUpdater"), winpath::Join(root, "QuillmereUpdater.exe")));
  // Lies under the install root, so it has to go with it.
  testutil::WriteTextFile(winpath::Join(root, "Tarvox", "R90x", "Drom.exe"), "MZ");
  testutil::WriteTextFile(winpath::Join(home, "Desktop", "Quillmere.lnk"), "lnk");
  ASSERT_TRUE(fileassoc::Register(exe));
  // The chip tool's own entry beside ours under .drom, as its installer writes it.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.drom\\OpenWithProgids", L"Drom.Project", REG_SZ,
                              L"", sizeof(wchar_t)),
            ERROR_SUCCESS);
  // Belongs to the user and must survive, although every item is chosen.
  const std::string project = winpath::Join(a.Config().DefaultProjectRoot, "blink", "blink.zkproj");
  testutil::WriteTextFile(project, "{}");
  const std::string storage = vscode::VSCodeProfileStoragePath(appData);
  json profiles = ReadJSON(storage);
  ASSERT_TRUE(profiles.is_object()) << testutil::ReadTextFile(storage);
  // A second profile beside the managed one, to show that removal takes a single entry and not the
  // whole list.
  profiles["userDataProfiles"].push_back({{"location", "work-1"}, {"name", "Work"}});
  testutil::WriteTextFile(storage, profiles.dump());
  const std::string workSettings = winpath::Join(vscode::VSCodeProfilesDir(appData), "work-1", "settings.json");
  testutil::WriteTextFile(workSettings, "{\"editor.fontSize\": 15}");
  const std::string managedProfileDir = winpath::Join(vscode::VSCodeProfilesDir(appData), vscode::stableVSCodeProfileLocation("Quillmere"));
  // Without this check, the later one for its absence would pass even if the folder had never been
  // there.
  ASSERT_TRUE(Exists(managedProfileDir));
  // Read after the setup and before the uninstall, so the comparison at the end covers the
  // uninstall alone.
  const std::string userPath = winregistry::ReadValue("HKCU\\Environment", "Path");
  // Another edition of VS Code, which must not be uninstalled.
  const std::string insiders = winpath::Join(local, "Programs", "Microsoft VS Code Insiders", "unins001.exe");
  ASSERT_TRUE(core::MakeDirs(winpath::Dir(insiders)));
  ASSERT_TRUE(core::CopyFileContents(testutil::HelperProgram("qm_fake_tool"), insiders));
  {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER,
                                L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{217B4C08-948D-4276-BFBB-BEE930AE5A2C}_is1",
                                0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The command is stored in quotes because its path contains spaces.
    for (const auto& [n, v] : {std::pair{L"DisplayName", std::string("Microsoft Visual Studio Code - Insiders (User)")},
                               std::pair{L"UninstallString", "\"" + insiders + "\""}}) {
      // The size passed below is in bytes and includes the terminator, as REG_SZ data requires.
      const std::wstring w = core::Widen(v);
      ::RegSetValueExW(k, n, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    }
    ::RegCloseKey(k);
  }
  const std::string vendorLog = winpath::Join(testutil::TestTempDir(), "vendors.log");
  // Set after the setup has finished and before the program starts, so the program and what it
  // launches inherit it.
  core::Setenv("QUILLMERE_FAKE_LOG", vendorLog);
  // A fresh folder, so the stage folders found in it are the one planted below and the one this
  // run makes. Both variables are set because Windows looks at TMP before TEMP.
  const std::string temp = testutil::MakeTempSubdir("Temp");
  core::Setenv("TMP", temp);
  core::Setenv("TEMP", temp);
  // What a start two days ago left behind when its helper never started, and another program's
  // folder of a similar name.
  const std::string stale = winpath::Join(temp, "Quillmere-Uninstall-5a1e5a1e5a1e5a1e");
  testutil::WriteTextFile(winpath::Join(stale, "Quillmere.exe"), testutil::ReadTextFile(exe));
  // Kept as text, so the end of the test can show that the file was not rewritten.
  const std::string stalePlan = json{{"schema", 1}, {"parentPid", 4321}, {"originalExecutable", exe}, {"installRoot", root},
                                     {"itemIds", {"tarvox"}}, {"stageDir", stale}}
                                    .dump();
  testutil::WriteTextFile(winpath::Join(stale, "plan.json"), stalePlan);
  testutil::WriteTextFile(winpath::Join(stale, "helper.cancel"), "cancel");
  // The times are set after all three files are written, since writing would make them new again;
  // 48 × 3600 seconds is two days.
  for (const char* f : {"Quillmere.exe", "plan.json", "helper.cancel"})
    ASSERT_TRUE(testutil::SetModTimeAgo(winpath::Join(stale, f), 48LL * 3600));
  const std::string similar = winpath::Join(temp, "Quillmere-Uninstall-notes");
  testutil::WriteTextFile(winpath::Join(similar, "plan.json"), "notes of another program");

  // 4. The program is asked for everything it offers.
  Program program;
  ASSERT_TRUE(program.Start(exe));
  const json offered = program.Call("GetUninstallState", json::array());
  std::vector<std::string> ids;
  for (const auto& item : offered["items"]) ids.push_back(item["id"]);
  // Compares the order as well as the content of the list.
  EXPECT_EQ(ids, uninstall::ItemIDs()) << offered.dump(2);
  // The list is wrapped once more because it is the method's single argument.
  const json started = program.Call("StartUninstall", json::array({ids}));
  ASSERT_EQ(started.value("started", false), true) << started.dump(2);
  auto ended = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
  auto code = program.child.Wait(ended.ctx);
  ended.cancel();
  ASSERT_TRUE(code) << "the program quits after a started uninstall";
  EXPECT_EQ(*code, 0u);

  // 5. The helper runs from the stage and ends after its box.
  SeenWindows seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // The staged copy has the same file name as the program, which has ended by now, so an empty
  // list means the helper is done too.
  while (!process::ListProcesses("Quillmere.exe").empty() && std::chrono::steady_clock::now() < until) {
    LookAtWindows(seen);
    ::Sleep(50);
  }
  ASSERT_TRUE(process::ListProcesses("Quillmere.exe").empty()) << "the helper did not end";
  if (seen.progress) {
    EXPECT_TRUE(seen.progressStyleRight);
    EXPECT_TRUE(seen.progressSurvivedClose) << "the progress window cannot be closed";
    EXPECT_EQ(seen.resultTitle, "卸载完成") << seen.resultText;
    EXPECT_EQ(seen.resultText, "Quillmere 已按所选项目完成卸载。\n如选择了 VS Code 或 J-Link，其原厂卸载程序也已执行。");
  }
  std::printf("[e2e] uninstall windows: %s; closing box: %s %s\n", seen.progress ? "shown" : "no display",
              seen.resultTitle.c_str(), seen.resultText.c_str());

  // 6. What went and what stayed.
  EXPECT_FALSE(Exists(root)) << (Exists(root) ? "left: " + [&] {
    std::string names;
    if (auto e = core::ReadDir(root)) for (const auto& x : *e) names += x.name + " ";
    return names;
  }() : std::string());
  EXPECT_FALSE(Exists(winpath::Join(home, "Desktop", "Quillmere.lnk")));
  EXPECT_FALSE(fileassoc::IsRegistered(exe));
  EXPECT_EQ(winregistry::ReadValue("HKCU\\Software\\Classes\\.zkproj", ""), "");
  EXPECT_EQ(winregistry::ReadValue("HKCU\\Software\\Classes\\.drom", ""), "");
  {
    wchar_t none[8];
    DWORD size = sizeof none;
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.drom\\OpenWithProgids", L"Drom.Project",
                             RRF_RT_REG_SZ, nullptr, none, &size),
              ERROR_SUCCESS)
        << "the chip tool's own entry stays";
  }
  EXPECT_FALSE(credentials::Read(credential, "oauth")) << "the sign-in is gone";
  const json after = ReadJSON(storage);
  std::vector<std::string> names;
  for (const auto& p : after["userDataProfiles"]) names.push_back(p.value("name", ""));
  // An exact match: the managed profile's entry must be gone and the user's must remain.
  EXPECT_EQ(names, std::vector<std::string>{"Work"});
  EXPECT_FALSE(Exists(managedProfileDir));
  EXPECT_EQ(testutil::ReadTextFile(workSettings), "{\"editor.fontSize\": 15}");
  const std::string extensions = vscode::ExtensionsDirectory(home);
  // A missing folder passes as well as an empty one.
  if (auto entries = core::ReadDir(extensions))
    for (const auto& e : *entries) ADD_FAILURE() << "extension left: " << e.name;

  const std::string log = testutil::ReadTextFile(vendorLog);
  EXPECT_NE(log.find("unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n"), std::string::npos) << log;
  // J-Link's "Uninstall.exe" begins with "unins" too, so it is given the same switches.
  EXPECT_NE(log.find("uninstall.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("unins001.exe"), std::string::npos) << "another edition is never uninstalled\n" << log;

  EXPECT_EQ(winregistry::ReadValue("HKCU\\Environment", "Path"), userPath);
  EXPECT_TRUE(Exists(project));
  // Compared as JSON values, so different spacing or key order in the file does not matter.
  EXPECT_EQ(ReadJSON(merovant::claudeCodeSettingsPath()), userClaude) << "Claude Code has the user's settings back";

  // This run's stage goes after the helper; the earlier one stays as it was left, through the
  // program's start and the helper's run.
  const std::vector<std::string> left{winpath::Base(stale)};
  bool clean = false;
  // Up to 1200 waits of 100 ms, about two minutes, as the stage folder is removed after the helper
  // has ended. An exact match also fails if the older folder was deleted.
  for (int i = 0; i < 1200 && !clean; ++i) {
    clean = Stages(temp) == left;
    if (!clean) ::Sleep(100);
  }
  EXPECT_TRUE(clean) << "the temporary folder holds " << core::Join(Stages(temp), ", ");
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(stale, "plan.json")), stalePlan);
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(stale, "helper.cancel")), "cancel");
  EXPECT_TRUE(Exists(winpath::Join(stale, "Quillmere.exe")));
  EXPECT_EQ(testutil::ReadTextFile(winpath::Join(similar, "plan.json")), "notes of another program");
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", "");
}

}  // namespace
