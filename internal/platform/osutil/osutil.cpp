/*
 * Answers questions about paths, folders and commands by asking Windows afresh on each call, so
 * results follow the current environment, working folder and disk. Most failures become false, an
 * empty string or a plain fallback, while AbsPath and FinalPath return an error built from the
 * Windows code and the path. One attribute query underlies both existence checks, and the walk up
 * to a parent, the PATH search and the explorer lookup build on those.
 */
#include "internal/platform/osutil/osutil.h"

#include <windows.h>
#include <userenv.h>

#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace osutil {
namespace {

// Sets attrs only on success. A query that fails for another reason, such as denied access, looks
// the same as a missing path, so FileExists and DirExists are then both false.
bool Attributes(std::string_view path, DWORD& attrs) {
  if (path.empty()) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(core::FilePathW(path).c_str(), GetFileExInfoStandard, &data)) return false;
  attrs = data.dwFileAttributes;
  return true;
}

std::string SystemProfileDir() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  core::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetUserProfileDirectoryW(token.get(), nullptr, &size);  // asks for the size; fails by design
  // The size stays 0 when the query failed for a reason other than the missing buffer.
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!::GetUserProfileDirectoryW(token.get(), buf.data(), &size)) return "";
  // The reported size counts the terminating null, which must not end up in the returned string.
  buf.resize(wcslen(buf.c_str()));
  return core::Narrow(buf);
}

}  // namespace

std::string UserHomeDir() {
  // A USERPROFILE of nothing but blanks counts as unset.
  const std::string profile = core::TrimSpace(core::Getenv("USERPROFILE"));
  if (!profile.empty()) return winpath::Clean(profile);
  return SystemProfileDir();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  // On success n is the length without the null. A larger value is the size needed, and buf then
  // holds no usable path.
  if (n == 0 || n > MAX_PATH) return "";
  return winpath::Clean(core::Narrow(std::wstring_view(buf, n)));
}

bool FileExists(std::string_view path) {
  DWORD attrs = 0;
  return Attributes(path, attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirExists(std::string_view path) {
  DWORD attrs = 0;
  return Attributes(path, attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string ExistingDirectoryOrParent(std::string_view first, std::string_view second) {
  for (std::string_view candidate : {first, second}) {
    const std::string trimmed = core::TrimSpace(candidate);
    if (trimmed.empty()) continue;
    if (DirExists(trimmed)) return trimmed;
    std::string current = trimmed;
    for (;;) {
      const std::string parent = winpath::Dir(current);
      // Dir returning its own argument marks the top, such as a drive root or ".", and ends the
      // walk. The first candidate is walked to its top before the second is looked at, so a
      // relative first candidate can settle on ".".
      if (parent == current) break;
      if (DirExists(parent)) return parent;
      current = parent;
    }
  }
  return "";
}

bool SafePathName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The colon is refused along with the separators because "C:x" names a place on drive C, not an
  // entry below the root.
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return winpath::Base(name) == name;
}

std::string WorkingDirOrDot() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return ".";
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  // The first call counts the null and the second does not, so got >= n means the working folder
  // changed to a longer one in between.
  if (got == 0 || got >= n) return ".";
  buf.resize(got);
  return core::Narrow(buf);
}

bool CommandExists(std::string_view name) { return !LookPath(name).empty(); }

std::string LookPath(std::string_view name) {
  const std::string cmd = core::TrimSpace(name);
  if (cmd.empty()) return "";
  std::vector<std::string> exts;
  std::string pathext = core::Getenv("PATHEXT");
  if (core::IsBlank(pathext)) pathext = ".com;.exe;.bat;.cmd";
  for (const std::string& e : core::Split(pathext, ";")) {
    std::string ext = core::ToLowerASCII(core::TrimSpace(e));
    if (ext.empty()) continue;
    // An entry written "EXE" becomes ".exe".
    if (ext[0] != '.') ext = "." + ext;
    exts.push_back(ext);
  }
  // A name that already carries one of the extensions is also tried as it is.
  const std::string ownExt = core::ToLowerASCII(winpath::Ext(cmd));
  bool hasKnownExt = false;
  for (const auto& e : exts) hasKnownExt = hasKnownExt || e == ownExt;
  const auto found = [&](const std::string& base) -> std::string {
    // The name as given goes first, so "tool.cmd" is tried before "tool.cmd.com". Without a known
    // extension the bare name is not accepted: "tool.txt" is tried only as "tool.txt.com" and so
    // on, in PATHEXT order.
    if (hasKnownExt && FileExists(base)) return base;
    for (const auto& e : exts)
      if (FileExists(base + e)) return base + e;
    return "";
  };
  if (cmd.find_first_of("\\/:") != std::string::npos) return found(cmd);
  for (std::string dir : core::Split(core::Getenv("PATH"), ";")) {
    dir = core::TrimSpace(dir);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Skipping an empty entry, as in "a;;b", keeps the search from falling back to the working
    // folder.
    if (dir.empty()) continue;
    if (std::string f = found(winpath::Join(dir, cmd)); !f.empty()) return f;
  }
  return "";
}

std::string SystemExecutable(std::string_view name) {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // The fallback still yields a full path, so the caller never gets a bare name to search for.
  // Whether the file exists is not checked.
  if (n == 0 || n >= MAX_PATH) {
    std::string root = core::TrimSpace(core::Getenv("SystemRoot"));
    if (root.empty()) root = "C:\\Windows";
    return winpath::Join(root, "System32", name);
  }
  return winpath::Join(core::Narrow(std::wstring_view(buf, n)), name);
}

core::Result<std::string> AbsPath(std::string_view path) {
  const std::wstring wpath = core::Widen(path.empty() ? std::string_view(".") : path);
  DWORD cap = MAX_PATH;
  for (;;) {
    std::wstring buf(cap, L'\0');
    const DWORD n = ::GetFullPathNameW(wpath.c_str(), cap, buf.data(), nullptr);
    if (n == 0) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "abs {}: {}", path));
    }
    // Success gives a length without the null, failure the size with it. For a 300-character
    // result the first call returns 301, cap becomes 302, and the second returns 300, which fits.
    if (n < cap) return winpath::Clean(core::Narrow(std::wstring_view(buf.data(), n)));
    cap = n + 1;
  }
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Links are followed during the
// open, so the handle already refers to the final target.
core::Result<std::string> FinalPath(std::string_view path) {
  // No access rights are asked for: only the name is read, so this works on folders the caller
  // may not list.
  core::UniqueFile h(::CreateFileW(core::FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    // Read the code at once, before another call can overwrite it.
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "resolve {}: {}", path));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  std::string out = core::Narrow(buf);
  // The longer prefix must be tested first, as the shorter one matches it too. Dropping 7
  // characters keeps one backslash, so "\\?\UNC\srv\share" becomes "\srv\share" and, with one put
  // in front, "\\srv\share".
  if (core::HasPrefix(out, "\\\\?\\UNC\\")) out = "\\" + out.substr(7);
  else if (core::HasPrefix(out, "\\\\?\\")) out = out.substr(4);
  return winpath::Clean(out);
}

std::string WindowsExplorerExecutable() {
  for (const char* var : {"WINDIR", "SystemRoot"}) {
    const std::string dir = core::TrimSpace(core::Getenv(var));
    if (dir.empty()) continue;
    const std::string exe = winpath::Join(dir, "explorer.exe");
    // A folder without the file does not end the search; the next variable still gets its turn.
    if (FileExists(exe)) return exe;
  }
  return "explorer.exe";
}

}  // namespace osutil
