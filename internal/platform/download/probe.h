// Source probing and the single-source transfer: every source is probed at once with a short
// ranged request, the whole file is fetched from the fastest one that is fast enough (or from the
// fallback URL when none is), and the fallback URL is tried once when a chosen mirror fails.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/download/download.h"

namespace download {

/// One record per given source, in the same order, after every probe has ended. Sources are
/// normalised; one with a blank URL keeps its place with the error "下载地址为空" and is not asked.
/// The others are probed in parallel, each with "Range: bytes=0-<SegmentBytes-1>" under its own
/// Timeout that covers connecting, the wait for the answer and reading.
std::vector<ProbeResult> ProbeSources(const core::Ctx& ctx, const std::vector<Source>& sources, ProbeOptions opts);

struct SourceChoice {
  std::string URL;
  bool UsedFallback = false;
};

/// The first record that is FastEnough, replaced only by a later one that is strictly faster; when
/// none is, the trimmed fallback URL (possibly blank) with UsedFallback set.
SourceChoice SelectFastestSource(const std::vector<ProbeResult>& results, int64_t minimumBytesPerSecond,
                                 const std::string& fallbackURL);

/// The probe path of the downloader, for when the segmented transfer was not taken: probe every
/// source (OnProbeResult once per record), fetch the chosen one whole, and when a chosen mirror
/// fails, the fallback URL once. On failure the error's payload is the DownloadResult
/// (core::FindPayload<DownloadResult>), which holds the probe records.
core::Result<DownloadResult> DownloadWithProbes(const core::Ctx& ctx, const std::vector<Source>& sources,
                                                const std::string& fallbackURL, const std::string& targetPath,
                                                const DownloadOptions& opts);

/// One probe and the size of the whole file that its answer revealed: the total of a 206's
/// Content-Range, or the declared length of another 2xx; -1 when it revealed none.
struct probedSource {
  ProbeResult record;
  int64_t fileSize = -1;
};

/// One probe (used by ProbeSources); `opts` has its defaults applied.
probedSource probeSource(const core::Ctx& ctx, const Source& source, const ProbeOptions& opts);

/// ProbeSources with each record's revealed file size.
std::vector<probedSource> probeSources(const core::Ctx& ctx, const std::vector<Source>& sources, ProbeOptions opts);

/// The index of the record SelectFastestSource picks; -1 when none is fast enough.
int fastestSourceIndex(const std::vector<ProbeResult>& results, int64_t minimumBytesPerSecond);

}  // namespace download
