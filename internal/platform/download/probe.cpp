#include "internal/platform/download/probe.h"

#include <algorithm>
#include <thread>

#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/download/coordinator.h"
#include "internal/platform/download/transfer.h"

namespace download {
namespace {

using Clock = std::chrono::steady_clock;

double PerSecond(int64_t bytes, std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  if (secs <= 0) secs = 0.001;
  return static_cast<double>(bytes) / secs;
}

core::Error WithResult(core::Error e, DownloadResult r) {
  e.payload = std::move(r);
  return e;
}

}  // namespace

probedSource probeSource(const core::Ctx& ctx, const Source& source, const ProbeOptions& o) {
  probedSource out;
  ProbeResult& r = out.record;
  r.Source = source;
  r.ContentLength = -1;
  // 1. The whole probe (connect, answer, reading) runs under its own limit.
  core::CancelContext pc = o.Timeout.count() > 0 ? core::WithTimeout(ctx, o.Timeout) : core::WithCancel(ctx);
  core::ScopeExit release{[&] { pc.cancel(); }};

  // 2. The ranged request.
  httpclient::Request req;
  req.url = source.URL;
  setDefaultDownloadHeaders(req);
  req.headers.push_back({"Range", fmt::format("bytes=0-{}", o.SegmentBytes - 1)});
  const auto start = Clock::now();
  auto resp = o.Client.Do(pc.ctx, req);
  if (!resp) {
    if (!resp.error().Is(httpclient::ErrInvalidRequest())) r.Duration = Clock::now() - start;
    r.Error = resp.error().text;
    return out;
  }

  // 3-4. The answer's head.
  r.StatusCode = resp->StatusCode();
  r.SupportsRange = r.StatusCode == 206;
  if (resp->ContentLength() >= 0) r.ContentLength = resp->ContentLength();
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    r.Duration = Clock::now() - start;
    r.Error = "HTTP " + resp->Status();
    return out;
  }
  // The size of the whole file, so that the transfer can tell a body cut short where its own answer
  // declares no length (chunked).
  if (r.SupportsRange) {
    if (auto total = parseContentRangeTotal(resp->HeaderValue("Content-Range"))) out.fileSize = *total;
  } else {
    out.fileSize = resp->ContentLength();
  }

  // 5. Read and drop up to SegmentBytes (a 200 to the ranged request is read the same way).
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(o.SegmentBytes, 128 * 1024)));
  int64_t read = 0;
  std::optional<core::Error> err;
  while (read < o.SegmentBytes) {
    auto n = resp->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()),
                                                                           o.SegmentBytes - read)));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    read += static_cast<int64_t>(*n);
  }
  r.Duration = Clock::now() - start;
  r.BytesRead = read;
  if (err)
    r.Error = err->text;
  else
    r.BytesPerSecond = PerSecond(read, r.Duration);
  // 6. The body and the probe's context are released on the way out.
  return out;
}

std::vector<ProbeResult> ProbeSources(const core::Ctx& ctx, const std::vector<Source>& sources, ProbeOptions o) {
  std::vector<ProbeResult> out;
  for (probedSource& p : probeSources(ctx, sources, std::move(o))) out.push_back(std::move(p.record));
  return out;
}

std::vector<probedSource> probeSources(const core::Ctx& ctxIn, const std::vector<Source>& sources, ProbeOptions o) {
  const core::Ctx ctx = ctxIn ? ctxIn : core::Context::Background();
  if (o.SegmentBytes <= 0) o.SegmentBytes = kDefaultProbeSegmentBytes;
  if (o.MinimumBytesPerSecond <= 0) o.MinimumBytesPerSecond = kDefaultMinimumBytesPerSecond;
  if (o.Timeout.count() <= 0) o.Timeout = kDefaultProbeTimeout;

  // Each probe writes only its own record of the list made here, so no lock is needed.
  std::vector<probedSource> results(sources.size());
  std::vector<std::thread> probes;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source s = normalizeSource(sources[i]);
    results[i].record.Source = s;
    if (s.URL.empty()) {
      results[i].record.Error = "下载地址为空";
      continue;
    }
    probes.emplace_back([&results, &ctx, &o, i, s] { results[i] = probeSource(ctx, s, o); });
  }
  for (auto& t : probes) t.join();
  return results;
}

int fastestSourceIndex(const std::vector<ProbeResult>& results, int64_t minimum) {
  if (minimum <= 0) minimum = kDefaultMinimumBytesPerSecond;
  int best = -1;
  for (size_t i = 0; i < results.size(); ++i) {
    const ProbeResult& r = results[i];
    if (!r.FastEnough(minimum)) continue;
    // Equal speeds keep the earlier.
    if (best < 0 || r.BytesPerSecond > results[static_cast<size_t>(best)].BytesPerSecond) best = static_cast<int>(i);
  }
  return best;
}

SourceChoice SelectFastestSource(const std::vector<ProbeResult>& results, int64_t minimum,
                                 const std::string& fallbackURL) {
  if (const int best = fastestSourceIndex(results, minimum); best >= 0)
    return {results[static_cast<size_t>(best)].Source.URL, false};
  return {core::TrimSpace(fallbackURL), true};
}

core::Result<DownloadResult> DownloadWithProbes(const core::Ctx& ctxIn, const std::vector<Source>& sources,
                                                const std::string& fallbackURL, const std::string& targetPath,
                                                const DownloadOptions& opts) {
  const core::Ctx ctx = ctxIn ? ctxIn : core::Context::Background();
  // 1. Minimum speed and client.
  const DownloadOptions o = WithDefaults(opts);

  // 2-3. Probe everything, report each record in order on this thread.
  DownloadResult res;
  const std::vector<probedSource> probed =
      probeSources(ctx, sources, ProbeOptions{o.Client, o.ProbeSegmentBytes, o.MinimumBytesPerSecond, o.ProbeTimeout});
  for (const probedSource& p : probed) res.SourceResults.push_back(p.record);
  if (o.OnProbeResult)
    for (const auto& r : res.SourceResults) o.OnProbeResult(r);

  // 4-5. The choice.
  const int chosen = fastestSourceIndex(res.SourceResults, o.MinimumBytesPerSecond);
  const SourceChoice choice = SelectFastestSource(res.SourceResults, o.MinimumBytesPerSecond, fallbackURL);
  res.UsedFallback = choice.UsedFallback;
  if (core::IsBlank(choice.URL)) return core::Fail(WithResult(core::NewError("没有可用下载源"), res));

  // 6. The chosen source; the size its probe revealed holds its transfer to the whole file.
  const int64_t probedSize = chosen >= 0 ? probed[static_cast<size_t>(chosen)].fileSize : -1;
  auto got = downloadURL(ctx, o.Client, choice.URL, targetPath, o, probedSize);
  if (got) {
    res.SourceURL = choice.URL;
    res.BytesWritten = *got;
    return res;
  }

  // 7. A chosen mirror that failed: the fallback, once.
  const std::string fallback = core::TrimSpace(fallbackURL);
  if (!choice.UsedFallback && !fallback.empty()) {
    auto second = downloadURL(ctx, o.Client, fallback, targetPath, o);
    if (second) {
      res.SourceURL = fallback;
      res.UsedFallback = true;
      res.BytesWritten = *second;
      return res;
    }
    res.SourceURL = choice.URL;
    res.UsedFallback = false;
    return core::Fail(WithResult(
        core::Wrapf(second.error(), "镜像下载失败：{}；兜底源下载也失败：{}", got.error().text), res));
  }

  // 8. No retry: the fallback itself failed, or there is none.
  res.SourceURL = choice.URL;
  return core::Fail(WithResult(got.error(), res));
}

}  // namespace download
