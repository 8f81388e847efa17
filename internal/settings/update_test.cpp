#include "internal/settings/update.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/context.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "internal/settings/service.h"
#include "internal/settings/settings_json.h"
#include "internal/settings/version.h"
#include "tests/fakes/updateserver/app_update.h"
#include "tests/fakes/updateserver/update_server.h"
#include "tests/fakes/zipfile.h"
#include "tests/support/testutil.h"

namespace {

using fakes::AppRelease;
using fakes::UpdateServer;

std::string Json(const settings::AppUpdateState& s) { return nlohmann::ordered_json(s).dump(); }

// A settings service aimed at an in-process update server, replacing <app>\Quillmere.exe; the
// updater start is recorded instead of run.
struct Fixture {
  UpdateServer server;
  std::string root = winpath::Join(testutil::TestTempDir(), "local", "Quillmere");
  std::string staging = winpath::Join(testutil::TestTempDir(), "local", "Quillmere", "temp", "updates");
  std::string exe = winpath::Join(testutil::MakeTempSubdir("app"), "Quillmere.exe");
  std::mutex mu;
  std::vector<process::Command> started;
  std::vector<std::string> logs;
  settings::Service svc;

  explicit Fixture(const std::string& version = "v1.4.2") {
    EXPECT_TRUE(server.Start());
    testutil::WriteTextFile(exe, "old");
    svc = settings::NewService(
        std::nullopt, version, server.URL() + UpdateServer::kManifestPath, [r = root] { return r; }, nullptr,
        [this]() -> core::Result<std::string> { return exe; },
        [this](std::string_view line) {
          std::lock_guard l(mu);
          logs.emplace_back(line);
        });
    svc.updaterBytes = [] { return std::string("updater bytes"); };
    svc.startProcess = [this](const process::Command& c) -> core::Status {
      std::lock_guard l(mu);
      started.push_back(c);
      return {};
    };
  }
  void Publish(AppRelease r) {
    if (r.package.empty()) r.package = fakes::AppPackage("new exe");
    fakes::PublishAppRelease(server, r);
  }
  size_t PackageRequests() const {
    size_t n = 0;
    for (const auto& r : server.Requests())
      if (r.path != UpdateServer::kManifestPath) ++n;
    return n;
  }
};

AppRelease Release(std::string version) {
  AppRelease r;
  r.version = std::move(version);
  return r;
}

TEST(AppUpdate, VersionRules) {
  struct Compare {
    const char *a, *b;
    int want;
  };
  const Compare compares[] = {
      {"1.10", "1.9", 1},          {"1.9", "1.10", -1},        {"1.2", "1.2.0", 0},     {"v1.4.10", "v1.4.2", 1},
      {"v1.4", "1.4.0", 0},        {"version 1.2.3", "1-2_3", 0}, {"v1.2-beta3", "1.2.3", 0}, {"", "0.0", 0},
      {"beta", "v0", 0},           {"99999999999999999999.5", "0.5", 0}, {"2", "1.99.99", 1},
  };
  for (const auto& c : compares)
    EXPECT_EQ(settings::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;

  struct Same {
    const char *a, *b;
    bool want;
  };
  const Same sames[] = {
      {"1.2", "v1.2", true}, {"V1.5", " v1.5 ", true}, {"1.2", "1.2.0", false}, {"", "", false},
      {" ", "v0.0.0.0", false}, {"1.5", "1.6", false},
  };
  for (const auto& c : sames) EXPECT_EQ(settings::SameVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(AppUpdate, CheckComparesTheManifestWithTheRunningVersion) {
  struct Case {
    const char* name;
    const char* current;
    const char* published;  // nullptr: no manifest change
    const char* ignored;    // the version whose reminder was turned off, nullptr for none
    const char* want;       // the whole record
  };
  const Case cases[] = {
      {"same version", "v1.4.2", "1.4.2", nullptr,
       R"({"currentVersion":"v1.4.2","latestVersion":"v1.4.2","releaseNotes":"notes","available":false,)"
       R"("message":"当前已是最新版本。"})"},
      {"10 is more than 2", "v1.4.2", "1.4.10", nullptr,
       R"({"currentVersion":"v1.4.2","latestVersion":"v1.4.10","releaseNotes":"notes","available":true,)"
       R"("message":"发现新版本 v1.4.10。"})"},
      {"1.4 is 1.4.0", "v1.4", "1.4.0", nullptr,
       R"({"currentVersion":"v1.4","latestVersion":"v1.4.0","releaseNotes":"notes","available":false,)"
       R"("message":"当前已是最新版本。"})"},
      {"reminder off for this version", "v1.4", "v1.5", "1.5",
       R"({"currentVersion":"v1.4","latestVersion":"v1.5","releaseNotes":"notes","available":true,)"
       R"("reminderSuppressed":true,"message":"发现新版本 v1.5。"})"},
      {"reminder off for another text of it", "v1.4", "1.5", "1.5.0",
       R"({"currentVersion":"v1.4","latestVersion":"v1.5","releaseNotes":"notes","available":true,)"
       R"("message":"发现新版本 v1.5。"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.current);
    AppRelease r = Release(c.published);
    r.id = " QuillMere ";  // the entry is found trimmed and in any case
    r.releaseNotes = "\n notes \n";
    f.Publish(r);
    if (c.ignored) {
      ASSERT_EQ(f.svc.SuppressAppUpdateReminder(c.ignored).Error, "");
    }
    EXPECT_EQ(Json(f.svc.CheckAppUpdate(core::Context::Background())), c.want);
  }
  // The manifest request carries no headers of the program's own.
  Fixture f;
  f.Publish(Release("1.5"));
  (void)f.svc.CheckAppUpdate(core::Context::Background());
  const auto requests = f.server.RequestsFor(UpdateServer::kManifestPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "");
}

TEST(AppUpdate, CheckFailuresKeepTheLocalMessage) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"no Quillmere entry", [](Fixture& f) { f.Publish([] { auto r = Release("2.0"); r.id = "other"; return r; }()); },
       "检查更新失败：清单中未找到 Quillmere 更新项"},
      {"manifest answers 404", [](Fixture& f) { f.server.SetManifestMode(fakes::ManifestMode::Off); },
       "检查更新失败：HTTP 404 Not Found"},
      {"archive the manifest refuses",
       [](Fixture& f) { f.Publish([] { auto r = Release("2.0"); r.archive = "tar"; return r; }()); },
       "检查更新失败：quillmere contains unsupported archive \"tar\""},
      {"no manifest address", [](Fixture& f) { f.svc.softwareManifestURL = ""; }, "检查更新失败：软件源清单地址为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const auto s = f.svc.CheckAppUpdate(core::Context::Background());
    EXPECT_EQ(Json(s), nlohmann::ordered_json({{"currentVersion", "v1.4.2"},
                                               {"available", false},
                                               {"message", "当前已是本地版本。"},
                                               {"error", c.error}})
                           .dump());
    // An install stops at the failed check.
    EXPECT_EQ(f.svc.InstallAppUpdate(core::Context::Background()), s);
    EXPECT_EQ(f.PackageRequests(), 0u);
  }
}

TEST(AppUpdate, SuppressingTheReminderStoresTheNormalisedVersion) {
  Fixture f;
  EXPECT_EQ(Json(f.svc.SuppressAppUpdateReminder(" 1.5 ")),
            R"({"currentVersion":"v1.4.2","latestVersion":"v1.5","available":false,"reminderSuppressed":true,)"
            R"("message":"Quillmere v1.5 将不再自动提醒。"})");
  EXPECT_EQ(f.svc.Preferences().IgnoredAppUpdateVersion, "v1.5");
  EXPECT_EQ(f.svc.SuppressAppUpdateReminder("").LatestVersion, "v0.0.0.0");
  EXPECT_EQ(f.svc.CurrentAppUpdateState().Message, "当前已是本地版本。");

  // A file where the config folder belongs: nothing can be stored.
  testutil::WriteTextFile(winpath::Join(testutil::TestTempDir(), "blocked", "config"), "not a folder");
  f.svc.installRoot = [] { return winpath::Join(testutil::TestTempDir(), "blocked"); };
  const auto failed = f.svc.SuppressAppUpdateReminder("1.5");
  EXPECT_EQ(failed.LatestVersion, "v1.5");
  EXPECT_FALSE(failed.ReminderSuppressed);
  EXPECT_TRUE(core::HasPrefix(failed.Error, "保存更新提醒偏好失败：")) << failed.Error;
}

TEST(AppUpdate, InstallDownloadsUnpacksAndHandsOverToTheUpdater) {
  Fixture f;
  AppRelease r = Release("1.5.0");
  r.package = fakes::AppPackage("new exe");
  f.Publish(r);
  // The reminder only changes the flag; it never prevents an install.
  ASSERT_EQ(f.svc.SuppressAppUpdateReminder("1.5.0").Error, "");

  const auto s = f.svc.InstallAppUpdate(core::Context::Background());
  ASSERT_EQ(s.Error, "");
  EXPECT_TRUE(s.Restarting);
  EXPECT_FALSE(s.Downloading);
  EXPECT_EQ(s.Message, "更新已下载，Quillmere 将退出并自动替换为新版本。");
  EXPECT_EQ(s.DownloadedBytes, static_cast<int64_t>(r.package.size()));
  EXPECT_EQ(s.TotalBytes, static_cast<int64_t>(r.package.size()));
  EXPECT_TRUE(core::HasPrefix(s.SelectedSource, f.server.URL())) << s.SelectedSource;
  const auto j = nlohmann::ordered_json(s);
  EXPECT_FALSE(j.contains("downloading"));
  EXPECT_EQ(j["restarting"], true);

  // The package, its unpacked folder and the updater are in place.
  const std::string package = winpath::Join(f.staging, "Quillmere-1.5.0.zip");
  const std::string newExe = winpath::Join(f.staging, "Quillmere-Quillmere-1.5.0", "Quillmere.exe");
  EXPECT_EQ(testutil::ReadTextFile(package), r.package);
  EXPECT_EQ(testutil::ReadTextFile(newExe), "new exe");
  const std::string updater = winpath::Join(f.root, "QuillmereUpdater.exe");
  EXPECT_EQ(testutil::ReadTextFile(updater), "updater bytes");
  // A flushed copy of the new executable beside the program, on its volume: the updater only
  // renames it over the old one.
  const std::string staged = winpath::Join(winpath::Dir(f.exe), ".Quillmere.exe.quillmere-update");
  EXPECT_EQ(testutil::ReadTextFile(staged), "new exe");
  EXPECT_EQ(testutil::ReadTextFile(f.exe), "old");

  // Started detached and hidden with the four arguments and the digest of the bytes staged, in its
  // own folder.
  ASSERT_EQ(f.started.size(), 1u);
  const process::Command& c = f.started[0];
  EXPECT_EQ(c.program, updater);
  EXPECT_EQ(c.args, (std::vector<std::string>{"--apply-update", std::to_string(::GetCurrentProcessId()), staged, f.exe,
                                              "7948f7fcebb8638027007e02bcf6dce3528cae4c597499633c0f0c81bc5302e2"}));
  EXPECT_EQ(c.dir, f.root);
  EXPECT_EQ(c.creationFlags, 0x08000208u);
  EXPECT_TRUE(c.hideWindow);
  EXPECT_EQ(f.logs, (std::vector<std::string>{
                        "[更新] Quillmere v1.5.0 downloaded from " + s.SelectedSource,
                        "[更新] fixed updater started: updater=" + updater + " source=" + staged + " target=" + f.exe}));
}

// The program on a volume of its own (a second drive, a stick): the install puts the new version
// beside it there, and the real updater finishes the update with a rename on that volume.
TEST(AppUpdate, InstallOntoAnotherVolumeEndsInARenameThere) {
  const std::string volume = testutil::SmallVolumeRoot();
  if (volume.empty()) GTEST_SKIP() << "no small volume of its own in this run (tests/small_volume.sh)";
  Fixture f;
  f.exe = winpath::Join(volume, "install-other", "Quillmere.exe");
  testutil::RemoveTree(winpath::Dir(f.exe));
  testutil::WriteTextFile(f.exe, "old");
  const std::string fresh = core::ReadFile(testutil::HelperProgram("qm_started_gui")).value_or("");
  AppRelease r = Release("1.5.0");
  r.package = fakes::AppPackage(fresh);
  f.Publish(r);
  const auto s = f.svc.InstallAppUpdate(core::Context::Background());
  ASSERT_EQ(s.Error, "");
  ASSERT_TRUE(s.Restarting);
  ASSERT_EQ(f.started.size(), 1u);

  // The updater as the program starts it, without the wait for this (still running) process.
  process::Command cmd{testutil::HelperProgram("QuillmereUpdater"), f.started[0].args};
  cmd.args[1] = "0";
  cmd.dir = winpath::Dir(f.exe);
  auto child = testutil::StartProgram(cmd);
  ASSERT_TRUE(child) << child.error().text;
  auto code = child->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(testutil::ReadTextFile(f.exe) == fresh) << "the new version is in place";
  std::string started;
  for (int i = 0; i < 600 && started.empty(); ++i) {
    ::Sleep(100);
    started = testutil::ReadTextFile(winpath::Join(winpath::Dir(f.exe), "started.txt"));
  }
  EXPECT_EQ(started, winpath::Dir(f.exe));
  testutil::RemoveTree(winpath::Dir(f.exe));
}

// The program's volume is full: the new version cannot be put beside it. The page is told while
// the program still runs; nothing is handed over and the old program stays as it was.
TEST(AppUpdate, InstallOntoAFullVolumeReportsTheFailureAndKeepsTheProgram) {
  const std::string volume = testutil::SmallVolumeRoot();
  if (volume.empty()) GTEST_SKIP() << "no small volume of its own in this run (tests/small_volume.sh)";
  Fixture f;
  const std::string dir = winpath::Join(volume, "install-full");
  f.exe = winpath::Join(dir, "Quillmere.exe");
  testutil::RemoveTree(dir);
  testutil::WriteTextFile(f.exe, "old");
  AppRelease r = Release("1.5.0");
  r.package = fakes::AppPackage(std::string(4u << 20, 'n'));
  f.Publish(r);
  testutil::FillVolume(winpath::Join(dir, "filler"));

  const auto s = f.svc.InstallAppUpdate(core::Context::Background());
  testutil::RemoveTree(winpath::Join(dir, "filler"));
  EXPECT_TRUE(core::HasPrefix(s.Error, "准备更新包失败：")) << s.Error;
  EXPECT_NE(s.Error.find(dir), std::string::npos) << s.Error;
  EXPECT_FALSE(s.Restarting || s.Downloading);
  EXPECT_TRUE(f.started.empty());
  EXPECT_EQ(testutil::ReadTextFile(f.exe), "old");
  std::vector<std::string> left;
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) left.push_back(e.name);
  EXPECT_EQ(left, std::vector<std::string>{"Quillmere.exe"});
  testutil::RemoveTree(dir);
}

// Which packages are unpacked, and what must be in them.
TEST(AppUpdate, OnlyAZipWithQuillmereExeAtItsTopIsInstalled) {
  struct Case {
    const char* name;
    const char* file;
    const char* archive;
    std::string package;
    const char* error;  // after "准备更新包失败：", "" for an install that proceeds
  };
  const Case cases[] = {
      {"archive says zip", "quillmere/Quillmere-1.5.0.exe", "ZIP", fakes::AppPackage("new"), ""},
      {"file ends in .zip", "Quillmere-1.5.0.ZIP", "", fakes::AppPackage("new"), ""},
      {"neither", "quillmere/Quillmere-1.5.0.exe", "", fakes::AppPackage("new"), "Quillmere 更新包必须是 zip"},
      {"executable in a subfolder", "q.zip", "zip", fakes::BuildZip({fakes::ZipFile("bin/Quillmere.exe", "new")}),
       "更新包中未找到 Quillmere.exe："},
      {"executable is a folder", "q.zip", "zip",
       fakes::BuildZip({fakes::ZipDir("Quillmere.exe/"), fakes::ZipFile("Quillmere.exe/x", "new")}),
       "更新包中的 Quillmere.exe 不是文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AppRelease r = Release("1.5.0");
    r.file = c.file;
    r.archive = c.archive;
    r.package = c.package;
    f.Publish(r);
    const auto s = f.svc.InstallAppUpdate(core::Context::Background());
    if (*c.error == 0) {
      EXPECT_EQ(s.Error, "");
      EXPECT_TRUE(s.Restarting);
      continue;
    }
    EXPECT_TRUE(core::HasPrefix(s.Error, std::string("准备更新包失败：") + c.error)) << s.Error;
    EXPECT_EQ(s.Message, "正在下载 Quillmere v1.5.0...");
    EXPECT_FALSE(s.Restarting || s.Downloading);
    EXPECT_TRUE(f.started.empty());
  }
}

TEST(AppUpdate, InstallRefusalsReportTheReasonAndNeverHandOver) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string error;          // the start of the error
    const char* message;        // the record's message
    bool downloads;             // whether the package was fetched
  };
  const Case cases[] = {
      // The updater would refuse these only after the program had quit.
      {"program not named Quillmere.exe",
       [](Fixture& f) {
         f.exe = winpath::Join(winpath::Dir(f.exe), "Quillmere (1).exe");
         testutil::WriteTextFile(f.exe, "old");
       },
       "无法自动更新：程序文件名为 Quillmere (1).exe，更新程序只替换名为 Quillmere.exe 的程序", "发现新版本 v1.5.0。",
       false},
      {"program folder not writable",
       [](Fixture& f) { f.exe = winpath::Join(testutil::TestTempDir(), "missing", "Quillmere.exe"); },
       "无法自动更新：程序所在目录 " + winpath::Join(testutil::TestTempDir(), "missing") + " 不可写入：",
       "发现新版本 v1.5.0。", false},
      // The second manifest names another version than the one the check found.
      {"second fetch offers an older version",
       [](Fixture& f) {
         auto answered = std::make_shared<int>(0);
         f.server.AddHook([&f, answered](const fakes::UpdateRequest& r) -> std::optional<fakes::UpdateAnswer> {
           if (r.path != UpdateServer::kManifestPath || (*answered)++ == 0) return std::nullopt;
           auto m = f.server.Manifest();
           m["applications"][0]["version"] = "1.4.0";
           return fakes::UpdateAnswer{200, m.dump(), "application/json"};
         });
       },
       "获取更新信息失败：清单中的版本 v1.4.0 不比当前版本 v1.4.2 新", "发现新版本 v1.5.0。", false},
      {"digest does not match",
       [](Fixture& f) {
         AppRelease r = Release("1.5.0");
         r.sha256 = std::string(64, '0');
         f.Publish(r);
       },
       "下载更新失败：下载文件 SHA256 不匹配：", "正在下载 Quillmere v1.5.0...", true},
      {"no updater carried", [](Fixture& f) { f.svc.updaterBytes = nullptr; },
       "启动更新程序失败：准备固定更新器失败：内置更新器不可用", "正在下载 Quillmere v1.5.0...", true},
      {"updater start denied",
       [](Fixture& f) {
         f.svc.startProcess = [](const process::Command&) -> core::Status {
           return core::Fail(core::Wrapf(core::Win32Error(ERROR_ACCESS_DENIED), "start x: {}"));
         };
       },
       "启动更新程序失败：QuillmereUpdater.exe 被安全软件或系统策略阻止启动。请在安全软件中放行 QuillmereUpdater.exe "
       "后点击“更新”重试。",
       "正在下载 Quillmere v1.5.0...", true},
      {"updater start fails otherwise",
       [](Fixture& f) {
         f.svc.startProcess = [](const process::Command&) -> core::Status {
           return core::Fail(core::Wrapf(core::Win32Error(ERROR_FILE_NOT_FOUND), "start x: {}"));
         };
       },
       "启动更新程序失败：start x: " + core::SysErrorText(ERROR_FILE_NOT_FOUND), "正在下载 Quillmere v1.5.0...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Publish(Release("1.5.0"));
    c.arrange(f);
    const auto s = f.svc.InstallAppUpdate(core::Context::Background());
    EXPECT_TRUE(core::HasPrefix(s.Error, c.error)) << s.Error;
    EXPECT_EQ(s.Message, c.message);
    EXPECT_FALSE(s.Restarting || s.Downloading);
    EXPECT_TRUE(f.started.empty());
    EXPECT_EQ(f.PackageRequests() > 0, c.downloads);
    EXPECT_FALSE(core::ReadFile(winpath::Join(winpath::Dir(f.exe), ".Quillmere.exe.quillmere-update")))
        << "no copy of the new version stays beside the program";
  }
}

// Moves `path` away and puts `bytes` under its name, as another program of the user could; false
// when the move is refused.
bool SwapFile(const std::string& path, const std::string& bytes) {
  if (!::MoveFileExW(core::FilePathW(path).c_str(), core::FilePathW(path + ".moved-away").c_str(), 0)) return false;
  testutil::WriteTextFile(path, bytes);
  return true;
}

TEST(AppUpdate, APackageSwappedOnItsWayIsNeverInstalled) {
  // The package is unpacked with no check of its own after the download: another program of the
  // user that puts a package of its own under the name the download writes, or under the
  // package's name before it is unpacked, must not get its program installed.
  std::string program;
  for (uint32_t x = 12345; program.size() < 20'000;) {
    x = x * 1103515245u + 12345u;
    program += static_cast<char>(x >> 24);  // hardly compressible: the package is larger than the planted one
  }
  const std::string planted = fakes::AppPackage("planted exe");
  struct Case {
    const char* name;
    bool duringTransfer;  // else between the download and the unpacking
  } cases[] = {
      {"the download's temporary file, while the package downloads", true},
      {"the package, between its download and its unpacking", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AppRelease r = Release("1.5.0");
    r.package = fakes::AppPackage(program);
    r.mirrors = 1;  // one range from the file's start: every byte is fed to the digest as it lands
    f.Publish(r);
    const std::string package = winpath::Join(f.staging, "Quillmere-1.5.0.zip");
    std::atomic<int> tried{0}, swapped{0};
    if (c.duringTransfer) {
      f.server.AddHook([&](const fakes::UpdateRequest& q) -> std::optional<fakes::UpdateAnswer> {
        const std::string range = q.Header("Range");
        if (!core::HasPrefix(q.path, "/mirrors/") || range.empty() || range == "bytes=0-0" || tried++ > 0)
          return std::nullopt;
        auto entries = core::ReadDir(f.staging);
        for (const auto& e : entries ? *entries : std::vector<core::DirEntry>{})
          if (core::HasPrefix(e.name, ".quillmere-download-"))
            swapped += SwapFile(winpath::Join(f.staging, e.name), planted) ? 1 : 0;
        return std::nullopt;
      });
    } else {
      auto keep = f.svc.log;
      f.svc.log = [&, keep](std::string_view line) {
        keep(line);
        if (line.find("downloaded from") != std::string_view::npos && tried++ == 0)
          swapped += SwapFile(package, planted) ? 1 : 0;
      };
    }
    const auto s = f.svc.InstallAppUpdate(core::Context::Background());
    EXPECT_EQ(tried.load(), 1);
    if (c.duringTransfer) {
      EXPECT_EQ(swapped.load(), 0) << "the temporary file was moved away during the download";
    }
    const std::string staged = testutil::ReadTextFile(winpath::Join(winpath::Dir(f.exe), ".Quillmere.exe.quillmere-update"));
    if (s.Error.empty()) {
      EXPECT_TRUE(staged == program) << "the new version beside the program holds " << core::Quote(staged.substr(0, 40));
    } else {
      EXPECT_TRUE(core::HasPrefix(s.Error, "准备更新包失败：下载文件 SHA256 不匹配：")) << s.Error;
      EXPECT_TRUE(f.started.empty());
      EXPECT_EQ(staged, "");
    }
    EXPECT_NE(staged, "planted exe");
  }
}

// The new version waits beside the program, closed, from the hand-over until the updater takes it
// after this process has quit: another program of the user that changes it meanwhile, or puts
// another file under its name, must not get its bytes installed. The real updater runs the command
// the hand-over built (with this process counted as ended).
TEST(AppUpdate, AStagedProgramChangedBeforeTheUpdaterRunsIsNeverInstalled) {
  const std::string program = core::ReadFile(testutil::HelperProgram("qm_started_gui")).value_or("");
  const std::string updaterBytes = core::ReadFile(testutil::HelperProgram("QuillmereUpdater")).value_or("");
  ASSERT_FALSE(program.empty() || updaterBytes.empty());
  struct Case {
    const char* name;
    void (*change)(const std::string& staged);  // nullptr: left as written
    uint32_t exitCode;
    bool installed;
    bool unpackedRewritten = false;  // the unpacked program rewritten in place before it is staged
  } cases[] = {
      {"left as written", nullptr, 0, true},
      {"another file put under its name",
       [](const std::string& staged) { EXPECT_TRUE(SwapFile(staged, "planted exe")); }, 3, false},
      {"rewritten in place", [](const std::string& staged) { testutil::WriteTextFile(staged, "planted exe"); }, 3, false},
      // What is staged is the verified package's own program, whatever the unpacked file holds.
      {"the unpacked program rewritten in place before it is staged", nullptr, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.svc.updaterBytes = [&] { return updaterBytes; };
    if (c.unpackedRewritten) {
      f.svc.preparePackage = [](const std::string& package, const std::string& staging, const download::ManifestApplication& entry) {
        auto exe = settings::PrepareDownloadedAppUpdate(package, staging, entry);
        if (exe) testutil::WriteTextFile(*exe, "planted exe");
        return exe;
      };
    }
    AppRelease r = Release("1.5.0");
    r.package = fakes::AppPackage(program);
    f.Publish(r);
    const auto s = f.svc.InstallAppUpdate(core::Context::Background());
    ASSERT_TRUE(s.Restarting) << s.Error;
    ASSERT_EQ(f.started.size(), 1u);
    const std::string staged = winpath::Join(winpath::Dir(f.exe), ".Quillmere.exe.quillmere-update");
    if (c.change) c.change(staged);
    process::Command run{f.started[0].program, f.started[0].args};
    ASSERT_GE(run.args.size(), 2u);
    run.args[1] = "0";  // the process it waits for has ended
    run.dir = f.started[0].dir;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::minutes(2));
    auto out = testutil::RunProgram(run, ctx);
    cancel();
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->exitCode, c.exitCode);
    const std::string now = testutil::ReadTextFile(f.exe);
    EXPECT_TRUE(now == (c.installed ? program : std::string("old"))) << "the program holds " << core::Quote(now.substr(0, 40));
    if (!c.installed) {
      EXPECT_EQ(testutil::ReadTextFile(staged), "planted exe") << "the refused file stays where it was";
    }
  }
}

TEST(AppUpdate, TheUpdaterOnDiskIsRewrittenOnlyWhenItDiffers) {
  Fixture f;
  const std::string updater = winpath::Join(f.root, "QuillmereUpdater.exe");
  const auto writeTime = [&] {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    ::GetFileAttributesExW(core::Widen(updater).c_str(), GetFileExInfoStandard, &d);
    return (uint64_t(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
  };
  const auto setOldWriteTime = [&] {
    HANDLE h = ::CreateFileW(core::Widen(updater).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME old{0x69050000u, 0x01D5C036u};  // 1 January 2020
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &old));
    ::CloseHandle(h);
  };
  const auto leftovers = [&] {
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(f.root, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string n = core::Narrow(fd.cFileName);
      if (n != "." && n != ".." && n != "QuillmereUpdater.exe") names.push_back(n);
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return names;
  };

  // Identical bytes: the file is not touched.
  testutil::WriteTextFile(updater, "updater bytes");
  setOldWriteTime();
  const uint64_t before = writeTime();
  ASSERT_EQ(f.svc.EnsureUpdaterExecutable().value_or(""), updater);
  EXPECT_EQ(writeTime(), before);

  // Other bytes: replaced, and nothing of the way there stays.
  testutil::WriteTextFile(updater, "an older updater");
  setOldWriteTime();
  ASSERT_EQ(f.svc.EnsureUpdaterExecutable().value_or(""), updater);
  EXPECT_EQ(testutil::ReadTextFile(updater), "updater bytes");
  EXPECT_NE(writeTime(), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  f.svc.installRoot = [] { return std::string("  "); };
  EXPECT_EQ(f.svc.EnsureUpdaterExecutable().error().text, "Quillmere 安装目录为空");
}

TEST(AppUpdate, PackageNamesAndStagingFolder) {
  struct Case {
    const char *file, *version, *want;
  };
  const Case cases[] = {
      {"quillmere/Quillmere-1.5.zip", "1.5", "Quillmere-1.5.zip"},
      {"a\\b\\ pkg.zip ", "1.5", "pkg.zip"},
      {"quillmere/", "1.5 beta/2:x\\y", "Quillmere-v1.5_beta_2_x_y.exe"},
      {"quillmere/.", "", "Quillmere-v0.0.0.0.exe"},
      {"quillmere/..", "2", "Quillmere-v2.exe"},
      // Names the folder does not hold as a plain file under that name: a stream of another file,
      // a device, a name the system cuts, a character no name holds.
      {"quillmere/pkg:stream.zip", "2", "Quillmere-v2.exe"},
      {"quillmere/NUL.zip", "2", "Quillmere-v2.exe"},
      {"quillmere/pkg.zip.", "2", "Quillmere-v2.exe"},
      {"quillmere/pkg\x01.zip", "2", "Quillmere-v2.exe"},
      {"quillmere/pkg?.zip", "2", "Quillmere-v2.exe"},
      {"quillmere/", "2<>\"|?*\x1f", "Quillmere-v2_______.exe"},
  };
  for (const auto& c : cases) {
    download::ManifestApplication e;
    e.File = c.file;
    e.Version = c.version;
    EXPECT_EQ(settings::UpdatePackageFileName(e), c.want) << c.file;
  }
  struct Folder {
    const char *package, *want;
  };
  const Folder folders[] = {
      {"Quillmere-1.5.zip", "Quillmere-Quillmere-1.5"},
      {"pkg", "Quillmere-pkg"},
      {"a..zip", "Quillmere-a"},  // a folder name cannot end in "."
      {"a .zip", "Quillmere-a"},
      {".zip", "Quillmere-"},
  };
  for (const auto& f : folders) EXPECT_EQ(settings::UpdateUnpackFolderName(f.package), f.want) << f.package;
  EXPECT_EQ(settings::UpdateStagingDir("C:\\L"), "C:\\L\\Quillmere\\temp\\updates");
  EXPECT_EQ(settings::UpdateStagingDir(" "), winpath::Join(core::Getenv("TEMP"), "Quillmere", "updates"));
}

}  // namespace
