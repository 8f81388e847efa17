// Quillmere's entry point.
#include <windows.h>

#include <string>

#include "internal/platform/core/timefmt.h"

namespace {

void WriteStderr(const std::string& text) {
  // A GUI-subsystem program has no console of its own; use the parent's when there is one.
  ::AttachConsole(ATTACH_PARENT_PROCESS);
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const int64_t now = core::UnixSeconds(core::Clock::now());
  WriteStderr(core::FormatLogStamp(now, core::LocalOffsetSeconds(now)) + " The window is not available in this build\n");
  ::ExitProcess(1);
}
