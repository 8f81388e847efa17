#include "internal/tarvox/paths.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace tarvox {

std::string InstallRoot() {
  std::string base = core::Getenv("LOCALAPPDATA");
  if (base.empty()) base = core::Getenv("APPDATA");
  if (base.empty()) {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n > 0 && n <= MAX_PATH) base = core::Narrow(std::wstring(buf, n));
  }
  return winpath::Join(base, "Quillmere", "Tarvox");
}

}  // namespace tarvox
