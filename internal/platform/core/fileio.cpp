#include "internal/platform/core/fileio.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>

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

namespace {

Status RemoveEntry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD gle = ::GetLastError();
      if (gle != ERROR_FILE_NOT_FOUND) return Fail(Wrapf(Win32Error(gle), "list {}: {}", Narrow(path)));
    } else {
      std::optional<Error> first;
      do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (auto st = RemoveEntry(path + L"\\" + name, fd.dwFileAttributes); !st && !first) first = st.error();
      } while (::FindNextFileW(h, &fd));
      ::FindClose(h);
      if (first) return Fail(*first);
    }
  }
  // A directory link or junction is removed as a folder entry; its target stays as it is.
  const BOOL ok = dir ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (!ok) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND) return {};
    return Fail(Wrapf(Win32Error(gle), "remove {}: {}", Narrow(path)));
  }
  return {};
}

}  // namespace

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::vector<DirEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(Widen(winpath::Join(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has no "." entry
    return Fail(Wrapf(Win32Error(gle), "list {}: {}", path));
  }
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{Narrow(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                           (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::wstring w = Widen(winpath::Clean(path));
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND) return {};
    return Fail(Wrapf(Win32Error(gle), "remove {}: {}", path));
  }
  return RemoveEntry(w, attrs);
}

Status Rename(std::string_view from, std::string_view to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "rename {} {}: {}", from, to));
  }
  return {};
}

}  // namespace core
