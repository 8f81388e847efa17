/*
 * Streams file bytes into a SHA-256 hasher and compares the result with a digest that the caller
 * passes in or that a server publishes. Both ways of opening a file lead into the same positioned
 * read loop: one opens by path next to writers, the other keeps its handle and gives it to the
 * caller once the digest matches. The remote check fetches the sidecar first and hashes the local
 * file only after a digest has been found in it.
 */
#include "internal/platform/download/checksum.h"

#include <windows.h>

#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/download/sha256.h"
#include "internal/platform/download/sidecar.h"

namespace download {

core::Status feedFileSHA256(const std::string& path, int64_t offset, sha256Hasher& hash) {
  // Other handles may still hold the file for writing (a download being checked before it is
  // closed), so every sharing mode is allowed.
  core::UniqueFile f(::CreateFileW(core::FilePathW(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
  return feedOpenFileSHA256(f.get(), path, offset, hash);
}

core::Status feedOpenFileSHA256(void* file, std::string_view name, int64_t offset, sha256Hasher& hash) {
  std::vector<unsigned char> buf(1 << 20);
  uint64_t at = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  for (;;) {
    // The read position travels in two 32-bit halves, so files beyond 4 GiB work: at = 4294967296
    // gives Offset 0 and OffsetHigh 1.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!::ReadFile(static_cast<HANDLE>(file), buf.data(), static_cast<DWORD>(buf.size()), &n, &ov)) {
      const DWORD gle = ::GetLastError();
      if (gle == ERROR_HANDLE_EOF) break;  // a positioned read at or past the end
      return core::Fail(core::Wrapf(core::Win32Error(gle), "read {}: {}", name));
    }
    if (n == 0) break;
    hash.Update(buf.data(), n);
    at += n;
  }
  return {};
}

core::Result<core::UniqueFile> HoldVerifiedFile(const std::string& path, const std::string& expectedSHA256) {
  // With FILE_SHARE_READ alone the open itself fails while another handle has write access, so a
  // download must be closed before it can be held.
  core::UniqueFile f(::CreateFileW(core::FilePathW(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!f) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", path));
  }
  sha256Hasher hash;
  if (auto st = feedOpenFileSHA256(f.get(), path, 0, hash); !st) return core::Fail(st.error());
  if (!core::EqualFold(hash.HexDigest(), core::TrimSpace(expectedSHA256)))
    return core::Fail(core::Errorf("下载文件 SHA256 不匹配：{}", path));
  return f;
}

core::Result<std::string> FileSHA256(const std::string& path) {
  sha256Hasher hash;
  if (auto st = feedFileSHA256(path, 0, hash); !st) return core::Fail(st.error());
  return hash.HexDigest();
}

RemoteDigestCheck VerifyRemoteSHA256(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                                     const std::string& localPath) {
  const std::string sidecar = url + ".sha256";
  httpclient::Request req;
  req.url = sidecar;
  auto resp = client.Do(ctx, req);
  // This test has to come before the next one, which would turn an invalid request into "no digest
  // offered" without an error.
  if (!resp && resp.error().Is(httpclient::ErrInvalidRequest())) return {false, resp.error()};
  // No answer, or any status outside 2xx: the server offers no digest.
  if (!resp || resp->StatusCode() < 200 || resp->StatusCode() > 299) return {};
  auto text = resp->ReadAll(kSidecarReadLimit);
  resp->Close();
  if (!text) return {false, text.error()};
  const std::optional<std::string> digest = SidecarDigest(*text);
  if (!digest) return {false, core::Errorf("{}.sha256 未包含有效 SHA256", url)};
  auto local = FileSHA256(localPath);
  if (!local) return {false, local.error()};
  // The sidecar may spell its digest in upper case while the local one is lower case, hence the
  // comparison without case.
  if (!core::EqualFold(*digest, *local)) return {true, core::Errorf("下载文件 SHA256 不匹配：{}", localPath)};
  return {true, std::nullopt};
}

}  // namespace download
