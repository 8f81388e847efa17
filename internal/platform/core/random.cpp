/*
 * Fills strings from the Windows system generator, and RandomHex builds on RandomBytes by spelling
 * each byte as two digits and passing a failure on unchanged.
 */
#include "internal/platform/core/random.h"

#include <windows.h>

#include <bcrypt.h>

namespace core {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Fail(OsError(OsCodeKind::NtStatus, static_cast<uint32_t>(st), fmt::format("BCryptGenRandom: NTSTATUS 0x{:08X}", static_cast<uint32_t>(st))));
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *bytes) {
    // The high half comes first, so byte 0x3F gives "3f"; `c` is unsigned, which keeps both
    // indexes within 0 to 15.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace core
