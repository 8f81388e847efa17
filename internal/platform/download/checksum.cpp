#include "internal/platform/download/checksum.h"

#include <windows.h>
#include <bcrypt.h>

#include <regex>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"

namespace download {
namespace {

void CloseAlg(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
void DestroyHash(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }
using UniqueAlg = core::Unique<BCRYPT_ALG_HANDLE, &CloseAlg>;
using UniqueHash = core::Unique<BCRYPT_HASH_HANDLE, &DestroyHash>;

core::Error NtError(NTSTATUS st, const char* call) {
  return core::OsError(core::OsCodeKind::NtStatus, static_cast<uint32_t>(st),
                       fmt::format("{} failed: NTSTATUS 0x{:08X}", call, static_cast<uint32_t>(st)));
}

// 64 hexadecimal digits with a word boundary on both sides (so a 65-digit run does not match).
const std::regex& DigestPattern() {
  static const std::regex re(R"(\b[0-9a-f]{64}\b)", std::regex::ECMAScript | std::regex::icase);
  return re;
}

// Compiled when the program starts, not on the first check.
[[maybe_unused]] const std::regex& g_digestPattern = DigestPattern();

}  // namespace

core::Result<std::string> FileSHA256(const std::string& path) {
  // Other handles may still hold the file for writing (a download being checked before it is
  // closed), so every sharing mode is allowed.
  core::UniqueFile f(::CreateFileW(core::FilePathW(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
  UniqueAlg alg;
  if (NTSTATUS st = ::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0); st != 0)
    return core::Fail(NtError(st, "BCryptOpenAlgorithmProvider(SHA256)"));
  UniqueHash hash;
  if (NTSTATUS st = ::BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0); st != 0)
    return core::Fail(NtError(st, "BCryptCreateHash"));
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "read {}: {}", path));
    }
    if (n == 0) break;
    if (NTSTATUS st = ::BCryptHashData(hash.get(), buf.data(), n, 0); st != 0)
      return core::Fail(NtError(st, "BCryptHashData"));
  }
  unsigned char digest[32];
  if (NTSTATUS st = ::BCryptFinishHash(hash.get(), digest, sizeof digest, 0); st != 0)
    return core::Fail(NtError(st, "BCryptFinishHash"));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

RemoteDigestCheck VerifyRemoteSHA256(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                                     const std::string& localPath) {
  const std::string sidecar = url + ".sha256";
  httpclient::Request req;
  req.url = sidecar;
  auto resp = client.Do(ctx, req);
  if (!resp && resp.error().Is(httpclient::ErrInvalidRequest())) return {false, resp.error()};
  // No answer, or any status outside 2xx: the server offers no digest.
  if (!resp || resp->StatusCode() < 200 || resp->StatusCode() > 299) return {};
  auto text = resp->ReadAll(4096);
  resp->Close();
  if (!text) return {false, text.error()};
  std::smatch m;
  if (!std::regex_search(*text, m, DigestPattern()))
    return {false, core::Errorf("{}.sha256 未包含有效 SHA256", url)};
  auto local = FileSHA256(localPath);
  if (!local) return {false, local.error()};
  if (!core::EqualFold(m.str(), *local)) return {true, core::Errorf("下载文件 SHA256 不匹配：{}", localPath)};
  return {true, std::nullopt};
}

}  // namespace download
