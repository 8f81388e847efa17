/*
 * Finds the full path of the running executable, doubling the buffer until the path fits and
 * returning it as UTF-8.
 */
#include <windows.h>

#include <string>

#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/settings/service.h"

namespace settings {

core::Result<std::string> OwnExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "GetModuleFileNameW: {}"));
    }
    // A truncated call returns the buffer size itself, so 260 out of 260 asks again with 520.
    if (n < buf.size()) return core::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: ask again with more room
  }
}

}  // namespace settings
