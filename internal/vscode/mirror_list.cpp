// The extension mirror's list and paths: the update server's versions.json, the package it names
// for an extension, and the check that keeps that package below the mirror folder. Pure code: no
// Windows headers.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/mirror.h"

namespace vscode {
namespace {

constexpr std::string_view kWindowsX64 = "win32-x64";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9._/-]*\.vsix$ on the lower-cased path.
bool ValidMirrorPath(std::string_view lower) {
  if (lower.empty() || !IsLowerAlnum(lower.front()) || !core::HasSuffix(lower, ".vsix")) return false;
  for (char c : lower)
    if (!IsLowerAlnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

// Whether every element of the path names, in the download cache, the file it is written as: the
// cache writes through "\\?\" paths, which keep each name as it stands, while VS Code opens the
// package the system's usual way, which opens a device for NUL or COM1 and cuts a final ".".
bool CachedAsNamed(std::string_view path) {
  for (const std::string& element : core::Split(path, "/"))
    if (winpath::IsDeviceName(element) || core::HasSuffix(element, ".")) return false;
  return true;
}

// A member of an entry as text: absent or null is "", another type fails the decoding.
core::Result<std::string> TextMember(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail(core::Errorf("json: {} is not a string", key));
  return it->get<std::string>();
}

struct MirrorEntry {
  std::string id, targetPlatform, file;
};

core::Result<std::vector<MirrorEntry>> DecodeVersionList(std::string_view body) {
  auto parsed = core::ParseJSON(body);
  if (!parsed) return core::Fail(parsed.error());
  const nlohmann::json& doc = *parsed;
  std::vector<MirrorEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return core::Fail(core::NewError("json: the version list is not an object"));
  auto list = doc.find("extensions");
  if (list == doc.end() || list->is_null()) return out;
  if (!list->is_array()) return core::Fail(core::NewError("json: extensions is not a list"));
  for (const auto& e : *list) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return core::Fail(core::NewError("json: an extensions entry is not an object"));
    MirrorEntry m;
    for (auto [key, field] : {std::pair{"id", &m.id}, {"targetPlatform", &m.targetPlatform}, {"file", &m.file}}) {
      auto v = TextMember(e, key);
      if (!v) return core::Fail(v.error());
      *field = std::move(*v);
    }
    if (auto v = TextMember(e, "version"); !v) return core::Fail(v.error());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

bool ValidExtensionID(std::string_view id) {
  if (id.empty() || !IsLowerAlnum(id.front())) return false;
  for (char c : id)
    if (!IsLowerAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

core::Result<std::string> safeVSIXMirrorRelativePath(std::string_view file) {
  std::string path = core::TrimSpace(file);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty() && path.find("..") == std::string::npos && ValidMirrorPath(core::ToLowerASCII(path)) &&
      CachedAsNamed(path))
    return path;
  return core::Fail(core::Errorf("插件镜像清单包含无效文件路径：{}", core::Quote(path)));
}

bool IsExtensionMirrorMissing(const core::Error& err) {
  return err.text.find(kExtensionMirrorMissingText) != std::string::npos;
}

core::Result<std::string> vscodeMirrorFileFromList(std::string_view body, std::string_view id) {
  auto entries = DecodeVersionList(body);
  if (!entries) return core::Fail(core::Wrapf(entries.error(), "读取 VS Code 插件镜像清单失败：{}"));

  std::string windows, universal;
  for (const auto& e : *entries) {
    if (!core::EqualFold(core::TrimSpace(e.id), core::TrimSpace(id)) || core::IsBlank(e.file)) continue;
    const std::string platform = core::TrimSpace(e.targetPlatform);
    if (core::EqualFold(platform, kWindowsX64)) {
      windows = e.file;
      break;
    }
    if (core::EqualFold(platform, "universal")) universal = e.file;  // a later one replaces it
  }
  const std::string chosen = !windows.empty() ? windows : universal;
  if (chosen.empty()) return core::Fail(core::Errorf("{} {} 的 {} 包", kExtensionMirrorMissingText, kWindowsX64, id));
  return safeVSIXMirrorRelativePath(chosen);
}

}  // namespace vscode
