// The records of the multi-source downloader, shared by its two ways of fetching a file: the
// segmented transfer over range-capable mirrors and the probe path (probe every source, fetch the
// whole file from the fastest, fall back once), and the entry point that joins the two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/download/manifest.h"
#include "internal/platform/httpclient/httpclient.h"

namespace download {

inline constexpr int64_t kDefaultProbeSegmentBytes = 5 * 1024 * 1024;
inline constexpr int64_t kDefaultMinimumBytesPerSecond = 512 * 1024;
inline constexpr std::chrono::nanoseconds kDefaultProbeTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::nanoseconds kDefaultSlowSourceMinDuration = std::chrono::seconds(15);
inline constexpr std::chrono::nanoseconds kDefaultSlowSourceMaxDuration = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultNoProgressTimeout = std::chrono::seconds(20);
inline constexpr int kDefaultBufferBytes = 128 * 1024;

/// After every chunk written.
struct Progress {
  std::string URL;  // the source whose chunk was just written
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;  // -1 when unknown (only the probe path can report that)
  double SpeedBytesPerSecond = 0;
};

/// One probed source, or one finished range attempt of a segmented transfer.
struct ProbeResult {
  download::Source Source;
  int StatusCode = 0;  // 0 when no answer came
  int64_t BytesRead = 0;
  std::chrono::nanoseconds Duration{0};
  double BytesPerSecond = 0;  // set only when the probe ended without error
  bool SupportsRange = false;
  int64_t ContentLength = 0;  // a probe sets -1 when undeclared or when no answer came
  std::string Error;          // empty when none
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  bool RangeCompleted = false;
  bool Retired = false;
  bool TakenOver = false;
  bool Fallback = false;

  /// No error and at least `minimum` bytes per second (524288 when the minimum is 0 or less).
  bool FastEnough(int64_t minimum) const;
};

/// What a download returns beside its error.
struct DownloadResult {
  std::string SourceURL;
  bool UsedFallback = false;
  std::vector<ProbeResult> SourceResults;
  int64_t BytesWritten = 0;
};

/// 0 or negative in a numeric or duration field means its default.
struct DownloadOptions {
  /// The default-constructed client is the platform's default: no overall limit.
  httpclient::Client Client;
  int64_t ProbeSegmentBytes = 0;
  int64_t MinimumBytesPerSecond = 0;
  std::chrono::nanoseconds ProbeTimeout{0};
  std::chrono::nanoseconds SlowSourceMinDuration{0};
  std::chrono::nanoseconds SlowSourceMaxDuration{0};
  /// Longest silence on one read; also bounds the wait for the response headers.
  std::chrono::nanoseconds NoProgressTimeout{0};
  int BufferBytes = 0;
  /// Hexadecimal digest, either case; blank (after trimming) means no check.
  std::string ExpectedSHA256;
  /// Probe path only; called once per probe record, in list order, on the caller's thread.
  std::function<void(const ProbeResult&)> OnProbeResult;
  /// After every chunk written. The segmented transfer calls it from several threads at once.
  std::function<void(const Progress&)> OnProgress;
};

/// 0 or negative means the default.
struct ProbeOptions {
  httpclient::Client Client;
  int64_t SegmentBytes = 0;
  int64_t MinimumBytesPerSecond = 0;  // carried along; the probes themselves do not use it
  std::chrono::nanoseconds Timeout{0};
};

/// The options with every non-positive field replaced by its default.
DownloadOptions WithDefaults(DownloadOptions o);

/// Fetches one file into `targetPath` (its folder is made when missing) from the mirrors and the
/// fallback URL, checks the digest when one is given, and moves it over the target in one step.
/// When the first source that answers a size probe serves ranges, the segmented transfer runs and
/// its outcome stands; otherwise the probe path runs (probe all, fetch the fastest whole, fall back
/// once). On failure no temporary file is left, the target is untouched, and the error's payload
/// is the DownloadResult so far (core::FindPayload<DownloadResult>).
core::Result<DownloadResult> DownloadWithFallback(const core::Ctx& ctx, const std::vector<Source>& sources,
                                                  const std::string& fallbackURL, const std::string& targetPath,
                                                  const DownloadOptions& opts);

}  // namespace download
