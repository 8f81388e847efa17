#include "internal/platform/download/segmented.h"

#include <thread>
#include <utility>

#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/download/probe.h"

namespace download {
namespace {

core::Error WithResult(core::Error e, DownloadResult r) {
  e.payload = std::move(r);
  return e;
}

httpclient::Request RangeRequest(const std::string& url, int64_t start, int64_t end,
                                 std::chrono::nanoseconds noProgress) {
  httpclient::Request req = newDownloadRequest(url, noProgress);
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", start, end)});
  return req;
}

}  // namespace

core::Result<remoteFileInfo> rangeFileInfo(const core::Ctx& ctx, const httpclient::Client& client,
                                           const std::string& url, std::chrono::nanoseconds noProgress) {
  auto resp = sendDownloadRequest(ctx, client, RangeRequest(url, 0, 0, noProgress));
  if (!resp) return core::Fail(resp.error());
  const int status = resp->StatusCode();
  if (status == 206) {
    auto total = parseContentRangeTotal(resp->HeaderValue("Content-Range"));
    if (!total) return core::Fail(total.error());
    // The one byte is read so that the connection can serve the first range; a failure here
    // says nothing about the total, which is already known.
    if (resp->ContentLength() >= 0 && resp->ContentLength() <= 64) (void)resp->ReadAll(64);
    return remoteFileInfo{*total, true};
  }
  if (status >= 200 && status <= 299 && resp->ContentLength() > 0)
    return remoteFileInfo{resp->ContentLength(), false};  // the body is closed unread
  return core::Fail(core::Errorf("读取文件信息失败：{}", resp->Status()));
}

std::optional<remoteFileInfo> firstRangeFileInfo(const core::Ctx& ctx, const httpclient::Client& client,
                                                 const std::vector<Source>& candidates,
                                                 std::chrono::nanoseconds noProgress) {
  for (const Source& s : candidates) {
    if (core::IsBlank(s.URL)) continue;
    auto info = rangeFileInfo(ctx, client, s.URL, noProgress);
    if (info && info->total > 0) return *info;
    if (ctx->Done()) break;  // every later candidate would fail the same way
  }
  return std::nullopt;
}

attemptOutcome downloadRange(const core::Ctx& ctx, const httpclient::Client& client, const std::string& url,
                             const byteRange& r, int64_t total, TempFile& file, const DownloadOptions& opts,
                             bool fallback, const NowFunc& now, const chunkFunc& onChunk,
                             const yieldFunc& shouldYield) {
  const int64_t size = r.size();
  attemptOutcome out;
  const auto t0 = now();
  // Every way out but success hands back what was not fetched.
  auto fail = [&](core::Error e) {
    out.err = std::move(e);
    if (out.bytes < size) out.remainder = byteRange{r.start + out.bytes, r.end};
    out.duration = now() - t0;
    return out;
  };

  // 1-2. The request, under a context of the attempt's own that ends when the attempt returns (and
  // with it a read still under way); its wait for the headers is bounded by the silence limit.
  core::CancelContext attempt = core::WithCancel(ctx);
  core::ScopeExit release{[&] { attempt.cancel(); }};
  auto resp = sendDownloadRequest(attempt.ctx, client, RangeRequest(url, r.start, r.end, opts.NoProgressTimeout));
  if (!resp) return fail(resp.error());
  // 3. Only a 206 for exactly this slice may be written at the range's offset.
  if (resp->StatusCode() != 206) return fail(core::Errorf("下载源不支持 Range：{}", resp->Status()));
  const std::string contentRange = resp->HeaderValue("Content-Range");
  if (!contentRangeMatches(contentRange, r, total))
    return fail(core::Errorf("分片范围不符：请求 bytes={}-{}，收到 Content-Range {}", r.start, r.end,
                             core::Quote(contentRange)));

  // 4. Chunks of up to BufferBytes: write, count, the takeover flag, the slow-source rule.
  std::vector<char> buf(static_cast<size_t>(opts.BufferBytes));
  bool markedSlow = false;
  bodyReader reader(attempt.ctx, *resp, buf.size(), attempt.cancel);
  while (!ctx->Done()) {
    auto n = reader.Next(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) {
      // 5. The end of the body.
      if (out.bytes != size) return fail(core::Errorf("分片下载不完整：{}/{} bytes", out.bytes, size));
      out.duration = now() - t0;
      // The fallback is the last resort: it is never retired for being slow.
      if (!fallback)
        out.retired = retiresOnCompletion(markedSlow, out.bytes, out.duration, opts.MinimumBytesPerSecond,
                                          opts.SlowSourceMinDuration);
      return out;
    }
    int64_t chunk = static_cast<int64_t>(*n);
    // Bytes past the range end belong to the neighbouring range, which another attempt writes.
    const bool overrun = out.bytes + chunk > size;
    if (overrun) chunk = size - out.bytes;
    if (chunk > 0) {
      if (auto st = file.WriteAt(r.start + out.bytes, buf.data(), static_cast<size_t>(chunk)); !st)
        return fail(st.error());
      onChunk(chunk);
      const bool yield = shouldYield();
      out.bytes += chunk;
      if (yield && out.bytes < size) {
        out.remainder = byteRange{r.start + out.bytes, r.end};
        out.retired = true;
        out.duration = now() - t0;
        return out;
      }
    }
    if (overrun) return fail(core::Errorf("分片数据超出请求范围：bytes={}-{}", r.start, r.end));
    // The fallback's attempts end only by silence, never by speed: below the threshold a slow link
    // could otherwise never finish a large file.
    if (!fallback) {
      const speedJudgement j = judgeRangeSpeed(out.bytes, size, now() - t0, opts.MinimumBytesPerSecond,
                                               opts.SlowSourceMinDuration, opts.SlowSourceMaxDuration);
      if (j.verdict == speedJudgement::Abort) return fail(core::Errorf("下载源速度低于阈值：{:.0f} B/s", j.speed));
      if (j.verdict == speedJudgement::Slow) markedSlow = true;
    }
  }
  // 6. The caller's context ended between reads.
  return fail(*ctx->Err());
}

void segmentedWorker(const core::Ctx& ctx, const httpclient::Client& client, rangeCoordinator& c, const Source& source,
                     bool fallback, TempFile& file, const DownloadOptions& opts, std::optional<rangeTicket> first) {
  const int64_t total = [&] {
    std::lock_guard lock(c.mu);
    return c.total;
  }();
  for (;;) {
    // 1. A range, or the end of this worker.
    const std::optional<rangeTicket> t = first ? std::exchange(first, std::nullopt) : c.take(source, fallback);
    if (!t) return;
    // 2. The attempt; progress is reported after the coordinator's lock is released.
    const attemptOutcome out = downloadRange(
        ctx, client, source.URL, t->r, total, file, opts, fallback, c.now,
        [&](int64_t n) {
          const Progress p = c.addProgress(t->id, source, n, fallback);
          if (opts.OnProgress) opts.OnProgress(p);
        },
        [&] { return c.shouldYield(t->id); });
    // 3-4. Recorded; a source that failed, handed back a rest or was retired takes no more ranges.
    c.finish(t->id, source, t->r, out, fallback);
    if (out.err || (out.remainder && out.remainder->size() > 0) || out.retired) return;
  }
}

segmentedOutcome downloadSegmentedWithFallback(const core::Ctx& ctx, const std::vector<Source>& sources,
                                               const std::string& fallbackURL, const std::string& targetPath,
                                               const DownloadOptions& opts, NowFunc now) {
  // 1. Options and client (the default-constructed client is the platform's default).
  const DownloadOptions o = WithDefaults(opts);
  const httpclient::Client& client = o.Client;
  if (!now) now = [] { return SteadyClock::now(); };

  // 2. The range-capable mirrors.
  const std::vector<Source> mirrors = rangeCapableSources(sources);
  if (mirrors.empty()) return {false, DownloadResult{}};

  // 3. The size probe: the mirrors, then the fallback.
  std::vector<Source> candidates = mirrors;
  const std::string fallback = core::TrimSpace(fallbackURL);
  candidates.push_back(Source{"fallback", fallback, ""});
  const std::optional<remoteFileInfo> info = firstRangeFileInfo(ctx, client, candidates, o.NoProgressTimeout);
  if (!info || !info->supportsRange) return {false, DownloadResult{}};

  // 4-5. From here on every outcome is this path's. The temporary file, full size at once.
  auto fail = [](core::Error e, DownloadResult r) { return segmentedOutcome{true, core::Fail(WithResult(std::move(e), std::move(r)))}; };
  if (core::IsBlank(targetPath)) return fail(core::NewError("下载目标路径为空"), {});
  auto tmp = TempFile::Create(targetPath);
  if (!tmp) return fail(tmp.error(), {});
  if (auto st = tmp->SetSize(info->total); !st) return fail(st.error(), {});
  // The range from the file's start is fed to the digest as it lands; on one mirror that is all.
  if (!core::IsBlank(o.ExpectedSHA256)) tmp->HashAsWritten();

  // 6-8. One range per mirror, one worker per mirror.
  auto c = newRangeCoordinator(splitRangesBySourceCount(info->total, static_cast<int>(mirrors.size())), info->total,
                               now);
  {
    std::vector<std::thread> workers;
    workers.reserve(mirrors.size());
    // The first ranges are handed out here, in the mirrors' order, so that mirror i starts on
    // range i whatever order the threads happen to run in.
    for (const Source& m : mirrors) {
      std::optional<rangeTicket> first = c->tryTake(m, false);
      workers.emplace_back([&, m, first] { segmentedWorker(ctx, client, *c, m, false, *tmp, o, first); });
    }
    for (auto& w : workers) w.join();
  }

  // 9. Leftovers on the fallback, on this thread. A cancelled transfer reports the cancel, not
  // the leftovers it caused.
  if (auto e = ctx->Err()) return fail(*e, c->result());
  if (c->hasRemaining()) {
    if (fallback.empty()) return fail(core::NewError("所有镜像源都未完成下载，且未配置兜底源"), c->result());
    segmentedWorker(ctx, client, *c, Source{"Fallback source", fallback, ""}, true, *tmp, o);
  }

  // 10-11. The context and the byte count.
  if (auto e = ctx->Err()) return fail(*e, c->result());
  if (c->doneBytes() != info->total)
    return fail(core::Errorf("下载未完成：{}/{} bytes", c->doneBytes(), info->total), c->result());

  // 12-14. Flush, close, digest and the one-step replace of the target.
  if (auto st = tmp->Commit(targetPath, o.ExpectedSHA256); !st) return fail(st.error(), c->result());

  // 15. Success.
  DownloadResult res = c->result();
  if (res.SourceURL.empty()) res.SourceURL = mirrors.front().URL;
  return {true, std::move(res)};
}

core::Result<DownloadResult> DownloadWithFallback(const core::Ctx& ctxIn, const std::vector<Source>& sources,
                                                  const std::string& fallbackURL, const std::string& targetPath,
                                                  const DownloadOptions& opts) {
  const core::Ctx ctx = ctxIn ? ctxIn : core::Context::Background();
  // 1. The target.
  if (core::IsBlank(targetPath)) return core::Fail(WithResult(core::NewError("下载目标路径为空"), {}));
  // 2. The segmented transfer; once taken, its outcome stands, failure included.
  segmentedOutcome seg = downloadSegmentedWithFallback(ctx, sources, fallbackURL, targetPath, opts);
  if (seg.taken) return std::move(seg.result);
  // 3. The probe path.
  return DownloadWithProbes(ctx, sources, fallbackURL, targetPath, opts);
}

}  // namespace download
