/*
 * Loads a file's version resource into one buffer, then answers from that buffer. The load has to
 * succeed first, since the string lookups and the numeric fallback both depend on it. Translations
 * are tried in table order, and the fixed numbers are used only when none of them yields text.
 */
#include "internal/platform/peversion/peversion.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"

namespace peversion {
namespace {

// The version calls do not always set a code when they fail; such a failure reads as an invalid
// argument rather than as "success".
core::Error LastError(DWORD gle) { return gle != 0 ? core::Win32Error(gle) : core::InvalidArgumentError(); }

// Pointers that VerQueryValueW returns point into `data`, so they hold only while it lives
// unchanged; `fixed` is a copy and does not depend on it.
struct VersionInfo {
  std::vector<BYTE> data;
  VS_FIXEDFILEINFO fixed{};
};

// Loads the version resource and its fixed part.
core::Result<VersionInfo> versionInfo(const std::string& path) {
  const std::wstring wpath = core::FilePathW(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) {
    const DWORD gle = ::GetLastError();
    return core::Fail(LastError(gle));
  }
  VersionInfo info;
  info.data.resize(size);
  if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, info.data.data())) {
    const DWORD gle = ::GetLastError();
    return core::Fail(LastError(gle));
  }
  void* fixed = nullptr;
  UINT fixedLen = 0;
  if (!::VerQueryValueW(info.data.data(), L"\\", &fixed, &fixedLen)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(LastError(gle));
  }
  if (fixed == nullptr || fixedLen == 0) return core::Fail(core::NewError("fixed version info is empty"));
  // The copy is capped at both sizes, so a shorter block leaves the remaining fields zero.
  std::memcpy(&info.fixed, fixed, std::min<size_t>(fixedLen, sizeof info.fixed));
  return info;
}

// The named string of one translation, up to its first NUL and trimmed; "" when it is missing.
std::string stringVersionValue(const VersionInfo& info, uint16_t language, uint16_t codePage, const char* name) {
  // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\ProductVersion; the zero
  // padding matters because the block name is eight hex digits.
  const std::wstring block = core::Widen(fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", language, codePage, name));
  void* value = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(info.data.data(), block.c_str(), &value, &len) || value == nullptr || len == 0) return "";
  // For string values the length counts characters, not bytes.
  const std::wstring_view text(static_cast<const wchar_t*>(value), len);
  return core::TrimSpace(core::Narrow(text.substr(0, text.find(L'\0'))));
}

}  // namespace

core::Result<std::string> ProductVersion(const std::string& executablePath) {
  auto info = versionInfo(executablePath);
  if (!info) return core::Fail(info.error());

  void* table = nullptr;
  UINT tableLen = 0;
  if (::VerQueryValueW(info->data.data(), L"\\VarFileInfo\\Translation", &table, &tableLen) && table != nullptr &&
      tableLen > 3) {
    const auto* pairs = static_cast<const uint16_t*>(table);
    // The length here is in bytes and each translation takes two 16-bit words: 8 bytes give i = 0
    // and 2, while 6 bytes give only i = 0, dropping the incomplete pair.
    for (UINT i = 0; i + 1 < tableLen / 2; i += 2) {
      std::string v = stringVersionValue(*info, pairs[i], pairs[i + 1], "ProductVersion");
      if (!v.empty()) return v;
    }
  }
  const VS_FIXEDFILEINFO& f = info->fixed;
  return fmt::format("{}.{}.{}.{}", HIWORD(f.dwProductVersionMS), LOWORD(f.dwProductVersionMS),
                     HIWORD(f.dwProductVersionLS), LOWORD(f.dwProductVersionLS));
}

}  // namespace peversion
