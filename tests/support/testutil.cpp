#include "tests/support/testutil.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace testutil {

std::string ProgramDir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return winpath::Dir(core::Narrow(std::wstring(buf, n)));
}

std::string HelperProgram(const std::string& name) { return winpath::Join(ProgramDir(), name + ".exe"); }

std::string MakeTempSubdir(const std::string& name) {
  const std::string dir = winpath::Join(TestTempDir(), name);
  RemoveTree(dir);
  (void)core::MakeDirs(dir);
  return dir;
}

void WriteTextFile(const std::string& path, const std::string& bytes) {
  (void)core::MakeDirs(winpath::Dir(path));
  (void)core::WriteFileAtomic(path, bytes);
}

std::string ReadTextFile(const std::string& path) {
  auto r = core::ReadFile(path);
  return r ? *r : std::string();
}

void RemoveTree(const std::string& path) { (void)core::RemoveAll(path); }

std::string SmallVolumeRoot() { return core::Getenv("QUILLMERE_TEST_SMALL_VOLUME"); }

void FillVolume(const std::string& path) {
  HANDLE f = ::CreateFileW(core::FilePathW(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  // Large writes first, then small ones for the last free bytes.
  for (DWORD size = 1u << 20; size >= 512; size /= 2) {
    const std::string block(size, 'f');
    DWORD n = 0;
    while (::WriteFile(f, block.data(), size, &n, nullptr) && n == size) {
    }
  }
  ::FlushFileBuffers(f);
  ::CloseHandle(f);
}

void EnvScope::Set(const std::string& name, const std::string& value) {
  saved_.emplace_back(name, core::Getenv(name));
  core::Setenv(name, value);
}

EnvScope::~EnvScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) core::Setenv(it->first, it->second);
}

bool MakeFolderLink(const std::string& link, const std::string& target) {
  const std::wstring wlink = core::Widen(link);
  const auto isLink = [&] {
    const DWORD a = ::GetFileAttributesW(wlink.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (::CreateSymbolicLinkW(wlink.c_str(), core::Widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isLink())
    return true;
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  const auto host = [&](const std::string& path) {
    char* name = unixName(core::Widen(path).c_str());
    std::string out = name ? name : "";
    if (name) ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
  };
  const std::string from = host(target), to = host(winpath::Dir(link));
  if (from.empty() || to.empty()) return false;
  // Wine starts a program of the host named by its Z: path.
  std::wstring cmd = L"Z:\\bin\\ln -s \"" + core::Widen(from) + L"\" \"" + core::Widen(to + "/" + winpath::Base(link)) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hProcess);
  // The handle of a host program may signal before it has done its work.
  for (int i = 0; i < 500 && !isLink(); ++i) ::Sleep(10);
  return isLink();
}

std::string SourceDir() {
  std::string source = std::string("Z:") + QUILLMERE_SOURCE_DIR;
  for (char& c : source)
    if (c == '/') c = '\\';
  return source;
}

}  // namespace testutil
