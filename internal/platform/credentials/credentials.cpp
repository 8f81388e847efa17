/*
 * Stores, reads and deletes secrets as generic entries of the Windows credential manager. Store,
 * Read and Delete first pass their names through WideName and stop there on a NUL; a failed system
 * call comes back as an error wrapping the Win32 code. Read also judges the blob by its byte
 * pattern, to return it as it stands or convert it from UTF-16LE.
 */
#include "internal/platform/credentials/credentials.h"

#include <windows.h>
#include <wincred.h>

#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"

namespace credentials {
namespace {

void FreeCredential(PCREDENTIALW c) { ::CredFree(c); }
using UniqueCred = core::Unique<PCREDENTIALW, &FreeCredential>;

// A name for the system call; a NUL inside would silently cut it short, so it is refused.
core::Result<std::wstring> WideName(const std::string& s) {
  if (s.find('\0') != std::string::npos) return core::Fail(core::InvalidArgumentError());
  return core::Widen(s);
}

std::string DecodeUTF16LE(std::string_view blob) {
  // An odd last byte would be dropped; Read only comes here after the blob rule has required an
  // even size. The low byte comes first, so 74 00 becomes 0x0074, "t".
  std::wstring units(blob.size() / 2, L'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<wchar_t>(static_cast<uint8_t>(blob[2 * i]) | (static_cast<uint8_t>(blob[2 * i + 1]) << 8));
  return core::Narrow(units);  // unpaired surrogates become U+FFFD
}

}  // namespace

bool LooksLikeLegacyUTF16Blob(std::string_view blob) {
  if (blob.size() < 2 || blob.size() % 2 != 0) return false;
  size_t zeroHigh = 0;
  // In little-endian units the high byte sits at the odd offsets, and it is zero for ASCII text.
  for (size_t i = 1; i < blob.size(); i += 2)
    if (blob[i] == '\0') ++zeroHigh;
  return 2 * zeroHigh >= blob.size() / 2;
}

// Error texts carry the system's message only: never the secret.

core::Status Store(const std::string& target, const std::string& user, const std::string& secret) {
  auto wtarget = WideName(target);
  if (!wtarget) return core::Fail(wtarget.error());
  auto wuser = WideName(user);
  if (!wuser) return core::Fail(wuser.error());
  CREDENTIALW cred{};
  cred.Flags = 0;
  cred.Type = CRED_TYPE_GENERIC;
  // The structure only points into wtarget, wuser and secret, so all three must live until
  // CredWriteW returns.
  cred.TargetName = wtarget->data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = secret.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  cred.UserName = wuser->data();
  if (!::CredWriteW(&cred, 0)) {
    // Read at once, before building the error can make system calls that change it.
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "写入 Windows 凭据失败：{}"));
  }
  return {};
}

core::Result<std::string> Read(const std::string& target, const std::string& /*user*/) {
  auto wtarget = WideName(target);
  if (!wtarget) return core::Fail(wtarget.error());
  UniqueCred cred;
  if (!::CredReadW(wtarget->c_str(), CRED_TYPE_GENERIC, 0, cred.put())) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "读取 Windows 凭据失败：{}"));
  }
  // An entry stored with an empty secret therefore reads as an error, not as "".
  if (!cred || cred.get()->CredentialBlob == nullptr || cred.get()->CredentialBlobSize == 0)
    return core::Fail(core::NewError("Windows 凭据内容为空"));
  const std::string_view blob(reinterpret_cast<const char*>(cred.get()->CredentialBlob),
                              cred.get()->CredentialBlobSize);
  // The view points into memory that cred frees on return, so both branches hand back a string of
  // their own.
  if (LooksLikeLegacyUTF16Blob(blob)) return DecodeUTF16LE(blob);
  return std::string(blob);
}

core::Status Delete(const std::string& target, const std::string& /*user*/) {
  auto wtarget = WideName(target);
  if (!wtarget) return core::Fail(wtarget.error());
  if (!::CredDeleteW(wtarget->c_str(), CRED_TYPE_GENERIC, 0)) {
    const DWORD gle = ::GetLastError();
    if (gle == ERROR_NOT_FOUND) return {};
    return core::Fail(core::Wrapf(core::Win32Error(gle), "删除 Windows 凭据失败：{}"));
  }
  return {};
}

}  // namespace credentials
