// Software downloads of the environment job: the source manifest, the mirror and fixed-address
// routes with their digest checks, progress into the job state, and zipped tools installed into
// the toolchain folder.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/devenv/jlink_support.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/devenv/setup_helpers.h"
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/download.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/copy.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace devenv {
namespace {

// The parts of an absolute URL that the download rules look at.
struct urlParts {
  std::string scheme, host, port, path;  // path as written (escaped), without query or fragment
  bool ok = false;
};

urlParts SplitURL(std::string_view url) {
  urlParts u;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return u;
  u.scheme = core::ToLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  const size_t portSep = authority.rfind(':');
  if (portSep != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.host = core::ToLowerASCII(authority.substr(0, portSep));
    u.port = std::string(authority.substr(portSep + 1));
  } else {
    u.host = core::ToLowerASCII(authority);
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  u.ok = !u.host.empty();
  return u;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FileNameOf(const std::string& path) { return winpath::Base(path); }

// Removes what transfers of this target left when the program ended during them. A transfer that
// runs now keeps its file open without sharing its deletion until it is renamed, so its file stays.
void RemoveStaleDownloads(const std::string& target) {
  auto entries = core::ReadDir(winpath::Dir(target));
  if (!entries) return;
  const std::string prefix = core::ToLower(FileNameOf(target) + ".download-");
  for (const auto& e : *entries)
    if (!e.isDir && core::HasPrefix(core::ToLower(e.name), prefix))
      ::DeleteFileW(core::FilePathW(winpath::Join(winpath::Dir(target), e.name)).c_str());
}

// Removes what installs of the tool left in the held folder when the program ended during them:
// the unpack folders and the lifted folders of the layout step. They are never taken for an
// installed tool.
void RemoveStaleInstallFolders(const ownedtree::Folder& parent, const std::string& toolFolderName) {
  auto entries = parent.List();
  if (!entries) return;
  const std::string install = core::ToLower("." + toolFolderName + "-install-");
  const std::string lift = core::ToLower("." + toolFolderName + "-lift-");
  for (const auto& e : *entries) {
    const std::string n = core::ToLower(e.name);
    if (e.isDir && !e.isLink && (core::HasPrefix(n, install) || core::HasPrefix(n, lift)))
      (void)parent.Remove(e.name);  // one that cannot go is no harm
  }
}

// Whether the tool folder `name` in the held folder `tree` belongs to the program's own toolchain
// folder `toolchain`: the held folder is that folder as the system resolves both, no link itself,
// and the tool folder in it (when there) no link either.
bool OwnToolFolder(const ownedtree::Tree& tree, const std::string& name, const std::string& toolchain) {
  auto mine = osutil::FinalPath(toolchain);
  if (!mine || !winpath::Equal(*mine, tree.FinalRoot())) return false;
  auto info = tree.RootFolder().Stat(name);
  return !info ? core::IsNotFound(info.error()) : !info->isLink;
}

// The folder a tool is installed into, held from the check to the end of the install. A folder
// that is itself a link is one the caller chose and the user made: it is followed once, to the
// folder it leads to (`followed` says so), and never counts as the program's own.
core::Result<ownedtree::Tree> OpenInstallFolder(const std::string& parent, bool& followed) {
  followed = false;
  auto tree = ownedtree::Tree::Open(parent);
  if (tree || !ownedtree::IsRootLink(tree.error())) return tree;
  auto target = osutil::FinalPath(parent);
  if (!target) return core::Fail(tree.error());
  followed = true;
  return ownedtree::Tree::Open(*target);
}

// Whether the held folder holds the file `name` (no link) at `rel` ("bin"), looked at by handle.
bool HoldsFile(const ownedtree::Folder& dir, const std::string& rel, const std::string& name) {
  auto sub = dir.OpenFolder(rel);
  if (!sub) return false;
  auto info = sub->Stat(name);
  return info && !info->isDir && !info->isLink;
}

// What a failure of a zipped tool's install met, when it met a change to the install's folders:
// the install folder `dir` or its unpack folder `unpack` (when made) moved away or put behind a
// link, a link put in place of the unpack folder's tool folder, or a folder below them found so
// by the step itself (`e`). Nothing when the folders are as the install left them.
std::optional<core::Error> ChangedInstallFolder(const ownedtree::Folder& dir, const ownedtree::Folder* unpack,
                                                const std::string& toolFolderName, const core::Error& e) {
  if (auto st = dir.Unchanged(); !st) return st.error();
  if (unpack) {
    if (auto st = unpack->Unchanged(); !st) return st.error();
    if (auto info = unpack->Stat(toolFolderName); info && info->isLink)
      return core::Errorf("{} was replaced by a link meanwhile; nothing is changed through it", winpath::Join(unpack->Path(), toolFolderName));
  }
  if (ownedtree::IsChanged(e)) return e;
  if (const ownedtree::Kept* kept = ownedtree::KeptEntry(e); kept && kept->why == ownedtree::Kept::Why::LeadsElsewhere) return e;
  return std::nullopt;
}

std::string VerifiedKey(const std::string& path) { return core::ToLowerASCII(winpath::Clean(path)); }

std::string ProgressText(const std::string& name, int64_t done, int64_t total, int pct, int64_t speed) {
  std::string text = "下载 " + name + " " + FormatBytes(done);
  if (total > 0) text += " / " + FormatBytes(total) + fmt::format(" ({}%)", pct);
  if (speed > 0) text += " · " + FormatBytes(speed) + "/s";
  return text;
}

int Percent(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(done * 100 / total, 100));
}

unsigned RandomNumber() {
  static std::atomic<unsigned> counter{0};
  return static_cast<unsigned>(::GetTickCount64() * 2654435761u) ^ (::GetCurrentProcessId() << 16) ^ counter++;
}

}  // namespace

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

HeldFile::~HeldFile() {
  if (handle_) ::CloseHandle(handle_);
}

bool Service::FromUpdateServer(const std::string& url) const {
  const urlParts base = SplitURL(core::TrimSpace(softwareBaseURL)), u = SplitURL(core::TrimSpace(url));
  return base.ok && u.ok && base.scheme == u.scheme && base.host == u.host && base.port == u.port;
}

void Service::RecordVerified(const std::string& path, const std::string& sha256) {
  std::lock_guard lock(verifiedMu);
  verifiedDigests[VerifiedKey(path)] = core::ToLowerASCII(sha256);
}

core::Result<HeldFile> Service::HoldDownloadedFile(const std::string& path) {
  std::string want;
  {
    std::lock_guard lock(verifiedMu);
    const auto it = verifiedDigests.find(VerifiedKey(path));
    if (it != verifiedDigests.end()) want = it->second;
  }
  if (want.empty()) return core::Fail(core::Errorf("未经校验的下载文件，已拒绝运行：{}", path));
  // Readers may share the file (the started program among them); writers and deleters may not.
  auto held = download::HoldVerifiedFile(path, want);
  if (!held) return core::Fail(held.error());
  return HeldFile(held->release());
}

std::string Service::softwareRelativePath(const std::string& rawURL) const {
  std::string prefix = core::TrimSpace(softwareBaseURL);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/";
  const std::string url = core::TrimSpace(rawURL);
  if (prefix != "/" && core::HasPrefix(core::ToLowerASCII(url), core::ToLowerASCII(prefix))) {
    std::string rest = url.substr(prefix.size());
    std::replace(rest.begin(), rest.end(), '\\', '/');
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest;
  }
  const urlParts u = SplitURL(url);
  if (!u.ok) return "";
  std::string path = u.path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (const size_t at = path.find("download/software/"); at != std::string::npos) {
    std::string rest = path.substr(at + std::string("download/software/").size());
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest;
  }
  const std::string decoded = PercentDecode(u.path);
  const size_t slash = decoded.rfind('/');
  return slash == std::string::npos ? decoded : decoded.substr(slash + 1);
}

std::optional<download::SourceManifest> Service::sourceManifest(const core::Ctx& ctx) {
  {
    std::lock_guard lock(sourceManifestMu);
    if (sourceManifestLoaded) return sourceManifestCache;
  }
  std::string base = core::TrimSpace(softwareBaseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string manifestURL = base + "/software-sources.manifest.json";
  auto resp = httpClient.Get(ctx, manifestURL);
  if (!resp) {
    if (resp.error().Is(httpclient::ErrInvalidRequest())) logEnvSetup("[下载] 源清单请求失败：" + resp.error().Text());
    else if (!ctx->Done()) logEnvSetup("[下载] 源清单读取失败：" + resp.error().Text());
    return std::nullopt;
  }
  if (resp->StatusCode() == 404) {
    logEnvSetup("[下载] 源清单不存在，使用固定下载地址。");
    return std::nullopt;
  }
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299) {
    logEnvSetup("[下载] 源清单读取失败：" + resp->Status());
    return std::nullopt;
  }
  auto body = resp->ReadAll(16u << 20);
  if (!body) {
    if (!ctx->Done()) logEnvSetup("[下载] 源清单读取失败：" + body.error().Text());
    return std::nullopt;
  }
  auto manifest = download::DecodeSourceManifest(*body);
  if (!manifest) {
    logEnvSetup("[下载] 源清单解析失败：" + manifest.error().Text());
    return std::nullopt;
  }
  {
    std::lock_guard lock(sourceManifestMu);
    sourceManifestLoaded = true;
    sourceManifestCache = *manifest;
  }
  logEnvSetup("[下载] 已加载源清单：" + manifestURL);
  return manifest.value();
}

std::optional<manifestDownloadEntry> Service::sourceManifestDownloadEntry(const core::Ctx& ctx, const std::string& url) {
  const auto manifest = sourceManifest(ctx);
  if (!manifest) return std::nullopt;
  const std::string rel = softwareRelativePath(url);
  if (core::IsBlank(rel)) return std::nullopt;
  const auto slashed = [](std::string f) {
    std::replace(f.begin(), f.end(), '\\', '/');
    return f;
  };
  for (const auto& a : manifest->Artifacts)
    if (core::EqualFold(slashed(a.File), rel)) return manifestDownloadEntry{a.File, a.SHA256, a.Size, a.Sources, a.FallbackURL};
  for (const auto& e : manifest->Extensions)
    if (core::EqualFold("vscode-extensions/" + slashed(e.File), rel))
      return manifestDownloadEntry{"vscode-extensions/" + e.File, e.SHA256, e.Size, e.Sources, e.FallbackURL};
  return std::nullopt;
}

core::Status Service::DownloadFile(const core::Ctx& ctx, const std::string& url, const std::string& target) {
  std::string expected;
  if (const auto entry = sourceManifestDownloadEntry(ctx, url)) {
    auto st = downloadFileFromSourceManifest(ctx, target, *entry);
    if (st) return st;
    if (ctx->Done()) return core::Fail(*ctx->Err());
    logEnvSetup("[下载] 源清单下载失败，回退固定地址：" + st.error().Text());
    // The manifest's digest still binds the file: the fixed address must deliver the same bytes.
    expected = core::TrimSpace(entry->sha256);
  }
  return downloadFixed(ctx, url, target, expected);
}

core::Status Service::downloadFileFromSourceManifest(const core::Ctx& ctx, const std::string& target,
                                                     const manifestDownloadEntry& entry) {
  const std::string name = FileNameOf(target);
  if (osutil::FileExists(target)) {
    setEnvSetupActivity("正在校验下载缓存：" + name);
    auto digest = download::FileSHA256(target);
    if (!digest) {
      (void)ownedtree::RemoveAll(target);  // a cache that cannot be read is fetched again next time
      return core::Fail(digest.error());
    }
    if (core::EqualFold(*digest, core::TrimSpace(entry.sha256))) {
      setEnvSetupActivity("复用已下载缓存：" + name);
      logEnvSetup("[下载] 已存在，SHA256 通过：" + name);
      RecordVerified(target, *digest);
      return {};
    }
    logEnvSetup("[校验] 缓存 SHA256 不匹配，重新下载：" + name);
    (void)ownedtree::RemoveAll(target);  // a failure shows in the download that follows
  }
  logEnvSetup("[下载] 使用源清单：" + entry.file);
  setEnvSetupProgress(0, "准备下载 " + name);
  download::DownloadOptions opts;
  // Large archives take longer than the shared client's per-request limit; the downloader's own
  // no-progress and slow-source rules bound every transfer instead.
  opts.Client = httpClient.WithoutTimeout();
  opts.ExpectedSHA256 = entry.sha256;
  opts.OnProgress = [this, name](const download::Progress& p) {
    const int pct = Percent(p.DownloadedBytes, p.TotalBytes);
    setEnvSetupProgress(pct, ProgressText(name, p.DownloadedBytes, p.TotalBytes, pct,
                                          static_cast<int64_t>(p.SpeedBytesPerSecond)));
  };
  auto result = download::DownloadWithFallback(ctx, entry.sources, entry.fallbackUrl, target, opts);
  if (!result) return core::Fail(result.error());
  std::string label = "多源镜像";
  if (result->UsedFallback) {
    label = "Calverion 兜底源";
  } else if (const std::string used = core::TrimSpace(result->SourceURL); !used.empty()) {
    for (const auto& src : entry.sources) {
      if (core::TrimSpace(src.URL) != used) continue;
      if (const std::string n = core::TrimSpace(src.Name); !n.empty()) label = n;
      break;
    }
  }
  logEnvSetup((result->UsedFallback ? "[下载] 使用兜底源完成：" : "[下载] 使用镜像源完成：") + label);
  if (result->BytesWritten > 0) logEnvSetup(fmt::format("[下载] {} 完成：{}", name, FormatBytes(result->BytesWritten)));
  int taken = 0, retired = 0, errors = 0;
  for (const auto& r : result->SourceResults) {
    taken += r.TakenOver ? 1 : 0;
    retired += r.Retired ? 1 : 0;
    errors += r.Error.empty() ? 0 : 1;
  }
  std::vector<std::string> parts;
  if (taken > 0) parts.push_back(fmt::format("接管 {} 次", taken));
  if (retired > 0) parts.push_back(fmt::format("剔除慢源 {} 次", retired));
  if (errors > 0) parts.push_back(fmt::format("源错误 {} 次", errors));
  if (!parts.empty()) logEnvSetup("[下载源] " + name + " 源状态：" + core::Join(parts, "，"));
  RecordVerified(target, entry.sha256);
  setEnvSetupProgress(100, "下载完成 " + name);
  return {};
}

core::Status Service::downloadFixed(const core::Ctx& ctx, const std::string& url, const std::string& target,
                                    const std::string& expected) {
  const std::string name = FileNameOf(target);
  const httpclient::Client& checkClient = httpClient;
  if (osutil::FileExists(target)) {
    setEnvSetupActivity("正在校验下载缓存：" + name);
    std::optional<std::string> confirmed;
    if (!expected.empty()) {
      auto digest = download::FileSHA256(target);
      if (!digest) {
        (void)ownedtree::RemoveAll(target);
        return core::Fail(digest.error());
      }
      if (core::EqualFold(*digest, expected)) confirmed = *digest;
      else logEnvSetup("[校验] 缓存 SHA256 不匹配，重新下载：" + name);
    } else {
      const download::RemoteDigestCheck check = download::VerifyRemoteSHA256(ctx, checkClient, url, target);
      if (check.error) {
        (void)ownedtree::RemoveAll(target);  // the next call downloads it afresh
        return core::Fail(*check.error);
      }
      if (check.checked) {
        auto digest = download::FileSHA256(target);
        if (digest) confirmed = *digest;
      } else {
        // Without a digest nothing proves the cached bytes are the server's: fetch them again.
        logEnvSetup("[校验] 更新源暂未提供 SHA256，不复用现有缓存：" + name);
      }
    }
    if (confirmed) {
      setEnvSetupActivity("复用已下载缓存：" + name);
      logEnvSetup("[下载] 已存在，复用缓存：" + name);
      RecordVerified(target, *confirmed);
      return {};
    }
    (void)ownedtree::RemoveAll(target);  // a failure shows in the rename that follows
  }
  if (ctx->Done()) return core::Fail(*ctx->Err());

  logEnvSetup("[下载] " + url);
  setEnvSetupProgress(0, "准备下载 " + name);
  auto resp = httpClient.WithoutTimeout().Get(ctx, url);
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299)
    return core::Fail(core::Errorf("下载失败：{}", resp->Status()));
  if (auto st = core::MakeDirs(winpath::Dir(target)); !st) return st;
  RemoveStaleDownloads(target);
  // A name of its own per transfer: two downloads of one target never write the same file. The
  // file stays open from its creation until it has been renamed to the target, readable by the
  // digest checks but deletable by nobody else, so the sweep of another transfer of the target
  // never takes it, however long the digest and its sidecar take.
  const std::string tmp = fmt::format("{}.download-{}", target, RandomNumber());
  core::UniqueFile f(::CreateFileW(core::FilePathW(tmp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "create {}: {}", tmp));
  }
  // Every way out but the rename closes the file and removes it (it cannot be removed while open).
  core::ScopeExit discard([&] {
    f.reset();
    (void)ownedtree::RemoveAll(tmp);  // a name of its own is never used again: nothing may stay behind
  });
  auto st = copyEnvDownload(ctx, f.get(), *resp, name, resp->ContentLength());
  if (st && !::FlushFileBuffers(f.get())) {
    const DWORD gle = ::GetLastError();
    st = core::Fail(core::Wrapf(core::Win32Error(gle), "flush {}: {}", tmp));
  }
  if (!st) return st;
  const std::string finalURL = resp->URL().empty() ? url : resp->URL();
  resp->Close();
  auto digest = download::FileSHA256(tmp);
  if (!digest) return core::Fail(digest.error());
  if (!expected.empty()) {
    if (!core::EqualFold(*digest, expected)) return core::Fail(core::Errorf("下载文件 SHA256 不匹配：{}", target));
    logEnvSetup("[校验] SHA256 通过：" + name);
  } else {
    const download::RemoteDigestCheck check = download::VerifyRemoteSHA256(ctx, checkClient, url, tmp);
    if (check.error) return core::Fail(*check.error);
    if (check.checked) {
      logEnvSetup("[校验] SHA256 通过：" + name);
    } else if (FromUpdateServer(url) && FromUpdateServer(finalURL)) {
      logEnvSetup("[校验] 更新源暂未提供 SHA256；已使用临时文件原子提交：" + name);
    } else {
      return core::Fail(core::Errorf("下载文件没有可校验的 SHA256，且不是来自更新服务器，已拒绝：{}", finalURL));
    }
  }
  setEnvSetupActivity("正在保存下载文件：" + name);
  if (auto renamed = core::RenameOpenFile(f.get(), tmp, target); !renamed) return renamed;
  discard.Release();
  f.reset();
  RecordVerified(target, *digest);
  setEnvSetupProgress(100, "下载完成 " + name);
  return {};
}

core::Status Service::copyEnvDownload(const core::Ctx& ctx, void* file, httpclient::Response& body,
                                      const std::string& name, int64_t length) {
  std::vector<char> buf(131072);
  const auto start = std::chrono::steady_clock::now();
  auto lastReport = start - std::chrono::seconds(1);
  int lastPct = -1;
  int64_t bytes = 0;
  for (;;) {
    if (ctx->Done()) return core::Fail(*ctx->Err());
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return core::Fail(n.error());
    if (*n == 0) return {};
    DWORD written = 0;
    if (!::WriteFile(static_cast<HANDLE>(file), buf.data(), static_cast<DWORD>(*n), &written, nullptr) ||
        written != *n) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "write {}: {}", name));
    }
    bytes += static_cast<int64_t>(*n);
    const int pct = Percent(bytes, length);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= std::chrono::milliseconds(700) || pct == 100 || (length > 0 && pct >= lastPct + 5)) {
      const int64_t speed = downloadSpeedBytesPerSecond(bytes, start, now);
      setEnvSetupDownloadProgress(pct, ProgressText(name, bytes, length, pct, speed), speed);
      if (length > 0) logEnvSetup(fmt::format("[下载] {} {}%", name, pct));
      else logEnvSetup("[下载] " + name + " " + FormatBytes(bytes));
      lastReport = now;
      lastPct = pct;
    }
  }
}

core::Status Service::downloadMake(const core::Ctx& ctx, const std::string& url, const std::string& folder) {
  setEnvSetupActivity("正在准备 Make 安装目录。");
  if (auto st = core::MakeDirs(folder); !st) return st;
  const std::string target = winpath::Join(folder, "make.exe");
  if (osutil::FileExists(target)) {
    setEnvSetupActivity("Make 已存在，跳过下载。");
    logEnvSetup("[跳过] Make 已存在：" + target);
    return {};
  }
  if (auto st = DownloadFile(ctx, url, target); !st) return st;
  setEnvSetupActivity("Make 已下载，正在写入工具目录。");
  logEnvSetup("[安装] Make 已下载：" + target);
  return {};
}

core::Status Service::downloadAndExtractEnvTool(const core::Ctx& ctx, const std::string& name, const std::string& url,
                                                const std::string& archivePath, const std::string& parent,
                                                const std::string& toolFolderName, const std::string& checkFile) {
  const std::string exe = FileNameOf(checkFile);
  const std::string target = winpath::Join(parent, toolFolderName);
  const auto moment = [&](const std::string& m) {
    if (installMoment) installMoment(m);
  };
  setEnvSetupActivity("正在检查 " + name + " 安装目录。");
  // Only the tool folder itself counts. What else the folder holds is never searched for the tool
  // and never moved: the unpack folder of an install that was cut off holds part of the tool
  // only, and a folder the caller chose may hold the user's own things.
  if (osutil::FileExists(checkFile)) {
    setEnvSetupActivity(name + " 已存在，跳过安装。");
    logEnvSetup("[跳过] " + name + " 已存在：" + checkFile);
    return {};
  }
  // The folder is held from this check to the end of the install, and everything in it is done
  // through the held folder: swapped for a link meanwhile, it leads nothing of the install into a
  // folder of the user's.
  if (auto st = core::MakeDirs(parent); !st) return st;
  bool followed = false;
  auto tree = OpenInstallFolder(parent, followed);
  if (!tree) return core::Fail(tree.error());
  const ownedtree::Folder& dir = tree->RootFolder();
  // A tool folder without the tool is replaced further down. In the program's own toolchain
  // folder it is a damaged install of ours; in a folder the caller chose, whatever has the tool's
  // name may be the user's, and only an empty folder (no link) is taken over. The own folder is
  // the same folder as the system resolves both, held, and neither it nor the tool folder in it a
  // link: a Toolchain link leads to a folder of the user's.
  const bool own = !followed && OwnToolFolder(*tree, toolFolderName, DefaultToolchainDir());
  if (auto info = dir.Stat(toolFolderName); !own && info) {
    bool empty = false;
    if (info->isDir && !info->isLink)
      if (auto folder = dir.OpenFolder(toolFolderName))
        if (auto inside = folder->List()) empty = inside->empty();
    if (!info->isDir && !info->isLink)
      return core::Fail(core::Errorf("安装目录中已有名为 {0} 的文件；为免改动它，未安装 {1}。请移走或改名该文件后重试：{2}",
                                     toolFolderName, name, target));
    if (!empty)
      return core::Fail(core::Errorf("安装目录中已有 {0} 文件夹，但其中没有 bin\\{1}；为免改动其中的文件，未安装 {2}。请移走或清空该文件夹后重试：{3}",
                                     toolFolderName, exe, name, target));
  }
  if (auto st = DownloadFile(ctx, url, archivePath); !st) return st;
  moment("downloaded");

  // The unpack folder is made in the held folder and held to the end; the archive is extracted,
  // laid out and moved into place through held folders only.
  std::optional<ownedtree::Folder> tmpDir;
  std::string tmpName;
  core::ScopeExit cleanup{[&] {
    tmpDir.reset();                                 // let go of it first: held, it cannot be removed
    if (!tmpName.empty()) (void)dir.Remove(tmpName);  // best effort on every way out, by handle
  }};
  // The one place that says what a failed step of the install means: wherever during the install
  // a folder of it is found moved away or replaced by a link, the install says so, whatever the
  // system's word on the step was.
  const auto failed = [&](core::Error e) -> core::Status {
    if (auto changed = ChangedInstallFolder(dir, tmpDir ? &*tmpDir : nullptr, toolFolderName, e))
      return core::Fail(core::Wrapf(std::move(*changed), "安装目录在安装过程中被改名或换成了指向其他位置的链接，未安装 {}：{}", name));
    return core::Fail(std::move(e));
  };
  const auto install = [&]() -> core::Status {
    setEnvSetupActivity("正在解压 " + name + "，请稍候。");
    RemoveStaleInstallFolders(dir, toolFolderName);
    tmpName = fmt::format(".{}-install-{}", toolFolderName, RandomNumber());
    auto made = dir.MakeFolder(tmpName);
    if (!made) return core::Fail(made.error());
    tmpDir = std::move(*made);
    // The archive lands inside <tmp>\<tool folder>, so whatever its layout (bin at the top, one
    // top folder of any name) the tool is found inside the tool folder and lifted in place.
    {
      auto unpacked = tmpDir->MakeFolder(toolFolderName);
      if (!unpacked) return core::Fail(unpacked.error());
      if (auto st = archive::UnzipInto(ctx, archivePath, *unpacked, [&](size_t i) { moment(fmt::format("entry {}", i)); }); !st)
        return st;
    }  // let go of: the layout step moves what is in it

    setEnvSetupActivity("正在整理 " + name + " 解压目录。");
    moment("layout");
    auto normalized = NormalizeExtractedToolDir(*tmpDir, toolFolderName, exe);
    if (!normalized) return core::Fail(normalized.error());
    if (!normalized->empty()) logEnvSetup("[安装] " + name + " 已归一化目录：" + *normalized);
    // Looked for through the held folders: the tool must be in the folder this install made (held
    // only for the look: held, it could not be moved).
    {
      auto unpackedDir = tmpDir->OpenFolder(toolFolderName);
      if (!unpackedDir || !HoldsFile(*unpackedDir, "bin", exe))
        return core::Fail(core::Errorf("{} 解压后未找到验证文件：{}", name, checkFile));
    }
    // A stopped job installs nothing more.
    if (auto err = ctx->Err()) return core::Fail(*err);

    setEnvSetupActivity("正在提交 " + name + " 到安装目录。");
    moment("commit");
    // A leftover of an earlier failed swap, in our own folder only (elsewhere a folder of that
    // name may be the user's). The backup never takes a name that is there already: what has that
    // name stays as it is, and the tool folder is set aside under a name of its own.
    std::string backupName = toolFolderName + ".backup";
    if (own) (void)dir.Remove(backupName);
    if (auto taken = dir.Stat(backupName); taken || !core::IsNotFound(taken.error()))
      backupName = fmt::format(".{}-backup-{}", toolFolderName, RandomNumber());
    bool setAside = false;
    if (auto present = dir.Stat(toolFolderName); present) {
      if (auto st = renamePath(dir, toolFolderName, dir, backupName); !st)
        return core::Fail(core::Wrapf(st.error(), "无法替换正在使用的 {}：{}", name));
      setAside = true;
    }
    if (auto st = renamePath(*tmpDir, toolFolderName, dir, toolFolderName); !st) {
      if (setAside) (void)renamePath(dir, backupName, dir, toolFolderName);  // restore; its failure leaves the backup
      return core::Fail(core::Wrapf(st.error(), "提交 {} 安装失败：{}", name));
    }
    if (setAside) {
      // Ours goes whole; in a folder the caller chose it was an empty folder, and goes only while
      // it is still empty.
      if (own) (void)dir.Remove(backupName);  // a backup that cannot go now goes at the next install
      else if (auto aside = dir.OpenFolder(backupName)) (void)aside->RemoveSelfIfEmpty();
    }
    moment("committed");
    // Installed where the check file's path leads only while the folder is still there.
    if (auto st = dir.Unchanged(); !st) return st;
    return {};
  };
  if (auto st = install(); !st) return failed(st.error());
  setEnvSetupActivity(name + " 安装完成，准备进入下一步。");
  logEnvSetup("[安装] " + name + " 已安装。");
  return {};
}

namespace {

// Depth first, entries in name order, links never followed: the first file named `exe` (case
// ignored) in a folder named "bin" below the held folder `dir`, each folder held while it is
// looked through. `trail` gets the names from `dir` down to that bin folder.
core::Result<bool> FindToolBin(const ownedtree::Folder& dir, const std::string& exe, std::vector<std::string>& trail) {
  auto entries = dir.List();
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.isDir) {
      if (e.isLink) continue;
      auto sub = dir.OpenFolder(e.name);
      if (!sub) return core::Fail(sub.error());
      trail.push_back(e.name);
      auto found = FindToolBin(*sub, exe, trail);
      if (!found || *found) return found;
      trail.pop_back();
    } else if (core::EqualFold(e.name, exe) && core::EqualFold(winpath::Base(dir.Path()), "bin")) {
      return true;
    }
  }
  return false;
}

// The folders the names lead to from the held folder `root`, each opened from the one above it
// and all of them held.
core::Result<std::vector<ownedtree::Folder>> HoldChain(const ownedtree::Folder& root, const std::vector<std::string>& names) {
  std::vector<ownedtree::Folder> chain;
  for (const std::string& n : names) {
    auto next = (chain.empty() ? root : chain.back()).OpenFolder(n);
    if (!next) return core::Fail(next.error());
    chain.push_back(std::move(*next));
  }
  return chain;
}

// Moves the folder `name` of the held folder `from` to `to` in the held folder `dest`, or, where it
// cannot move (another program holds a file in it open), copies it there and removes the
// original: all by handle. A folder found moved or replaced meanwhile is neither moved nor copied.
core::Status MoveOrCopy(const ownedtree::Folder& from, const std::string& name, const ownedtree::Folder& dest,
                        const std::string& to) {
  auto moved = from.Move(name, dest, to);
  if (moved || ownedtree::IsChanged(moved.error())) return moved;
  {
    auto src = from.OpenFolder(name);
    if (!src) return core::Fail(src.error());
    auto dst = dest.MakeFolder(to);
    if (!dst) return core::Fail(dst.error());
    if (auto st = ownedtree::CopyMissing(*src, *dst); !st) return st;
  }
  return from.Remove(name);
}

}  // namespace

core::Result<std::string> NormalizeExtractedToolDir(const ownedtree::Folder& root, const std::string& toolFolderName,
                                                    const std::string& executable) {
  const std::string tool = winpath::Join(root.Path(), toolFolderName);
  const std::string wanted = winpath::Join(tool, "bin", executable);
  const auto inPlace = [&] {
    auto folder = root.OpenFolder(toolFolderName);
    return folder && HoldsFile(*folder, "bin", executable);
  };
  if (inPlace()) return std::string();
  std::vector<std::string> trail;
  auto found = FindToolBin(root, executable, trail);
  if (!found) return core::Fail(found.error());
  if (!*found) return std::string();
  trail.pop_back();  // the bin folder: the trail now leads to the folder that holds it
  // bin directly in the root: the root holds other things too, so nothing is moved; bin in the
  // tool folder itself: nothing to do.
  if (trail.empty() || (trail.size() == 1 && core::EqualFold(trail[0], toolFolderName))) return std::string();
  const std::string home = trail.back();
  trail.pop_back();
  // Found inside the tool folder, the find would go with the tool folder: it is lifted out beside
  // it first, then put in its place.
  const bool inside = !trail.empty() && core::EqualFold(trail[0], toolFolderName);
  const std::string lifted = inside ? fmt::format(".{}-lift-{}", toolFolderName, RandomNumber()) : toolFolderName;
  {
    auto chain = HoldChain(root, trail);
    if (!chain) return core::Fail(chain.error());
    if (!inside)
      if (auto st = root.Remove(toolFolderName); !st) return core::Fail(st.error());
    if (auto st = MoveOrCopy(chain->empty() ? root : chain->back(), home, root, lifted); !st) return core::Fail(st.error());
  }  // let go of: the tool folder goes next
  if (inside) {
    if (auto st = root.Remove(toolFolderName); !st) return core::Fail(st.error());
    if (auto st = MoveOrCopy(root, lifted, root, toolFolderName); !st) return core::Fail(st.error());
  }
  if (inPlace()) return tool;
  return core::Fail(core::Errorf("工具目录归一化失败：{}", wanted));
}

}  // namespace devenv
