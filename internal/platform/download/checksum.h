// SHA-256 of local files and the check of a downloaded file against the ".sha256" file that the
// server publishes beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/httpclient/httpclient.h"

namespace download {

/// The file's SHA-256 digest as 64 lower-case hexadecimal digits, computed in-process (sha256Hasher).
/// Opens the file for reading alongside writers (a download may still hold it).
core::Result<std::string> FileSHA256(const std::string& path);

class sha256Hasher;
/// Feeds the file's bytes from `offset` to its end into `hash`: the rest of a digest whose first
/// part was fed from memory. Opens the file as FileSHA256 does.
core::Status feedFileSHA256(const std::string& path, int64_t offset, sha256Hasher& hash);
/// As feedFileSHA256, through a handle of the file that is open for reading (positioned reads: the
/// handle's file pointer is neither used nor moved). `name` only names the file in errors.
core::Status feedOpenFileSHA256(void* file, std::string_view name, int64_t offset, sha256Hasher& hash);

/// Opens a downloaded file so that, while the result is held, nobody can write to it, rename it or
/// delete it (readers may share it), and checks through that handle that its digest is
/// `expectedSHA256` (ignoring case; "下载文件 SHA256 不匹配：<path>" when it is not). Hold the result
/// until the file has been used: what was checked is then what gets used.
core::Result<core::UniqueFile> HoldVerifiedFile(const std::string& path, const std::string& expectedSHA256);

/// What VerifyRemoteSHA256 found. `checked` false with no error: the server offers no digest
/// (unreachable, refused, missing sidecar), and the file counts as unchecked. An error is a definite
/// failure: an unreadable sidecar, a sidecar without a digest, an unreadable local file, or a
/// mismatch (the last with `checked` true).
struct RemoteDigestCheck {
  bool checked = false;
  std::optional<core::Error> error;
};

/// Checks the local file against `url` + ".sha256": the first 4096 bytes of that file must hold the
/// digest as 64 hexadecimal digits standing as a word of their own. The request carries no headers
/// of the program's own.
///
/// Callers that run or install the file must not accept an unchecked one unless it came from the
/// configured update server itself.
RemoteDigestCheck VerifyRemoteSHA256(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                                     const std::string& localPath);

}  // namespace download
