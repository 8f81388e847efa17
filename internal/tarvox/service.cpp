/*
 * Reads the catalog and update indexes from the update server, joins them with the tools found on
 * disk into the launcher state, and deletes, starts or shows installed series. Small texts come in
 * through FetchText; a failed series.json leads to the index page, and when that fails too the
 * state is built from a local scan and carries the error. Deleting reads the catalog once and
 * reuses it for the state it returns. Series names pass IsSafeSeriesName before the page's delete,
 * launch and open operations turn them into paths. Programs are started through the replaceable
 * `start` member.
 */
#include "internal/tarvox/service.h"

#include <algorithm>
#include <sstream>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/version.h"

#ifndef QUILLMERE_UPDATE_SERVER_URL
#define QUILLMERE_UPDATE_SERVER_URL "https://update.quillmere.example"
#endif

namespace tarvox {
namespace {


// Both sides are trimmed and lower-cased, so " r90X " enables R90x. Blank names are dropped from
// the list, and without a list function no series is enabled.
void ApplyAIFlags(Service& s, std::vector<SeriesInfo>& list) {
  std::vector<std::string> ai;
  if (s.aiSupportedSeries)
    for (const std::string& n : s.aiSupportedSeries())
      if (std::string t = core::ToLowerASCII(core::TrimSpace(n)); !t.empty()) ai.push_back(std::move(t));
  for (SeriesInfo& info : list) {
    const std::string name = core::ToLowerASCII(core::TrimSpace(info.name));
    info.aiEnabled = std::find(ai.begin(), ai.end(), name) != ai.end();
  }
}

}  // namespace

// Trimming the address first keeps the join at a single slash.
std::string DefaultUpdateBaseURL() { return TrimURL(QUILLMERE_UPDATE_SERVER_URL) + "/update/tarvox"; }

std::unique_ptr<Service> NewService(std::optional<httpclient::Client> client, std::string_view updateBaseURL,
                                    SeriesListFunc aiSupportedSeries, LogFunc log, ClockFunc now) {
  auto s = std::make_unique<Service>();
  if (client) {
    s->http = *client;
  } else {
    httpclient::Options o;
    o.timeout = std::chrono::seconds(60);
    s->http = httpclient::Client(o);
  }
  // The default is chosen after trimming, so an address of blanks or slashes alone also counts as
  // empty.
  s->updateBaseURL = TrimURL(updateBaseURL);
  if (s->updateBaseURL.empty()) s->updateBaseURL = DefaultUpdateBaseURL();
  s->log = log ? std::move(log) : LogFunc([](std::string_view) {});
  s->now = now ? std::move(now) : ClockFunc([] { return core::Clock::now(); });
  s->aiSupportedSeries =
      aiSupportedSeries ? std::move(aiSupportedSeries) : SeriesListFunc([] { return std::vector<std::string>{"R90x"}; });
  // LaunchSeries and OpenInstallFolder both start their program through this member, so replacing
  // it catches what either would run.
  s->start = [](const process::Command& cmd) -> core::Status {
    auto child = process::Start(cmd);  // not waited for; the handle is released with the value
    if (!child) return core::Fail(child.error());
    return {};
  };
  return s;
}

// Size is checked twice. An announced length above the limit is refused before the body is read; a
// body with no such length is caught by reading up to 4194305 bytes, one more than the 4194304
// allowed.
core::Result<std::string> Service::FetchText(const std::string& url) {
  auto resp = http.Get(core::Context::Background(), url);
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299) return core::Fail(core::Errorf("请求失败：{}", resp->Status()));
  const auto tooLarge = [&] { return core::Fail(core::Errorf("响应内容过大（超过 {} 字节）：{}", kSmallTextLimit, url)); };
  if (resp->ContentLength() > static_cast<int64_t>(kSmallTextLimit)) return tooLarge();
  // One byte past the limit tells a text that is too large from one that just fits.
  auto text = resp->ReadAll(kSmallTextLimit + 1);
  if (!text) return core::Fail(text.error());
  if (text->size() > kSmallTextLimit) return tooLarge();
  return text;
}

namespace {

// A failed request and a text without a usable series come back as the same kind of failure, so
// callers fall back in both cases.
core::Result<Catalog> ReadSeriesJSON(Service& s) {
  auto text = s.FetchText(s.updateBaseURL + "/series.json");
  if (!text) return core::Fail(text.error());
  return CatalogFromSeriesJSON(*text);
}

}  // namespace

// When both ways fail the caller gets the index page's error; the reason series.json failed is
// only in the log.
core::Result<Catalog> Service::ReadCatalog() {
  auto fromFile = ReadSeriesJSON(*this);
  if (fromFile) return fromFile;
  log(fmt::format("读取 series.json 失败，回退到目录页解析：{}", fromFile.error().Text()));

  auto page = FetchText(updateBaseURL + "/");
  if (!page) return core::Fail(page.error());
  return CatalogFromIndexPage(*page);
}

// Does not try the index page. The empty catalog it returns on failure has no mirror, which makes
// ReadUpdateIndex ask the update server alone.
Catalog Service::ReadSeriesFile() {
  auto c = ReadSeriesJSON(*this);
  if (!c) {
    log(fmt::format("读取镜像地址失败，使用官方更新源：{}", c.error().Text()));
    return {};
  }
  return std::move(*c);
}

// A source counts as failed when the fetch or the decoding fails. The update server is added last
// in any case, so the error returned is the one from there, even when the mirror failed
// differently. The source handed back already includes the series folder.
core::Result<IndexRead> Service::ReadUpdateIndex(std::string_view series, const std::string& mirror) {
  std::vector<std::string> sources;
  if (!mirror.empty()) sources.push_back(mirror + "/" + std::string(series));
  sources.push_back(updateBaseURL + "/" + std::string(series));
  core::Error last;
  for (const std::string& source : sources) {
    auto text = FetchText(source + "/UpdateIndex.txt");
    if (!text) {
      last = text.error();
      continue;
    }
    auto idx = DecodeUpdateIndex(*text);
    if (!idx) {
      last = idx.error();
      continue;
    }
    return IndexRead{std::move(*idx), source};
  }
  return core::Fail(std::move(last));
}

LauncherState Service::GetLauncherState() { return LauncherStateFrom(ReadCatalog()); }

// With a catalog, only its series are listed, so an installed series it does not name is left out.
// In both branches a cut-off swap is recovered before backups are removed; the other way round,
// the only copy of the tool could be deleted as a stale backup.
LauncherState Service::LauncherStateFrom(const core::Result<Catalog>& catalog) {
  LauncherState st;
  st.installRoot = InstallRoot();
  if (!catalog) {
    // A swap cut off between its renames left a series' tool under a backup name: it is put back
    // before the folders are looked at.
    if (auto entries = core::ReadDir(st.installRoot))
      for (const core::DirEntry& e : *entries)
        if (e.isDir && !e.isLink && IsSafeSeriesName(e.name)) (void)RecoverInterruptedSwap(ExePath(e.name));
    st.catalog = InstalledSeriesFallback();
    for (const SeriesInfo& info : *st.catalog) RemoveStaleBackups(info.exePath);
    st.error = catalog.error().Text();
  } else {
    std::vector<SeriesInfo> list;
    for (const std::string& name : catalog->series) {
      SeriesInfo info;
      info.name = name;
      // A series whose index cannot be read stays in the list with its default latestVersion.
      if (auto idx = ReadUpdateIndex(name, catalog->mirror)) info.latestVersion = idx->index.NewVersion;
      const std::string exe = ExePath(name);
      (void)RecoverInterruptedSwap(exe);  // the tool a cut-off swap left under a backup name
      if (osutil::FileExists(exe)) {
        RemoveStaleBackups(exe);
        info.installed = true;
        info.installPath = SeriesDir(name);
        info.exePath = exe;
        if (auto v = InstalledExecutableVersion(name)) info.installedVersion = v->compact;
        info.needsUpdate = NeedsUpdate(info.installedVersion, info.latestVersion);
      }
      list.push_back(std::move(info));
    }
    st.catalog = std::move(list);
  }
  // Both branches have set the catalog by now, which this dereference depends on.
  ApplyAIFlags(*this, *st.catalog);
  return st;
}

// A refusal before the removal returns the root and the error without a catalog. A removal that
// was tried returns full rows, built after it from the catalog already read.
LauncherState Service::DeleteSeries(std::string_view series) {
  const std::string root = InstallRoot();
  const auto refused = [&root](std::string error) { return LauncherState{root, std::nullopt, std::move(error)}; };
  if (!IsSafeSeriesName(core::TrimSpace(series))) return refused("系列名称非法。");
  // A name that differs from a catalog entry only in letter case is that series: the folder
  // removed is the one the catalog's row shows.
  const core::Result<Catalog> catalog = ReadCatalog();
  // Without a catalog there is no spelling to follow, so the trimmed name is used as given.
  const std::string name =
      catalog ? CatalogSpelling(catalog->series, core::TrimSpace(series)) : core::TrimSpace(series);
  auto absRoot = osutil::AbsPath(root);
  if (!absRoot) return refused(absRoot.error().Text());
  // The folder the install wrote, in the form it wrote it: a name the full-path rules would
  // rewrite (trailing dots, device names) would delete another folder than the one it names.
  const std::string folder = winpath::Join(*absRoot, name);
  auto target = osutil::AbsPath(folder);
  if (!target) return refused(target.error().Text());
  // The added backslash keeps the target strictly below the root: with root C:\T, neither C:\T
  // itself nor C:\Tools\x passes.
  if (!core::HasPrefix(core::ToLowerASCII(*target), core::ToLowerASCII(*absRoot) + "\\") || *target != folder)
    return refused("删除路径非法。");
  const core::Status removed = ownedtree::RemoveAll(folder);
  LauncherState st = LauncherStateFrom(catalog);
  // A failed removal takes precedence over an error from the catalog read.
  if (!removed) st.error = removed.error().Text();
  return st;
}

// Returns an empty string on success. The name is not trimmed here, and the tool starts in its own
// folder without arguments.
std::string Service::LaunchSeries(std::string_view series) {
  // The name may come from a scraped index page; it must name one folder below the root.
  if (!IsSafeSeriesName(series)) return "系列名称非法。";
  const std::string exe = ExePath(series);
  if (!osutil::FileExists(exe)) return fmt::format("启动文件不存在：{}", exe);
  process::Command cmd;
  cmd.program = exe;
  cmd.dir = winpath::Dir(exe);
  if (auto st = start(cmd); !st) return fmt::format("启动失败：{}", st.error().Text());
  return "";
}

// Trims the name, then hands the folder to Explorer as one argument. An empty string means
// Explorer was started.
std::string Service::OpenInstallFolder(std::string_view series) {
  const std::string name = core::TrimSpace(series);
  if (!IsSafeSeriesName(name)) return "系列名称非法。";
  const std::string dir = SeriesDir(name);
  if (!osutil::DirExists(dir)) return fmt::format("安装目录不存在：{}", dir);
  process::Command cmd;
  cmd.program = osutil::WindowsExplorerExecutable();
  cmd.args = {dir};
  if (auto st = start(cmd); !st) return fmt::format("打开目录失败：{}", st.error().Text());
  return "";
}

}  // namespace tarvox
