#include "internal/platform/core/fileio.h"

#include <windows.h>

#include <atomic>

#include "internal/platform/core/scope.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace core {

Result<std::string> ReadFile(std::string_view path) {
  UniqueFile f(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "open {}: {}", path));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return Fail(Wrapf(Win32Error(gle), "read {}: {}", path));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status MakeDirs(std::string_view path) {
  const std::string clean = winpath::Clean(path);
  const DWORD attrs = ::GetFileAttributesW(Widen(clean).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Errorf("mkdir {}: not a folder", clean));
  }
  const std::string parent = winpath::Dir(clean);
  if (parent != clean && parent != "." && !parent.empty()) {
    if (auto st = MakeDirs(parent); !st) return st;
  }
  if (!::CreateDirectoryW(Widen(clean).c_str(), nullptr)) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_ALREADY_EXISTS) return {};
    return Fail(Wrapf(Win32Error(gle), "mkdir {}: {}", clean));
  }
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), counter++);
  const std::wstring wtmp = Widen(tmp);
  UniqueFile f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "create {}: {}", tmp));
  }
  ScopeExit removeTmp{[&] {
    f.reset();
    ::DeleteFileW(wtmp.c_str());  // best effort: the failure is already being reported
  }};
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(f.get(), bytes.data() + done, chunk, &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return Fail(Wrapf(Win32Error(gle), "write {}: {}", tmp));
    }
    done += n;
  }
  if (!::FlushFileBuffers(f.get())) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "flush {}: {}", tmp));
  }
  f.reset();
  if (!::MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "replace {}: {}", path));
  }
  removeTmp.Release();
  return {};
}

Result<std::vector<DirEntry>> ListDir(std::string_view path) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = Widen(winpath::Join(path, "*"));
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD gle = ::GetLastError();
    // An empty folder still lists "." and ".."; "no files" can only mean a missing folder here.
    const DWORD code = gle == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : gle;
    return Fail(Wrapf(Win32Error(code), "list {}: {}", path));
  }
  ScopeExit close{[&] { ::FindClose(h); }};
  std::vector<DirEntry> out;
  for (;;) {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      DirEntry e;
      e.name = Narrow(name);
      e.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.isReparsePoint = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      e.modified = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
      out.push_back(std::move(e));
    }
    if (!::FindNextFileW(h, &data)) {
      const DWORD gle = ::GetLastError();
      if (gle == ERROR_NO_MORE_FILES) break;
      return Fail(Wrapf(Win32Error(gle), "list {}: {}", path));
    }
  }
  return out;
}

namespace {

Status RemoveEntry(const std::string& path, DWORD attrs) {
  const std::wstring w = Widen(path);
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    // Best effort: a failure shows up in the removal below.
    ::SetFileAttributesW(w.c_str(), (attrs & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
  }
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto entries = ListDir(path);
    if (!entries) {
      if (IsNotFound(entries.error())) return {};
      return Fail(entries.error());
    }
    for (const DirEntry& e : *entries) {
      const std::string child = winpath::Join(path, e.name);
      const DWORD childAttrs = ::GetFileAttributesW(Widen(child).c_str());
      if (childAttrs == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
      if (auto st = RemoveEntry(child, childAttrs); !st) return st;
    }
  }
  // A directory link is removed as a folder, without touching what it points at.
  const BOOL ok = dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
  if (!ok) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND) return {};
    return Fail(Wrapf(Win32Error(gle), "remove {}: {}", path));
  }
  return {};
}

}  // namespace

Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string p(path);
  const DWORD attrs = ::GetFileAttributesW(Widen(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND) return {};
    return Fail(Wrapf(Win32Error(gle), "remove {}: {}", p));
  }
  return RemoveEntry(p, attrs);
}

}  // namespace core
