#include "internal/settings/update.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/download.h"
#include "internal/platform/download/sha256.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/settings/service.h"
#include "internal/settings/version.h"

namespace settings {
namespace {

// A manifest is a few kilobytes; anything near this is not one.
constexpr size_t kManifestLimit = 32u << 20;

std::string RandomDigits() {
  std::random_device rd;
  return std::to_string(rd());
}

}  // namespace

std::optional<download::ManifestApplication> FindQuillmereApplication(const download::SourceManifest& manifest) {
  for (const auto& a : manifest.Applications)
    if (core::EqualFold(core::TrimSpace(a.ID), "quillmere")) return a;
  return std::nullopt;
}

std::string UpdateStagingDir(std::string_view localAppData) {
  if (core::IsBlank(localAppData)) return winpath::Join(osutil::TempDir(), "Quillmere", "updates");
  return winpath::Join(localAppData, "Quillmere", "temp", "updates");
}

core::Result<std::string> PrepareDownloadedAppUpdate(const std::string& packageFile, const std::string& stagingDir,
                                                     const download::ManifestApplication& entry) {
  // 1. Only a zip is unpacked.
  const std::string kind = core::ToLowerASCII(core::TrimSpace(entry.Archive));
  const bool zip = kind == "zip" || (kind.empty() && core::EqualFold(winpath::Ext(PackageFileElement(entry.File)), ".zip"));
  if (!zip) return core::Fail(core::NewError("Quillmere 更新包必须是 zip"));
  // 2-3. A fresh extraction folder named after the package.
  const std::string dir = winpath::Join(stagingDir, UpdateUnpackFolderName(winpath::Base(packageFile)));
  if (auto st = ownedtree::RemoveAll(dir); !st) return core::Fail(st.error());
  if (auto st = archive::Unzip(packageFile, dir); !st) return core::Fail(st.error());
  // 4. The new executable sits at the top level.
  const std::string exe = winpath::Join(dir, kExecutableName);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(core::FilePathW(exe).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(
        core::Wrapf(core::Wrapf(core::Win32Error(gle), "GetFileAttributesEx {}: {}", exe), "更新包中未找到 Quillmere.exe：{}"));
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return core::Fail(core::NewError("更新包中的 Quillmere.exe 不是文件"));
  return exe;
}

std::string StagedExecutablePath(const std::string& runningExecutable) {
  return winpath::Join(winpath::Dir(runningExecutable), "." + std::string(kExecutableName) + ".quillmere-update");
}

core::Result<std::string> CopyFileOver(const std::string& source, const std::string& destination) {
  auto bytes = core::ReadFile(source);
  if (!bytes) return core::Fail(bytes.error());
  return WriteFileOver(*bytes, destination);
}

core::Result<std::string> WriteFileOver(std::string_view bytes, const std::string& destination) {
  const std::string dir = winpath::Dir(destination);
  if (auto st = core::MakeDirs(dir); !st) return core::Fail(st.error());
  if (auto st = core::WriteFileVia(destination, bytes, winpath::Join(dir, ".quillmere-copy-" + RandomDigits())); !st)
    return core::Fail(st.error());
  download::sha256Hasher hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

core::Result<std::string> PackagedExecutable(void* package, const std::string& packageFile, std::string_view expectedSHA256) {
  auto bytes = core::ReadOpenFile(package, packageFile);
  if (!bytes) return core::Fail(bytes.error());
  download::sha256Hasher hash;
  hash.Update(bytes->data(), bytes->size());
  if (!core::EqualFold(hash.HexDigest(), core::TrimSpace(expectedSHA256)))
    return core::Fail(core::Errorf("下载文件 SHA256 不匹配：{}", packageFile));
  auto entries = archive::ListEntriesFromBytes(*bytes);
  if (!entries) return core::Fail(entries.error());
  // Any entry that the extraction puts at Quillmere.exe at the top of its folder, named as the
  // extraction names its targets (PrepareDownloadedAppUpdate).
  const std::string top = winpath::Join(winpath::Dir(packageFile), UpdateUnpackFolderName(winpath::Base(packageFile)));
  const std::string want = winpath::Join(top, kExecutableName);
  std::optional<std::string> name;
  for (const archive::EntryInfo& e : *entries) {
    auto target = archive::EntryTarget(top, e.name);
    if (!e.isDir && target && winpath::Equal(*target, want)) name = e.name;
  }
  if (!name) return core::Fail(core::Errorf("更新包中未找到 Quillmere.exe：{}", packageFile));
  // A program is far smaller; the limit keeps a package whose entry claims more from filling the memory.
  auto program = archive::ReadEntryFromBytes(*bytes, *name, uint64_t{1} << 30);
  if (!program) return core::Fail(program.error());
  if (!*program) return core::Fail(core::Errorf("更新包中未找到 Quillmere.exe：{}", packageFile));
  return std::move(**program);
}

std::string FormatUpdaterLaunchError(const core::Error& e) {
  if (e.Is(core::Win32Error(ERROR_ACCESS_DENIED)))
    return "QuillmereUpdater.exe 被安全软件或系统策略阻止启动。请在安全软件中放行 QuillmereUpdater.exe 后点击“更新”重试。";
  return e.text;
}

core::Status CheckReplaceableExecutable(const std::string& path) {
  const std::string_view name = PackageFileElement(path);
  if (name != kExecutableName)
    return core::Fail(core::Errorf("程序文件名为 {}，更新程序只替换名为 Quillmere.exe 的程序；请将它改名为 Quillmere.exe 后重试",
                                   name));
  // The updater moves the new file into this folder: try to create a file there.
  const std::string dir = winpath::Dir(path);
  const std::string probe = winpath::Join(dir, ".quillmere-write-test-" + std::to_string(::GetCurrentProcessId()));
  core::UniqueFile f(::CreateFileW(core::FilePathW(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "程序所在目录 {} 不可写入：{}", dir));
  }
  return {};
}

AppUpdateState Service::CurrentAppUpdateState() const {
  AppUpdateState s;
  s.CurrentVersion = currentVersion;
  s.Message = "当前已是本地版本。";
  return s;
}

core::Result<FetchedApplication> Service::FetchQuillmereApplication(const core::Ctx& ctx) const {
  // 1-2. The manifest through the shared client, without headers of our own.
  if (softwareManifestURL.empty()) return core::Fail(core::NewError("软件源清单地址为空"));
  auto resp = httpClient.Get(ctx, softwareManifestURL);
  if (!resp) return core::Fail(resp.error());
  // 3. Only a success carries a manifest. (The response closes on every way out.)
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299) return core::Fail(core::NewError("HTTP " + resp->Status()));
  // 4. Decoded and validated.
  auto body = resp->ReadAll(kManifestLimit);
  if (!body) return core::Fail(body.error());
  auto manifest = download::DecodeSourceManifest(*body);
  if (!manifest) return core::Fail(manifest.error());
  // 5-6. The application's own entry.
  auto entry = FindQuillmereApplication(*manifest);
  if (!entry) return core::Fail(core::NewError("清单中未找到 Quillmere 更新项"));
  return FetchedApplication{std::move(*entry), std::move(*manifest)};
}

AppUpdateState Service::CheckAppUpdate(const core::Ctx& ctx) const {
  AppUpdateState s = CurrentAppUpdateState();
  auto fetched = FetchQuillmereApplication(ctx);
  if (!fetched) {
    s.Error = "检查更新失败：" + fetched.error().text;
    return s;
  }
  s.LatestVersion = NormalizeVersion(fetched->Entry.Version);
  s.ReleaseNotes = core::TrimSpace(fetched->Entry.ReleaseNotes);
  s.Available = CompareVersions(s.LatestVersion, s.CurrentVersion) == 1;
  if (s.Available) {
    s.ReminderSuppressed = SameVersion(Preferences().IgnoredAppUpdateVersion, s.LatestVersion);
    s.Message = fmt::format("发现新版本 {}。", s.LatestVersion);
  } else {
    s.Message = "当前已是最新版本。";
  }
  return s;
}

AppUpdateState Service::SuppressAppUpdateReminder(std::string_view version) const {
  AppUpdateState s;
  s.CurrentVersion = currentVersion;
  s.LatestVersion = NormalizeVersion(version);
  const std::string v = s.LatestVersion;
  if (auto st = UpdatePreferences(installRoot(), [&](settings::Preferences& p) { p.IgnoredAppUpdateVersion = v; });
      !st) {
    s.Error = "保存更新提醒偏好失败：" + st.error().text;
    return s;
  }
  s.ReminderSuppressed = true;
  s.Message = fmt::format("Quillmere {} 将不再自动提醒。", v);
  return s;
}

AppUpdateState Service::InstallAppUpdate(const core::Ctx& ctx) const {
  // 1. The check decides whether there is anything to install.
  AppUpdateState s = CheckAppUpdate(ctx);
  if (!s.Error.empty() || !s.Available) return s;

  // 2. The entry installed is the one of a second fetch. The server may have changed it since the
  // user confirmed; a version that is no longer newer than this one is not installed.
  auto fetched = FetchQuillmereApplication(ctx);
  if (!fetched) {
    s.Error = "获取更新信息失败：" + fetched.error().text;
    return s;
  }
  const download::ManifestApplication& entry = fetched->Entry;
  const std::string version = NormalizeVersion(entry.Version);
  if (CompareVersions(version, currentVersion) != 1) {
    s.Error = fmt::format("获取更新信息失败：清单中的版本 {} 不比当前版本 {} 新", version, currentVersion);
    return s;
  }

  // 3. The executable to replace. The updater refuses a file it cannot replace, and only after
  // this process has quit, so the check comes before anything is downloaded or handed over.
  auto running = executable();
  if (!running) {
    s.Error = "无法定位当前程序：" + running.error().text;
    return s;
  }
  if (auto st = CheckReplaceableExecutable(*running); !st) {
    s.Error = "无法自动更新：" + st.error().text;
    return s;
  }

  // 4-5. The package's place, and the download.
  const std::string staging = UpdateStagingDir(localAppData());
  const std::string packageFile = winpath::Join(staging, UpdatePackageFileName(entry));
  s.Downloading = true;
  s.Message = fmt::format("正在下载 Quillmere {}...", version);

  // 6-7. No overall limit on the package: its pace is watched by the manifest's thresholds.
  download::DownloadOptions o;
  o.Client = httpClient.options().timeout.count() > 0 ? httpClient.WithoutTimeout() : httpClient;
  o.MinimumBytesPerSecond = fetched->Manifest.MinimumBytesPerSecond;
  o.SlowSourceMinDuration = std::chrono::seconds(fetched->Manifest.SlowSourceMinSeconds);
  o.SlowSourceMaxDuration = std::chrono::seconds(fetched->Manifest.SlowSourceMaxSeconds);
  o.ExpectedSHA256 = entry.SHA256;
  // Reports come from several download threads: each one is written whole.
  std::mutex progressMu;
  o.OnProgress = [&](const download::Progress& p) {
    std::lock_guard lock(progressMu);
    s.DownloadedBytes = p.DownloadedBytes;
    s.TotalBytes = p.TotalBytes;
    s.SpeedBytesPerSecond = p.SpeedBytesPerSecond;
  };
  auto downloaded = download::DownloadWithFallback(ctx, entry.Sources, entry.FallbackURL, packageFile, o);
  // The downloader has joined its threads: no report is still being written from here on.
  if (!downloaded) {
    s.Downloading = false;
    s.Error = "下载更新失败：" + downloaded.error().text;
    return s;
  }
  // 8.
  s.SelectedSource = downloaded->SourceURL;
  log(fmt::format("[更新] Quillmere {} downloaded from {}", version, s.SelectedSource));

  // 9. The new executable out of the package. The package is held from a second digest check
  // until it has been unpacked: nothing else runs the bytes again before they become the program,
  // so no other program may change them or put another file under the package's name meanwhile.
  auto held = download::HoldVerifiedFile(packageFile, entry.SHA256);
  if (!held) {
    s.Downloading = false;
    s.Error = "准备更新包失败：" + held.error().text;
    return s;
  }
  auto newExe = preparePackage(packageFile, staging, entry);
  if (!newExe) {
    s.Downloading = false;
    s.Error = "准备更新包失败：" + newExe.error().text;
    return s;
  }
  // What is installed is what the verified package holds: its bytes are read once from the held
  // package and checked, and the program taken from them is what is written and hashed below. The
  // unpacked file is not read again: another program could have rewritten it since the unpacking.
  auto program = PackagedExecutable(held->get(), packageFile, entry.SHA256);
  held->reset();
  if (!program) {
    s.Downloading = false;
    s.Error = "准备更新包失败：" + program.error().text;
    return s;
  }
  // The new executable goes beside the running one first, on its volume, written whole and
  // flushed: the updater then only renames it over the old file, so a full disk or a drive that
  // goes away can never leave half a program. A failure here is told while the program still runs.
  // The file stays there, closed, until the updater takes it; the updater installs it only while
  // it still holds what was written here.
  const std::string staged = StagedExecutablePath(*running);
  auto stagedDigest = WriteFileOver(*program, staged);
  if (!stagedDigest) {
    s.Downloading = false;
    s.Error = "准备更新包失败：" +
              core::Wrapf(stagedDigest.error(), "无法把新版本写入程序所在目录 {}：{}", winpath::Dir(*running)).text;
    return s;
  }
  // 10-11. The hand-over.
  if (auto st = ScheduleReplace(staging, staged, *running, *stagedDigest); !st) {
    (void)::DeleteFileW(core::FilePathW(staged).c_str());
    s.Downloading = false;
    s.Error = "启动更新程序失败：" + FormatUpdaterLaunchError(st.error());
    return s;
  }
  s.Downloading = false;
  s.Restarting = true;
  s.Message = "更新已下载，Quillmere 将退出并自动替换为新版本。";
  return s;
}

core::Status Service::ScheduleReplace(const std::string& stagingDir, const std::string& newExecutable,
                                      const std::string& runningExecutable, const std::string& newDigest) const {
  if (auto st = core::MakeDirs(stagingDir); !st) return st;
  auto updater = EnsureUpdaterExecutable();
  if (!updater) return core::Fail(core::Wrapf(updater.error(), "准备固定更新器失败：{}"));
  process::Command cmd{*updater,
                       {"--apply-update", std::to_string(::GetCurrentProcessId()), newExecutable, runningExecutable,
                        newDigest}};
  cmd.dir = winpath::Dir(*updater);
  process::DetachHidden(&cmd);
  if (auto st = startProcess(cmd); !st) return st;
  log(fmt::format("[更新] fixed updater started: updater={} source={} target={}", *updater, newExecutable,
                  runningExecutable));
  return {};
}

core::Result<std::string> Service::EnsureUpdaterExecutable() const {
  // 1-3. The install root and the carried bytes.
  const std::string root = core::TrimSpace(installRoot());
  if (root.empty()) return core::Fail(core::NewError("Quillmere 安装目录为空"));
  const std::string bytes = updaterBytes ? updaterBytes() : "";
  if (bytes.empty()) return core::Fail(core::NewError("内置更新器不可用"));
  if (auto st = core::MakeDirs(root); !st) return core::Fail(st.error());
  // 4. A file that already holds exactly these bytes stays as it is.
  const std::string path = winpath::Join(root, kUpdaterName);
  if (auto onDisk = core::ReadFile(path); onDisk && *onDisk == bytes) return path;
  // 5. Otherwise the bytes go to a ".new" file first, which is then copied over the updater.
  const std::string staged = path + ".new";
  auto written = core::WriteFileAtomic(staged, bytes);
  auto copied = written ? CopyFileOver(staged, path) : core::Result<std::string>();
  // Best effort: a ".new" file left behind is replaced by the next install.
  (void)::DeleteFileW(core::FilePathW(staged).c_str());
  if (!written) return core::Fail(written.error());
  if (!copied) return core::Fail(copied.error());
  return path;
}

}  // namespace settings
