#include "internal/platform/core/env.h"

#include <windows.h>

#include "internal/platform/core/utf.h"

namespace core {

std::string Getenv(std::string_view name) {
  const std::wstring wname = Widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    // Returns the length without the NUL when it fits, the size needed with the NUL when not.
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n);
  }
}

void Setenv(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(Widen(name).c_str(), value.empty() ? nullptr : Widen(value).c_str());
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != 0;) {
    const std::wstring entry(p);
    p += entry.size() + 1;
    // Entries such as "=C:=C:\x" are the shell's per-drive folders, not variables.
    if (!entry.empty() && entry[0] != L'=') out.push_back(Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace core
