/*
 * Serves files from the executable's own resources and holds two helpers for text: a content type
 * by file extension and a check of web addresses. A path is looked up in an index that is parsed
 * on first use and then shared, and the number found there names the resource whose bytes are
 * copied out. A missing path or resource gives nullopt, not an error.
 */
#include "internal/window/assets.h"

#include <windows.h>

#include <map>
#include <mutex>

#include "internal/platform/core/strutil.h"
#include "internal/window/window.h"

namespace window {
namespace {

// The resource build writes the index as RCDATA 1000: one "id<TAB>path" line per file.
constexpr int kIndexResource = 1000;

// Copies the bytes with their exact size, so binary files with zero bytes stay whole. The resource
// memory belongs to the loaded module and needs no freeing.
std::optional<std::string> LoadRcData(int id) {
  HRSRC res = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!res) return std::nullopt;
  HGLOBAL mem = ::LoadResource(nullptr, res);
  if (!mem) return std::nullopt;
  const void* data = ::LockResource(mem);
  const DWORD size = ::SizeofResource(nullptr, res);
  if (!data) return std::nullopt;
  return std::string(static_cast<const char*>(data), size);
}

const std::map<std::string, int>& Index() {
  // Built once, even when several threads ask first together. If the index resource cannot be
  // loaded, the map stays empty for the life of the process.
  static const std::map<std::string, int> index = [] {
    std::map<std::string, int> m;
    auto text = LoadRcData(kIndexResource);
    if (!text) return m;
    for (const std::string& line : core::Split(*text, "\n")) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      // "1001<TAB>www/index.html" becomes m["www/index.html"] = 1001. Trimming also drops the "\r"
      // of a CRLF line, which would otherwise be part of the key. The id must be a number, as
      // std::stoi throws otherwise.
      m[core::TrimSpace(line.substr(tab + 1))] = std::stoi(line.substr(0, tab));
    }
    return m;
  }();
  return index;
}

}  // namespace

std::optional<std::string> EmbeddedFile(const std::string& path) {
  const auto& index = Index();
  auto it = index.find(path);
  if (it == index.end()) return std::nullopt;
  return LoadRcData(it->second);
}

std::vector<std::string> EmbeddedPaths() {
  std::vector<std::string> out;
  for (const auto& [path, id] : Index()) out.push_back(path);
  return out;
}

std::optional<std::string> PageAsset(const std::string& path) {
  if (path == "webbridge/runtime.js") return EmbeddedFile("webbridge/runtime.js");
  return EmbeddedFile("www/" + path);
}

std::string MimeType(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".svg", "image/svg+xml"},              {".ico", "image/x-icon"},
      {".webp", "image/webp"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},  {".md", "text/markdown; charset=utf-8"},
  };
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos) return "application/octet-stream";
  // The last dot counts and case does not: "app.min.JS" is looked up as ".js".
  auto it = types.find(core::ToLowerASCII(path.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool IsOpenableURL(const std::string& text) {
  const std::string url = core::TrimSpace(text);
  const std::string lower = core::ToLowerASCII(url);
  size_t rest;
  if (core::HasPrefix(lower, "https://")) rest = 8;
  else if (core::HasPrefix(lower, "http://")) rest = 7;
  else return false;
  // A host must follow; no white space or control characters anywhere.
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') return false;
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would fall under the
  // 0x20 test and be refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}

}  // namespace window
