// The segmented transfer: a size probe, one pre-sized temporary file, one contiguous range per
// range-capable mirror fetched in parallel by one worker per mirror, takeover of slow mirrors'
// rests, leftovers on the fallback URL, then the byte count, the digest and the commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/download/coordinator.h"
#include "internal/platform/download/download.h"
#include "internal/platform/download/transfer.h"
#include "internal/platform/httpclient/httpclient.h"

namespace download {

/// What the size probe learnt from one source.
struct remoteFileInfo {
  int64_t total = 0;
  bool supportsRange = false;
};

/// Asks one source for "Range: bytes=0-0". A 206 gives the total from its Content-Range; another
/// 2xx with a declared length gives that length without range support; anything else fails with
/// "读取文件信息失败：<status line>" (or the transport error).
core::Result<remoteFileInfo> rangeFileInfo(const core::Ctx& ctx, const httpclient::Client& client,
                                           const std::string& url, std::chrono::nanoseconds noProgress);

/// Asks the candidates in order; the first that answers with a total above 0 decides, and later
/// ones are not asked. nullopt when none does (the reasons are not reported: the probe path follows).
std::optional<remoteFileInfo> firstRangeFileInfo(const core::Ctx& ctx, const httpclient::Client& client,
                                                 const std::vector<Source>& candidates,
                                                 std::chrono::nanoseconds noProgress);

/// Per chunk of one byte or more: counts it (and reports progress).
using chunkFunc = std::function<void(int64_t n)>;
/// Whether the attempt has been flagged for takeover.
using yieldFunc = std::function<bool()>;

/// One attempt at [r.start, r.end] of a file of `total` bytes from `url` into `file` at the range's
/// own offsets. Every chunk is written, counted, then the takeover flag and (for mirrors, not the
/// fallback) the slow-source rule are checked. A failed attempt hands back what it has not fetched.
/// An answer that is not 206, or whose Content-Range is not exactly the range asked of a file of
/// that total, hands back the whole range; bytes past the range end are never written, and such an
/// answer fails the attempt.
attemptOutcome downloadRange(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                             const byteRange& r, int64_t total, TempFile& file, const DownloadOptions& opts, bool fallback,
                             const NowFunc& now, const chunkFunc& onChunk, const yieldFunc& shouldYield);

/// Takes ranges and fetches them from one source until none is left, or until an attempt fails,
/// hands back a rest or retires the source. `first`, when given, is the worker's first range,
/// already taken for it.
void segmentedWorker(const core::Ctx& ctx, const httpclient::Client& client, rangeCoordinator& c, const Source& source,
                     bool fallback, TempFile& file, const DownloadOptions& opts,
                     std::optional<rangeTicket> first = std::nullopt);

struct segmentedOutcome {
  /// False when the probe path is to run: no range-capable mirror, no answer to the size probe, or
  /// the deciding answer without range support.
  bool taken = false;
  /// When taken: the result, or the error with the DownloadResult as its payload.
  core::Result<DownloadResult> result;
};

/// The segmented attempt of DownloadWithFallback. `now` is the transfer's clock (null: steady).
segmentedOutcome downloadSegmentedWithFallback(const core::Ctx& ctx, const std::vector<Source>& sources,
                                               const std::string& fallbackURL, const std::string& targetPath,
                                               const DownloadOptions& opts, NowFunc now = {});

}  // namespace download
