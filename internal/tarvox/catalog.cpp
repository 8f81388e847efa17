// What the update server says about the chip tool: the catalog of series (series.json, or the
// folder links of its index page) and a series' update index. Pure code: no Windows headers.
#include "internal/tarvox/catalog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"

namespace tarvox {
namespace {

using Json = nlohmann::ordered_json;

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

}  // namespace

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

}  // namespace

namespace {

// Adds a series unless the catalog holds it already in some letter case: such names are one folder
// on Windows, and separate rows would install over and delete each other's tool.
void AddSeries(Catalog& c, std::string name) {
  if (std::none_of(c.series.begin(), c.series.end(), [&](const std::string& s) { return core::EqualFold(s, name); }))
    c.series.push_back(std::move(name));
}

}  // namespace

std::string CatalogSpelling(const std::vector<std::string>& series, std::string_view name) {
  for (const std::string& s : series)
    if (core::EqualFold(s, name)) return s;
  return std::string(name);
}

std::string TrimURL(std::string_view url) {
  std::string s = core::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

core::Result<Catalog> CatalogFromSeriesJSON(const std::string& text) {
  auto file = DecodeSeriesFile(text);
  if (!file) return core::Fail(file.error());
  Catalog c;
  for (const std::string& raw : file->series)
    if (std::string name = core::TrimSpace(raw); IsSafeSeriesName(name)) AddSeries(c, std::move(name));
  if (c.series.empty()) return core::Fail(core::NewError("series.json 未提供可用系列"));
  const std::string mirror = TrimURL(file->mirrorBaseUrl);
  if (core::HasPrefix(mirror, "https://") || core::HasPrefix(mirror, "http://")) c.mirror = mirror;
  return c;
}

core::Result<Catalog> CatalogFromIndexPage(std::string_view page) {
  Catalog c;
  for (std::string name : FolderLinks(page)) {
    name.pop_back();  // the one trailing "/"
    // A scraped link names a folder and a command like any series: the same rule holds.
    if (!IsSafeSeriesName(name)) continue;
    AddSeries(c, std::move(name));
  }
  if (c.series.empty()) return core::Fail(core::NewError("未从更新服务器读取到系列列表"));
  return c;
}

bool IsSafeSeriesName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // Windows opens a device for these names, with any extension after them.
  return !winpath::IsDeviceName(name);
}

bool SafeUpdateFileName(std::string_view name) {
  // "." and ".." are their own base names too, but name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return winpath::Base(name) == name;
}

core::Result<DownloadNames> UpdateDownloadNames(std::string_view key, std::string_view value) {
  DownloadNames n;
  n.remote = core::TrimSpace(key);
  std::string local = core::TrimSpace(value);
  if (size_t cut = local.find(';'); cut != std::string::npos) local = core::TrimSpace(local.substr(0, cut));
  n.local = local.empty() ? n.remote : local;
  if (!SafeUpdateFileName(n.remote) || !SafeUpdateFileName(n.local))
    return core::Fail(core::Errorf("不安全的文件路径 Key={} Value={}", core::Quote(key), core::Quote(value)));
  return n;
}

}  // namespace tarvox
