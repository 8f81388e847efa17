/*
 * Settles a download's numeric limits: non-positive options give way to the header's defaults, and
 * a probe result is held against a minimum speed.
 */
#include "internal/platform/download/download.h"

namespace download {

bool ProbeResult::FastEnough(int64_t minimum) const {
  if (minimum <= 0) minimum = kDefaultMinimumBytesPerSecond;
  // The bound is inclusive: a minimum of 0 becomes 524288, so exactly 524288.0 passes and 524287.9
  // does not.
  return Error.empty() && BytesPerSecond >= static_cast<double>(minimum);
}

DownloadOptions WithDefaults(DownloadOptions o) {
  if (o.ProbeSegmentBytes <= 0) o.ProbeSegmentBytes = kDefaultProbeSegmentBytes;
  if (o.MinimumBytesPerSecond <= 0) o.MinimumBytesPerSecond = kDefaultMinimumBytesPerSecond;
  if (o.ProbeTimeout.count() <= 0) o.ProbeTimeout = kDefaultProbeTimeout;
  if (o.SlowSourceMinDuration.count() <= 0) o.SlowSourceMinDuration = kDefaultSlowSourceMinDuration;
  if (o.SlowSourceMaxDuration.count() <= 0) o.SlowSourceMaxDuration = kDefaultSlowSourceMaxDuration;
  if (o.NoProgressTimeout.count() <= 0) o.NoProgressTimeout = kDefaultNoProgressTimeout;
  if (o.BufferBytes <= 0) o.BufferBytes = kDefaultBufferBytes;
  return o;
}

}  // namespace download
