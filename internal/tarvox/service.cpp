#include "internal/tarvox/service.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/version.h"

#ifndef QUILLMERE_UPDATE_SERVER_URL
#define QUILLMERE_UPDATE_SERVER_URL "https://update.quillmere.example"
#endif

namespace tarvox {
namespace {

using Json = nlohmann::ordered_json;

std::string TrimURL(std::string_view url) {
  std::string s = core::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The strictness of a typed decoder: keys match ignoring case (the later of two wins), unknown keys
// are ignored, null leaves a field as it is, and a value of the wrong type fails.
core::Error TypeError(const Json& v, const std::string& field, const char* type) {
  std::string kind = v.type_name();
  if (v.is_number()) kind = "number";
  return core::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", kind, field, type);
}

core::Result<Json> ParseFirstValue(const std::string& text) {
  return core::ParseJSON<Json>(text, {.firstValueOnly = true});  // what follows the value is not read
}

core::Status RequireObject(const Json& j, const char* type) {
  if (j.is_object() || j.is_null()) return {};
  return core::Fail(core::Errorf("json: cannot unmarshal {} into Go value of type {}", j.type_name(), type));
}

core::Status DecodeString(const Json& v, const std::string& field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::Fail(TypeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

core::Status DecodeInt(const Json& v, const std::string& field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = v.get<int64_t>();
    return {};
  }
  return core::Fail(TypeError(v, field, "int"));
}

struct SeriesFile {
  std::vector<std::string> series;
  std::string mirrorBaseUrl;
};

core::Result<SeriesFile> DecodeSeriesFile(const std::string& text) {
  auto j = ParseFirstValue(text);
  if (!j) return core::Fail(j.error());
  if (auto st = RequireObject(*j, "tarvox.seriesFile"); !st) return core::Fail(st.error());
  SeriesFile f;
  if (j->is_null()) return f;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    if (core::EqualFold(it.key(), "series")) {
      if (v.is_null()) {
        f.series.clear();
        continue;
      }
      if (!v.is_array()) return core::Fail(TypeError(v, "seriesFile.series", "[]string"));
      f.series.clear();
      for (const Json& e : v) {
        std::string s;
        if (auto st = DecodeString(e, "seriesFile.series", s); !st) return core::Fail(st.error());
        f.series.push_back(std::move(s));
      }
    } else if (core::EqualFold(it.key(), "mirrorBaseUrl")) {
      if (auto st = DecodeString(v, "seriesFile.mirrorBaseUrl", f.mirrorBaseUrl); !st) return core::Fail(st.error());
    }
  }
  return f;
}

core::Result<UpdateIndex> DecodeUpdateIndex(const std::string& text) {
  auto j = ParseFirstValue(text);
  if (!j) return core::Fail(j.error());
  if (auto st = RequireObject(*j, "tarvox.UpdateIndex"); !st) return core::Fail(st.error());
  UpdateIndex idx;
  if (j->is_null()) return idx;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    if (core::EqualFold(it.key(), "DownUrlToSaveAddr")) {
      if (v.is_null()) {
        idx.DownUrlToSaveAddr.clear();
        continue;
      }
      if (!v.is_array()) return core::Fail(TypeError(v, "UpdateIndex.DownUrlToSaveAddr", "[]tarvox.UpdateFile"));
      idx.DownUrlToSaveAddr.clear();
      for (const Json& e : v) {
        UpdateFile f;
        if (!e.is_object() && !e.is_null())
          return core::Fail(TypeError(e, "UpdateIndex.DownUrlToSaveAddr", "tarvox.UpdateFile"));
        if (e.is_object())
          for (auto ft = e.begin(); ft != e.end(); ++ft) {
            core::Status st;
            if (core::EqualFold(ft.key(), "Key")) st = DecodeString(ft.value(), "UpdateFile.Key", f.Key);
            else if (core::EqualFold(ft.key(), "Value")) st = DecodeString(ft.value(), "UpdateFile.Value", f.Value);
            if (!st) return core::Fail(st.error());
          }
        idx.DownUrlToSaveAddr.push_back(std::move(f));
      }
    } else if (core::EqualFold(it.key(), "NewVersion")) {
      if (auto st = DecodeInt(v, "UpdateIndex.NewVersion", idx.NewVersion); !st) return core::Fail(st.error());
    }
  }
  return idx;
}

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
  s->updateBaseURL = TrimURL(updateBaseURL);
  if (s->updateBaseURL.empty()) s->updateBaseURL = DefaultUpdateBaseURL();
  s->log = log ? std::move(log) : LogFunc([](std::string_view) {});
  s->now = now ? std::move(now) : ClockFunc([] { return core::Clock::now(); });
  s->aiSupportedSeries =
      aiSupportedSeries ? std::move(aiSupportedSeries) : SeriesListFunc([] { return std::vector<std::string>{"R90x"}; });
  s->start = [](const process::Command& cmd) -> core::Status {
    auto child = process::Start(cmd);  // not waited for; the handle is released with the value
    if (!child) return core::Fail(child.error());
    return {};
  };
  return s;
}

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

// The targets of the double-quoted links of an index page that end in "/", in page order: every
// `href="([^"]+/)"` a regular expression search would find, found by a plain scan (the standard
// library's matcher recurses once per character and a long link exhausts the stack).
std::vector<std::string> FolderLinks(std::string_view page) {
  constexpr std::string_view open = "href=\"";
  std::vector<std::string> out;
  for (size_t at = page.find(open); at != std::string_view::npos;) {
    const size_t start = at + open.size();
    const size_t end = page.find('"', start);
    if (end == std::string_view::npos) break;
    if (end > start + 1 && page[end - 1] == '/') {
      out.emplace_back(page.substr(start, end - start));
      at = page.find(open, end + 1);  // the search goes on after the whole match
    } else {
      at = page.find(open, at + 1);  // no match here; one may start inside this target
    }
  }
  return out;
}

core::Result<Catalog> ReadSeriesJSON(Service& s) {
  auto text = s.FetchText(s.updateBaseURL + "/series.json");
  if (!text) return core::Fail(text.error());
  auto file = DecodeSeriesFile(*text);
  if (!file) return core::Fail(file.error());
  Catalog c;
  for (const std::string& raw : file->series)
    if (std::string name = core::TrimSpace(raw); IsSafeSeriesName(name)) c.series.push_back(std::move(name));
  if (c.series.empty()) return core::Fail(core::NewError("series.json 未提供可用系列"));
  const std::string mirror = TrimURL(file->mirrorBaseUrl);
  if (core::HasPrefix(mirror, "https://") || core::HasPrefix(mirror, "http://")) c.mirror = mirror;
  return c;
}

}  // namespace

core::Result<Catalog> Service::ReadCatalog() {
  auto fromFile = ReadSeriesJSON(*this);
  if (fromFile) return fromFile;
  log(fmt::format("读取 series.json 失败，回退到目录页解析：{}", fromFile.error().Text()));

  auto page = FetchText(updateBaseURL + "/");
  if (!page) return core::Fail(page.error());
  Catalog c;
  for (std::string name : FolderLinks(*page)) {
    name.pop_back();  // the one trailing "/"
    // A scraped link names a folder and a command like any series: the same rule holds.
    if (!IsSafeSeriesName(name)) continue;
    c.series.push_back(std::move(name));
  }
  if (c.series.empty()) return core::Fail(core::NewError("未从更新服务器读取到系列列表"));
  return c;
}

std::string Service::ReadMirror() {
  auto c = ReadSeriesJSON(*this);
  if (!c) {
    log(fmt::format("读取镜像地址失败，使用官方更新源：{}", c.error().Text()));
    return "";
  }
  return c->mirror;
}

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

LauncherState Service::GetLauncherState() {
  LauncherState st;
  st.installRoot = InstallRoot();
  auto catalog = ReadCatalog();
  if (!catalog) {
    st.catalog = InstalledSeriesFallback();
    for (const SeriesInfo& info : *st.catalog) RemoveStaleBackups(info.exePath);
    st.error = catalog.error().Text();
  } else {
    std::vector<SeriesInfo> list;
    for (const std::string& name : catalog->series) {
      SeriesInfo info;
      info.name = name;
      if (auto idx = ReadUpdateIndex(name, catalog->mirror)) info.latestVersion = idx->index.NewVersion;
      const std::string exe = ExePath(name);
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
  ApplyAIFlags(*this, *st.catalog);
  return st;
}

LauncherState Service::DeleteSeries(std::string_view series) {
  const std::string name = core::TrimSpace(series);
  const std::string root = InstallRoot();
  const auto refused = [&root](std::string error) { return LauncherState{root, std::nullopt, std::move(error)}; };
  if (!IsSafeSeriesName(name)) return refused("系列名称非法。");
  auto absRoot = osutil::AbsPath(root);
  if (!absRoot) return refused(absRoot.error().Text());
  // The folder the install wrote, in the form it wrote it: a name the full-path rules would
  // rewrite (trailing dots, device names) would delete another folder than the one it names.
  const std::string folder = winpath::Join(*absRoot, name);
  auto target = osutil::AbsPath(folder);
  if (!target) return refused(target.error().Text());
  if (!core::HasPrefix(core::ToLowerASCII(*target), core::ToLowerASCII(*absRoot) + "\\") || *target != folder)
    return refused("删除路径非法。");
  const core::Status removed = core::RemoveAll(folder);
  LauncherState st = GetLauncherState();
  if (!removed) st.error = removed.error().Text();
  return st;
}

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
