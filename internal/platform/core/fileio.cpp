#include "internal/platform/core/fileio.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/platform/core/random.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace core {
namespace {

Error PathError(DWORD gle, const char* op, std::string_view path) {
  return Wrapf(Win32Error(gle), "{} {}: {}", op, path);
}

bool Missing(DWORD gle) { return gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND; }

// The entries of a folder (without "." and ".."), each with its attributes, sorted by name.
struct RawEntry {
  std::string name;
  DWORD attrs = 0;
};

Result<std::vector<RawEntry>> ListDir(std::string_view dir) {
  std::vector<RawEntry> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(FilePathW(winpath::Join(dir, "*")).c_str(), FindExInfoBasic, &fd,
                                FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_NO_MORE_FILES) return out;  // an empty drive root has no "."
    return Fail(PathError(gle, "list", dir));
  }
  ScopeExit close{[&] { ::FindClose(h); }};
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(RawEntry{Narrow(name), fd.dwFileAttributes});
  } while (::FindNextFileW(h, &fd));
  if (const DWORD gle = ::GetLastError(); gle != ERROR_NO_MORE_FILES) return Fail(PathError(gle, "list", dir));
  std::sort(out.begin(), out.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return out;
}

std::string FinalPathOf(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string p = Narrow(buf);
  if (HasPrefix(p, "\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (HasPrefix(p, "\\\\?\\")) return p.substr(4);
  return p;
}

// The resolved path of a file or folder; "" when it cannot be opened.
std::string FinalPath(std::string_view path) {
  UniqueFile h(::CreateFileW(FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h ? FinalPathOf(h.get()) : "";
}

// The file that a whole-file write to `path` replaces. When the path is a link the user made (a
// dotfiles settings.json linked into the home), the link is followed: the file it leads to is
// replaced in its own folder, and the link stays. A link whose target is gone is refused, since
// replacing it would leave a plain file in its place. Anything else, a file in a linked folder
// included, is replaced under the path as given.
Result<std::string> ReplaceTarget(std::string_view path) {
  const std::wstring w = FilePathW(path);
  UniqueFile h(::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD gle = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(w.c_str());
    if (Missing(gle) && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return Fail(Errorf("replace {}: it is a link to a file that does not exist", path));
    return std::string(path);  // a new file, or one the move itself reports on
  }
  const std::string final = FinalPathOf(h.get());
  if (final.empty() || winpath::Equal(final, path)) return std::string(path);
  // The same name in the same folder once the folder's own links are followed: not a link itself.
  const std::string folder = FinalPath(winpath::Dir(path));
  if (!folder.empty() && winpath::Equal(winpath::Join(folder, winpath::Base(path)), final)) return std::string(path);
  return final;
}

}  // namespace

std::wstring FilePathW(std::string_view path) { return Widen(winpath::ExtendedLength(path)); }

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto raw = ListDir(path);
  if (!raw) return Fail(raw.error());
  std::vector<DirEntry> out;
  out.reserve(raw->size());
  for (const RawEntry& e : *raw)
    out.push_back(DirEntry{e.name, (e.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0, (e.attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  return out;
}

Result<std::string> ReadFile(std::string_view path) {
  UniqueFile f(::CreateFileW(FilePathW(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "open", path));
  }
  return ReadOpenFile(f.get(), path);
}

Result<std::string> ReadOpenFile(void* file, std::string_view shown) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "seek", shown));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return Fail(PathError(gle, "read", shown));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status MakeDirs(std::string_view path) {
  const std::string clean = winpath::Clean(path);
  const DWORD attrs = ::GetFileAttributesW(FilePathW(clean).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Errorf("mkdir {}: not a folder", clean));
  }
  const std::string parent = winpath::Dir(clean);
  if (parent != clean && parent != "." && !parent.empty()) {
    if (auto st = MakeDirs(parent); !st) return st;
  }
  if (!::CreateDirectoryW(FilePathW(clean).c_str(), nullptr)) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_ALREADY_EXISTS) return {};
    return Fail(PathError(gle, "mkdir", clean));
  }
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  return WriteFileVia(path, bytes, fmt::format("{}.tmp-{}-{}", path, ::GetCurrentProcessId(), counter++));
}

Status WriteFileVia(std::string_view pathIn, std::string_view bytes, std::string_view tempPath) {
  auto target = ReplaceTarget(pathIn);
  if (!target) return Fail(target.error());
  const std::string& path = *target;
  // Beside the file that is replaced, so the final move stays in one folder.
  const std::string tmp = path == pathIn ? std::string(tempPath) : winpath::Join(winpath::Dir(path), winpath::Base(tempPath));
  const std::wstring wtmp = FilePathW(tmp);
  UniqueFile f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "create", tmp));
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
      return Fail(PathError(gle, "write", tmp));
    }
    done += n;
  }
  if (!::FlushFileBuffers(f.get())) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "flush", tmp));
  }
  f.reset();
  // A file that another process (a second copy of the program, a virus scanner, an editor that
  // reads it) holds open at this moment cannot be replaced; the holder lets go within moments, so
  // the move is tried again for about 0.3 s before the failure is reported.
  const std::wstring wpath = FilePathW(path);
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD gle = ::GetLastError();
    const bool busy = gle == ERROR_ACCESS_DENIED || gle == ERROR_SHARING_VIOLATION || gle == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == 8) return Fail(PathError(gle, "replace", path));
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
  removeTmp.Release();
  return {};
}

Result<FileInfo> Stat(std::string_view path) {
  const std::string p(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(FilePathW(p).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "stat", p));
  }
  FileInfo info;
  const DWORD a = data.dwFileAttributes;
  info.isDir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isLink = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.isRegular = !info.isDir && !info.isLink && (a & FILE_ATTRIBUTE_DEVICE) == 0;
  info.modTime = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                      data.ftLastWriteTime.dwLowDateTime);
  info.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  return info;
}

std::string FinalPathOfHandle(void* handle) { return FinalPathOf(static_cast<HANDLE>(handle)); }

Status Rename(std::string_view from, std::string_view to) {
  if (!::MoveFileExW(FilePathW(from).c_str(), FilePathW(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "rename {} {}: {}", from, to));
  }
  return {};
}

Status RenameNoReplace(std::string_view from, std::string_view to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name is taken, in the same step.
  if (!::MoveFileExW(FilePathW(from).c_str(), FilePathW(to).c_str(), 0)) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "rename {} {}: {}", from, to));
  }
  return {};
}

Status RenameOpenFile(void* file, std::string_view from, std::string_view to) {
  const std::wstring name = FilePathW(to);
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  if (!::SetFileInformationByHandle(static_cast<HANDLE>(file), FileRenameInfo, info, static_cast<DWORD>(buf.size()))) {
    const DWORD gle = ::GetLastError();
    return Fail(Wrapf(Win32Error(gle), "rename {} {}: {}", from, to));
  }
  return {};
}

Result<std::string> MakeTempDir(std::string_view dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto bytes = RandomBytes(4);
    if (!bytes) return Fail(bytes.error());
    uint32_t n = 0;
    for (unsigned char b : *bytes) n = (n << 8) | b;
    const std::string path = winpath::Join(dir, std::string(prefix) + std::to_string(n));
    if (::CreateDirectoryW(FilePathW(path).c_str(), nullptr)) return path;
    const DWORD gle = ::GetLastError();
    if (gle != ERROR_ALREADY_EXISTS) return Fail(PathError(gle, "mkdir", path));
  }
  return Fail(Errorf("mkdir {}: no free name for {}*", dir, prefix));
}

Status CopyFileContents(std::string_view from, std::string_view to) {
  UniqueFile in(::CreateFileW(FilePathW(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "open", from));
  }
  UniqueFile out(::CreateFileW(FilePathW(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  if (!out) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "open", to));
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return Fail(PathError(gle, "read", from));
    }
    if (n == 0) break;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!::WriteFile(out.get(), buf.data() + done, n - done, &w, nullptr)) {
        const DWORD gle = ::GetLastError();
        return Fail(PathError(gle, "write", to));
      }
      done += w;
    }
  }
  if (!::CloseHandle(out.release())) {
    const DWORD gle = ::GetLastError();
    return Fail(PathError(gle, "close", to));
  }
  return {};
}

Status CopyDir(std::string_view from, std::string_view to, CopyExisting existing) {
  // A folder link at the target would take the copy to wherever it points, and one at the source
  // would copy a tree that is not the one asked for (perhaps one only the copier may read).
  if (auto info = Stat(from); info && info->isLink) return Fail(Errorf("copy from {}: the folder is a link", from));
  if (auto info = Stat(to); info && info->isLink) return Fail(Errorf("copy into {}: the folder is a link", to));
  if (auto st = MakeDirs(to); !st) return st;
  auto entries = ReadDir(from);
  if (!entries) return Fail(entries.error());
  static std::atomic<unsigned> counter{0};
  for (const DirEntry& e : *entries) {
    // A link in the source is neither followed nor copied: what it points to is not part of the
    // tree, and may be something only the copier (perhaps with more rights) can read.
    if (e.isLink) continue;
    const std::string src = winpath::Join(from, e.name), dst = winpath::Join(to, e.name);
    if (e.isDir) {
      if (auto st = CopyDir(src, dst, existing); !st) return st;
      continue;
    }
    const std::wstring wdst = FilePathW(dst);
    if (existing == CopyExisting::Skip) {
      const DWORD attrs = ::GetFileAttributesW(wdst.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    // The bytes go to a temporary name first and the whole file is moved into place, so an
    // interrupted or failed copy never leaves a short file under the real name (which a copy that
    // skips existing files would then keep for ever).
    const std::string tmp = fmt::format("{}.tmp-{}-{}", dst, ::GetCurrentProcessId(), counter++);
    const std::wstring wtmp = FilePathW(tmp);
    if (auto st = CopyFileContents(src, tmp); !st) {
      ::DeleteFileW(wtmp.c_str());  // best effort: the copy's failure is the one reported
      return st;
    }
    const DWORD flags = existing == CopyExisting::Skip ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!::MoveFileExW(wtmp.c_str(), wdst.c_str(), flags | MOVEFILE_WRITE_THROUGH)) {
      const DWORD gle = ::GetLastError();
      ::DeleteFileW(wtmp.c_str());
      // A file that appeared in the meantime is one that exists: it stays as it is.
      if (existing == CopyExisting::Skip && (gle == ERROR_ALREADY_EXISTS || gle == ERROR_FILE_EXISTS)) continue;
      return Fail(PathError(gle, "rename", dst));
    }
  }
  return {};
}

}  // namespace core
