/*
 * Turns Win32 codes into Error values that carry the system's text and keep the code, which
 * IsNotFound later reads back from the error.
 */
#include "internal/platform/core/syserror.h"

#include <windows.h>

#include "internal/platform/core/utf.h"

namespace core {

std::string SysErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence the
  // cast. IGNORE_INSERTS is needed because no arguments are supplied for placeholders.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Errno " + std::to_string(code);
  // Copied first, since the system's buffer is freed next.
  std::wstring text(buf, n);
  ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  if (text.empty()) return "Errno " + std::to_string(code);
  return Narrow(text);
}

Error Win32Error(uint32_t code) { return OsError(OsCodeKind::Win32, code, SysErrorText(code)); }

Error InvalidArgumentError() { return Win32Error(ERROR_INVALID_PARAMETER); }

bool IsNotFound(const Error& e) {
  // Follows the causes too, so a wrapped error still counts.
  for (const Error* x = &e; x != nullptr; x = x->cause.get()) {
    if (x->osKind == OsCodeKind::Win32 &&
        (x->os == ERROR_FILE_NOT_FOUND || x->os == ERROR_PATH_NOT_FOUND || x->os == ERROR_NOT_FOUND))
      return true;
  }
  return false;
}

}  // namespace core
