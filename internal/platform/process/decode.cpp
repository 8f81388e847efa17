#include <windows.h>

#include "internal/platform/process/process.h"

namespace process {
namespace {

// GB18030 is code page 54936; where the system lacks it, code page 936 (GBK) covers its one- and
// two-byte characters, and the four-byte characters of the supplementary planes follow a formula
// (decode_text.cpp).
UINT Gb18030CodePage() {
  static const UINT cp = ::IsValidCodePage(54936) ? 54936 : 936;
  return cp;
}

bool DecodeWithCodePage(std::string_view bytes, std::wstring& out) {
  if (bytes.empty()) return true;
  const int n = ::MultiByteToWideChar(Gb18030CodePage(), MB_ERR_INVALID_CHARS, bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(Gb18030CodePage(), MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        w.data(), n);
  out += w;
  return true;
}

}  // namespace

std::string DecodeCommandOutput(std::string_view bytes) { return DecodeCommandOutputWith(bytes, DecodeWithCodePage); }

}  // namespace process
