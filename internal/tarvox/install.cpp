// The install of a series: its files from the mirror and then the update server, each checked
// against its published digest, packages unpacked, and the new Drom.exe swapped in.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "internal/platform/applog/applog.h"
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/transfer.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/peversion/peversion.h"
#include "internal/settings/version.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/program_check.h"
#include "internal/tarvox/service.h"

namespace tarvox {
namespace {

constexpr size_t kPieceBytes = 128 * 1024;

std::string RandomSuffix() {
  auto hex = core::RandomHex(8);
  if (hex) return *hex;
  return std::to_string(::GetTickCount64() ^ ::GetCurrentThreadId());
}

// A downloaded file held open from before its digest check until it has been used: others may
// read it and the install may rename or delete it, but nobody can write to it in between.
core::Result<core::UniqueFile> HoldFile(const std::string& path) {
  core::UniqueFile f(::CreateFileW(core::FilePathW(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
  return f;
}

// Deleting a held file: the name goes when the hold is closed.
void DropHeld(const std::string& path, core::UniqueFile& hold) {
  ::DeleteFileW(core::FilePathW(path).c_str());
  hold.reset();
}

bool IsZipName(const std::string& name) { return core::HasSuffix(core::ToLowerASCII(name), ".zip"); }

// Whether two addresses name one server: scheme, host (in any case) and port, the scheme's own
// port standing in for one left out.
bool SameServer(const std::string& a, const std::string& b) {
  auto ua = core::ParseURL(a), ub = core::ParseURL(b);
  if (!ua || !ub || ua->Hostname().empty()) return false;
  const auto port = [](const core::URL& u) {
    if (!u.Port().empty()) return u.Port();
    return std::string(u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "");
  };
  return ua->scheme == ub->scheme && core::EqualFold(ua->Hostname(), ub->Hostname()) && port(*ua) == port(*ub);
}

// Whether the file holds every byte its own headers promise (each section's data and a
// certificate table at its end) and a version resource. A transfer cut short without a length or
// a digest that could tell shows here when it ends before what the headers name.
core::Status CheckNewExecutable(const std::string& path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) return core::Fail(bytes.error());
  if (auto st = CheckNewProgramBytes(*bytes); !st) return st;
  if (auto v = peversion::ProductVersion(path); !v)
    return core::Fail(core::Wrapf(v.error(), "安装包中的 Drom.exe 没有可读的版本信息：{}"));
  return {};
}

// The work folders a series' earlier installs left behind when their process ended half-way. One
// that an install under way still holds (without sharing its deletion) is not touched.
void RemoveStaleWorkFolders(const std::string& root, const std::string& series) {
  auto entries = core::ReadDir(root);
  if (!entries) return;
  const std::string prefix = core::ToLowerASCII("." + series + "-install-");
  for (const core::DirEntry& e : *entries) {
    if (!e.isDir || e.isLink || !core::HasPrefix(core::ToLowerASCII(e.name), prefix)) continue;
    const std::string dir = winpath::Join(root, e.name);
    core::UniqueFile probe(::CreateFileW(core::FilePathW(dir).c_str(), DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!probe) continue;  // in use, or gone already
    probe.reset();
    (void)ownedtree::RemoveAll(dir);  // best effort: what stays is tried again by the next install
  }
}

struct Transfer {
  Service& svc;
  std::string series;
  int64_t version = 0;
  std::vector<std::string> sources;  // mirror first, then the update server
  std::string officialSource;        // the update server's own folder of the series

  // `proof` is what the download showed beside its bytes (DownloadProvenWhole decides on it).
  core::Status Attempt(const std::string& source, const std::string& remote, const std::string& target, int S, int E,
                       core::UniqueFile& hold, DownloadProof& proof) {
    const std::string url = source + "/" + std::to_string(version) + "/" + remote;
    const core::Ctx ctx = core::Context::Background();
    // 1. No overall limit on a package: it may take minutes; silence ends it instead.
    auto resp = download::sendDownloadRequest(ctx, svc.http.WithoutTimeout(),
                                              download::newDownloadRequest(url, svc.noProgressTimeout));
    if (!resp) return core::Fail(resp.error());
    if (resp->StatusCode() < 200 || resp->StatusCode() > 299)
      return core::Fail(core::Errorf("下载失败：{}", resp->Status()));

    // 2. The temporary file beside the target, gone on every way out but the rename.
    auto tmp = download::TempFile::Create(target);
    if (!tmp) return core::Fail(tmp.error());

    // 3.
    const auto started = svc.now();
    const int64_t L = resp->ContentLength();
    svc.UpdateProgress([&](ProgressState& p) {
      p.stage = "downloading";
      p.currentFile = remote;
      p.message = fmt::format("正在下载 {}...", remote);
      p.progressPct = S;
      p.downloadedBytes = 0;
      p.totalBytes = L;
      p.speedBytesPerSecond = 0;
    });

    // 4. Streamed to disk piece by piece, progress after each.
    std::vector<char> buf(kPieceBytes);
    int64_t T = 0;
    for (;;) {
      auto n = download::readWithNoProgressTimeout(ctx, *resp, buf.data(), buf.size());
      if (!n) return core::Fail(n.error());
      if (*n == 0) break;
      if (auto st = tmp->Append(buf.data(), *n); !st) return st;
      T += static_cast<int64_t>(*n);
      const double elapsed = std::chrono::duration<double>(svc.now() - started).count();
      int pct = S;
      if (L > 0) pct = std::min(E, S + static_cast<int>(std::floor(static_cast<double>(T) * (E - S) / static_cast<double>(L))));
      const int64_t speed = (elapsed > 0 && T >= 1) ? static_cast<int64_t>(static_cast<double>(T) / elapsed) : 0;
      svc.UpdateProgress([&](ProgressState& p) {
        p.progressPct = pct;
        p.downloadedBytes = T;
        p.totalBytes = L;
        p.speedBytesPerSecond = speed;
      });
    }

    // A body that ended before the length its answer announced was cut short, however the
    // transport reported the end.
    if (L >= 0 && T != L) return core::Fail(core::Errorf("下载不完整：收到 {} 字节，应为 {} 字节", T, L));

    // 5.
    svc.UpdateProgress([&](ProgressState& p) {
      p.stage = "verifying";
      p.message = fmt::format("正在校验 {}...", remote);
      p.progressPct = E;
      p.speedBytesPerSecond = 0;
    });
    // 7 before 6: the file is put under its name and held there before its digest is checked, so
    // what was checked is exactly what gets unpacked or installed. Flushed and closed first.
    ::DeleteFileW(core::FilePathW(target).c_str());
    if (auto st = tmp->Commit(target, ""); !st) return st;
    auto held = HoldFile(target);
    if (!held) {
      ::DeleteFileW(core::FilePathW(target).c_str());
      return core::Fail(held.error());
    }

    // 6. The digest beside the file.
    const download::RemoteDigestCheck check = download::VerifyRemoteSHA256(ctx, svc.http, url, target);
    if (check.error) {
      DropHeld(target, *held);
      return core::Fail(*check.error);
    }
    if (!check.checked) {
      // Without a digest only bytes the update server itself answered with are trusted: never a
      // mirror's, nor those of another host the update server sent the request on to.
      if (source != officialSource) {
        DropHeld(target, *held);
        return core::Fail(core::Errorf("镜像未提供 {} 的 SHA256 校验文件，不使用未校验的文件", url));
      }
      const std::string answered = resp->URL().empty() ? url : resp->URL();
      if (!SameServer(answered, svc.updateBaseURL)) {
        DropHeld(target, *held);
        return core::Fail(
            core::Errorf("{} 由 {} 提供，且未提供 SHA256 校验文件，不使用未校验的文件", url, answered));
      }
      applog::Logf("[Download] server did not publish SHA256 sidecar for {}", url);
    }
    hold = std::move(*held);
    proof = DownloadProof{check.checked, L, T};
    return {};
  }

  core::Status Download(const std::string& remote, const std::string& target, int S, int E, core::UniqueFile& hold,
                        DownloadProof& proof) {
    core::Error last;
    for (const std::string& source : sources) {
      auto st = Attempt(source, remote, target, S, E, hold, proof);
      if (st) return st;
      last = st.error();
      svc.log(fmt::format("从 {} 下载 {} 失败，尝试下一个源：{}", source, remote, last.Text()));
    }
    return core::Fail(std::move(last));
  }
};

}  // namespace

std::pair<int, int> FileSpan(size_t i, size_t n) {
  return {5 + static_cast<int>(75 * i / n), 5 + static_cast<int>(75 * (i + 1) / n)};
}

void RemoveStaleBackups(const std::string& target) {
  const std::string dir = winpath::Dir(target);
  auto entries = core::ReadDir(dir);
  if (!entries) return;
  const std::string prefix = core::ToLowerASCII("." + winpath::Base(target) + ".quillmere-backup-");
  for (const core::DirEntry& e : *entries)
    if (!e.isDir && !e.isLink && core::HasPrefix(core::ToLowerASCII(e.name), prefix))
      ::DeleteFileW(core::FilePathW(winpath::Join(dir, e.name)).c_str());  // fails while it still runs
}

bool RecoverInterruptedSwap(const std::string& target) {
  if (osutil::FileExists(target)) return false;
  const std::string dir = winpath::Dir(target);
  auto entries = core::ReadDir(dir);
  if (!entries) return false;
  // The newest is the tool the cut-off swap moved away: each install writes its executable afresh,
  // and a rename keeps the time it was written. Times can be equal (a coarse clock, a volume that
  // keeps seconds only); then the newer version resource wins, then the later name, so the choice
  // never rests on the order in which the folder happens to list its files.
  const std::string prefix = core::ToLowerASCII("." + winpath::Base(target) + ".quillmere-backup-");
  struct Candidate {
    std::string name, path;
    int64_t time = 0;
  };
  std::optional<Candidate> newest;
  const auto versionOf = [](const std::string& path) { return peversion::ProductVersion(path).value_or(""); };
  for (const core::DirEntry& e : *entries) {
    if (e.isDir || e.isLink || !core::HasPrefix(core::ToLowerASCII(e.name), prefix)) continue;
    Candidate c{e.name, winpath::Join(dir, e.name)};
    auto info = core::Stat(c.path);
    if (!info || !info->isRegular) continue;
    c.time = info->modTime;
    bool newer = !newest || c.time > newest->time;
    if (newest && c.time == newest->time) {
      const int byVersion = settings::CompareVersions(versionOf(c.path), versionOf(newest->path));
      newer = byVersion > 0 || (byVersion == 0 && core::ToLowerASCII(c.name) > core::ToLowerASCII(newest->name));
    }
    if (newer) newest = std::move(c);
  }
  // Never over a file that appeared meanwhile (an install that ended its swap just now).
  return newest && core::RenameNoReplace(newest->path, target).has_value();
}

core::Status ReplaceExecutable(const std::string& newFile, const std::string& target) {
  const std::string dir = winpath::Dir(target);
  if (auto st = core::MakeDirs(dir); !st) return st;
  // A swap cut off between its renames left the old tool only as a backup; it is put back first,
  // or the sweep below would delete it and a failed rename after it would leave no tool at all.
  (void)RecoverInterruptedSwap(target);
  RemoveStaleBackups(target);
  std::string backup;
  if (osutil::FileExists(target)) {
    // Reserve a fresh name, then move the old executable there.
    for (int attempt = 0;; ++attempt) {
      const std::string name = winpath::Join(dir, "." + winpath::Base(target) + ".quillmere-backup-" + RandomSuffix());
      core::UniqueFile f(::CreateFileW(core::FilePathW(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!f) {
        const DWORD gle = ::GetLastError();
        if ((gle == ERROR_FILE_EXISTS || gle == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
        return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", name));
      }
      f.reset();
      ::DeleteFileW(core::FilePathW(name).c_str());
      backup = name;
      break;
    }
    if (auto st = core::Rename(target, backup); !st) return st;
  }
  if (auto st = core::Rename(newFile, target); !st) {
    if (!backup.empty()) (void)core::Rename(backup, target);
    return st;
  }
  if (!backup.empty()) ::DeleteFileW(core::FilePathW(backup).c_str());  // a running old copy stays behind
  return {};
}

void Service::UpdateProgress(const std::function<void(ProgressState&)>& change) {
  std::lock_guard lock(progressMu);
  change(progressMu.state);
  progressMu.state.progressPct = std::clamp(progressMu.state.progressPct, 0, 100);
}

ProgressState Service::Progress() {
  std::lock_guard lock(progressMu);
  return progressMu.state;
}

namespace {

core::Status InstallSeriesFiles(Service& svc, const std::string& requested) {
  // 1-2.
  svc.UpdateProgress([](ProgressState& p) {
    p.stage = "catalog";
    p.message = "正在获取版本和文件列表...";
    p.progressPct = 3;
  });
  const Catalog published = svc.ReadSeriesFile();
  const std::string& mirror = published.mirror;
  // A name that differs from a catalog entry only in letter case is that series: the catalog's
  // spelling names its folder here and its place on the servers.
  const std::string series = CatalogSpelling(published.series, requested);
  if (series != requested) svc.UpdateProgress([&](ProgressState& p) { p.series = series; });
  auto index = svc.ReadUpdateIndex(series, mirror);
  if (!index) return core::Fail(index.error());
  // 3.
  if (index->index.NewVersion <= 0) return core::Fail(core::Errorf("{} 没有可用版本", series));

  // 4. Files come from the mirror first, whichever source served the index.
  Transfer t{svc, series, index->index.NewVersion, {}, svc.updateBaseURL + "/" + series};
  if (!mirror.empty()) t.sources.push_back(mirror + "/" + series);
  t.sources.push_back(t.officialSource);

  // 5. A fresh work folder, removed on every way out.
  const std::string root = InstallRoot();
  if (auto st = core::MakeDirs(root); !st) return st;
  RemoveStaleWorkFolders(root, series);
  const std::string work = winpath::Join(root, "." + series + "-install-" + RandomSuffix());
  if (auto st = core::MakeDirs(work); !st) return st;
  // The folder itself is held open without sharing its deletion while the install runs, so that
  // another install of the series (here or in another process) sees it is no leftover.
  core::UniqueFile workHold(::CreateFileW(core::FilePathW(work).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // The holds close before the folder goes.
  std::map<std::string, core::UniqueFile> holds;
  core::ScopeExit cleanup([&] {
    holds.clear();
    workHold.reset();
    (void)ownedtree::RemoveAll(work);
  });

  // 6-7. Whether what stands at the new Drom.exe is proven whole follows every file as it arrives.
  const std::string exe = winpath::Join(work, kExecutableName);
  ProgramProof exeProof(work, exe);
  const auto& files = index->index.DownUrlToSaveAddr;
  if (files.empty()) return core::Fail(core::Errorf("{} 的 UpdateIndex.txt 没有下载文件列表", series));
  for (size_t i = 0; i < files.size(); ++i) {
    auto names = UpdateDownloadNames(files[i].Key, files[i].Value);
    if (!names) return core::Fail(core::Wrapf(names.error(), "{} 的下载配置无效: {}", series));
    const auto [S, E] = FileSpan(i, files.size());
    if (IsZipName(names->remote)) {
      const std::string zip = winpath::Join(work, names->remote);
      core::UniqueFile hold;
      DownloadProof proof;
      if (auto st = t.Download(names->remote, zip, S, E, hold, proof); !st)
        return core::Fail(core::Wrapf(st.error(), "下载 {} 失败: {}", names->remote));
      exeProof.Downloaded(zip, proof);
      svc.UpdateProgress([&](ProgressState& p) {
        p.stage = "extracting";
        p.currentFile = names->remote;
        p.message = fmt::format("正在解压 {}...", names->remote);
        p.progressPct = E;
      });
      // A package may overwrite earlier files: their holds end here, its own lasts until unpacked.
      holds.clear();
      if (auto st = archive::Unzip(zip, work); !st)
        return core::Fail(core::Wrapf(st.error(), "解压 {} 失败: {}", names->remote));
      if (auto entries = archive::EntryNames(zip)) exeProof.Unpacked(*entries);
      DropHeld(zip, hold);
    } else {
      const std::string target = winpath::Join(work, names->local);
      holds.erase(core::ToLowerASCII(target));
      core::UniqueFile hold;
      DownloadProof proof;
      if (auto st = t.Download(names->remote, target, S, E, hold, proof); !st)
        return core::Fail(core::Wrapf(st.error(), "下载 {} 失败: {}", names->remote));
      exeProof.Downloaded(target, proof);
      holds[core::ToLowerASCII(target)] = std::move(hold);
    }
  }

  // 8-9.
  svc.UpdateProgress([](ProgressState& p) {
    p.stage = "installing";
    p.message = "正在验证并安装 Tarvox...";
    p.progressPct = 85;
    p.currentFile.clear();
    p.downloadedBytes = 0;
    p.totalBytes = 0;
  });
  if (!osutil::FileExists(exe)) return core::Fail(core::NewError("安装包中未找到 Drom.exe"));
  // Unpacked from a checked package: held from here on.
  if (!holds.count(core::ToLowerASCII(exe))) {
    auto held = HoldFile(exe);
    if (!held) return core::Fail(held.error());
    holds[core::ToLowerASCII(exe)] = std::move(*held);
  }
  // What is held is a whole program with a version, not the start of one.
  if (auto st = CheckNewExecutable(exe); !st) return st;
  const std::string installed = ExePath(series);
  (void)RecoverInterruptedSwap(installed);  // the tool a cut-off swap left under a backup name counts
  // A transfer cut inside data after the program's last section passes the check above, and with
  // neither a digest nor a declared length nothing tells it from the whole file.
  const bool installedWorks = osutil::FileExists(installed) && CheckNewExecutable(installed).has_value();
  if (auto st = CheckProgramReplacement(exeProof.Whole(), installedWorks); !st) return st;

  // 10-11.
  svc.UpdateProgress([](ProgressState& p) {
    p.stage = "committing";
    p.message = "正在替换本地版本...";
    p.progressPct = 95;
  });
  if (auto st = ReplaceExecutable(exe, installed); !st)
    return core::Fail(core::Wrapf(st.error(), "无法替换正在使用的 Tarvox，请关闭 Drom 后重试：{}"));
  return {};
}

}  // namespace

core::Status Service::EnsureSeries(std::string_view series) {
  const std::string name = core::TrimSpace(series);
  if (!IsSafeSeriesName(name)) return core::Fail(core::NewError("系列名称不能为空。"));
  std::lock_guard install(installMu);
  UpdateProgress([&](ProgressState& p) {
    p = ProgressState{};
    p.running = true;
    p.series = name;
    p.stage = "preparing";
    p.message = "正在读取更新信息...";
    p.progressPct = 1;
  });
  // However the install ends, the progress ends with it: an exception is a failure with its reason.
  core::Status st;
  try {
    st = InstallSeriesFiles(*this, name);
  } catch (const std::exception& e) {
    st = core::Fail(core::Errorf("安装异常结束：{}", e.what()));
  } catch (...) {
    st = core::Fail(core::NewError("安装异常结束"));
  }
  if (!st) {
    UpdateProgress([&](ProgressState& p) {
      p.running = false;
      p.stage = "error";
      p.message = "安装失败";
      p.error = st.error().Text();
    });
    return st;
  }
  UpdateProgress([](ProgressState& p) {
    p.running = false;
    p.stage = "completed";
    p.message = "安装完成";
    p.progressPct = 100;
    p.currentFile.clear();
    p.downloadedBytes = 0;
    p.totalBytes = 0;
    p.error.clear();
  });
  return {};
}

LauncherState Service::InstallSeries(std::string_view series) {
  const std::string name = core::TrimSpace(series);
  if (!IsSafeSeriesName(name)) return LauncherState{InstallRoot(), std::nullopt, "系列名称不能为空。"};
  const core::Status st = EnsureSeries(name);
  LauncherState state = GetLauncherState();
  if (!st) state.error = st.error().Text();
  return state;
}

}  // namespace tarvox
