// A GUI-subsystem program, as the application is, for update tests: a copy of it stands in for a
// new version. Started (without arguments) it writes started.txt beside itself, holding its
// working folder, and ends.
#include <windows.h>

#include <string>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t self[MAX_PATH * 4], cwd[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const DWORD m = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  if (n == 0 || m == 0) return 101;
  const std::string path = core::Narrow(std::wstring_view(self, n));
  const std::string marker = path.substr(0, path.find_last_of('\\') + 1) + "started.txt";
  return core::WriteFileAtomic(marker, core::Narrow(std::wstring_view(cwd, m))) ? 0 : 101;
}
