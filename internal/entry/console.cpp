#include "internal/entry/console.h"

#include <windows.h>

#include <string>

#include "internal/platform/core/utf.h"

namespace entry {
namespace {

bool Usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void WriteHandle(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  if (!Usable(h) || bytes.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows bytes in its own code page; hand it UTF-16 instead.
    const std::wstring wide = core::Widen(bytes);
    DWORD n = 0;
    // Best effort: there is nowhere left to report a failing write to standard error.
    (void)::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
    return;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) {
      return;  // the reader went away; nothing more can be said on this handle
    }
    done += n;
  }
}

}  // namespace

void AttachParentConsole() {
  const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE before[3];
  for (int i = 0; i < 3; ++i) before[i] = ::GetStdHandle(kinds[i]);
  // Fails when the parent has no console (started from Explorer, a service, a GUI program): then
  // the program writes only to handles it was given.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  for (int i = 0; i < 3; ++i) {
    if (Usable(before[i])) {
      ::SetStdHandle(kinds[i], before[i]);  // redirected by the parent: keep the redirection
      continue;
    }
    if (Usable(::GetStdHandle(kinds[i]))) continue;
    const wchar_t* name = kinds[i] == STD_INPUT_HANDLE ? L"CONIN$" : L"CONOUT$";
    HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    // Owned by the process for its whole life as one of its standard handles.
    if (Usable(h)) ::SetStdHandle(kinds[i], h);
  }
}

void WriteStandardOutput(std::string_view bytes) { WriteHandle(STD_OUTPUT_HANDLE, bytes); }
void WriteStandardError(std::string_view bytes) { WriteHandle(STD_ERROR_HANDLE, bytes); }

}  // namespace entry
