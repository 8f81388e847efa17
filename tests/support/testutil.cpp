#include "tests/support/testutil.h"

#include <windows.h>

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

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::wstring from = core::Widen(path);
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW((from + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = from + L"\\" + name;
      ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        RemoveTree(core::Narrow(child));
      else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        ::RemoveDirectoryW(child.c_str());
      else
        ::DeleteFileW(child.c_str());
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(from.c_str());
}

}  // namespace testutil
