/*
 * Cuts a file into byte ranges, hands them to workers and keeps the record of what each attempt
 * delivered. A worker takes a ticket, reports chunks through addProgress, polls shouldYield and
 * ends with finish, which may put an unfetched rest back into the queue and wake waiting workers.
 * The free functions hold the header checks and speed rules and touch no shared state. Bytes of
 * the transfer are counted in addProgress alone; finish records an attempt's bytes in its snapshot
 * without adding them again.
 */
#include "internal/platform/download/coordinator.h"

#include <algorithm>
#include <utility>

#include "internal/platform/core/strutil.h"

namespace download {
namespace {


}  // namespace

std::vector<byteRange> splitRangesBySourceCount(int64_t total, int n) {
  std::vector<byteRange> out;
  if (total <= 0) return out;
  // The early return above guarantees total >= 1, which clamp needs for its bounds; the result is
  // at least 1, so the divisions below cannot divide by zero.
  int64_t count = std::clamp<int64_t>(n, 1, total);
  const int64_t base = total / count, extra = total % count;
  int64_t start = 0;
  for (int64_t i = 0; i < count; ++i) {
    // For 10 bytes over 3 ranges, base is 3 and extra is 1: the lengths are 4, 3 and 3, giving
    // 0-3, 4-6 and 7-9.
    const int64_t len = base + (i < extra ? 1 : 0);
    out.push_back(byteRange{start, start + len - 1});
    start += len;
  }
  return out;
}

core::Result<int64_t> parseContentRangeTotal(const std::string& header) {
  const std::string h = core::TrimSpace(header);
  const size_t slash = h.find('/');
  if (slash != std::string::npos) {
    const std::string tail = core::TrimSpace(h.substr(slash + 1));
    if (auto v = core::ParseDecimal(tail); v && *v > 0) return *v;
  }
  return core::Fail(core::Errorf("无效 Content-Range：{}", core::Quote(header)));
}

bool contentRangeMatches(const std::string& header, const byteRange& asked, int64_t total) {
  // "bytes <first>-<last>/<total or *>"
  std::string h = core::TrimSpace(header);
  // The length test comes first because h[5] is read at the end of the condition.
  if (h.size() < 6 || !core::EqualFold(h.substr(0, 5), "bytes") || (h[5] != ' ' && h[5] != '\t')) return false;
  h = core::TrimSpace(h.substr(6));
  const size_t dash = h.find('-'), slash = h.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  const auto first = core::ParseDecimal(core::TrimSpace(h.substr(0, dash)));
  const auto last = core::ParseDecimal(core::TrimSpace(h.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *first != asked.start || *last != asked.end) return false;
  // A stale copy on a mirror answers the right slice of a file of another size.
  const std::string size = core::TrimSpace(h.substr(slash + 1));
  if (size == "*") return true;
  // The range must lie inside the total it names ("bytes 10-19/0" describes no file).
  const auto declared = core::ParseDecimal(size);
  // The last position is zero-based and inclusive, so it must be strictly below the total: 10-19
  // needs at least 20 bytes.
  return declared && *declared == total && *last < *declared;
}

double bytesPerSecond(int64_t bytes, std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  if (secs <= 0) secs = 0.001;
  return static_cast<double>(bytes) / secs;
}

speedJudgement judgeRangeSpeed(int64_t fetched, int64_t size, std::chrono::nanoseconds elapsed, int64_t minBps,
                               std::chrono::nanoseconds slowMin, std::chrono::nanoseconds slowMax) {
  speedJudgement j;
  if (fetched >= size || elapsed < slowMin) return j;
  j.speed = bytesPerSecond(fetched, elapsed);
  if (static_cast<double>(minBps) <= j.speed) return j;
  // The floor of 1 byte per second keeps the division finite when nothing has arrived. With 4 MiB
  // of 64 MiB after 15 s the speed is about 279620 B/s, the remaining 60 MiB need 225 s, and the
  // projected end is 240 s.
  const double restSeconds = static_cast<double>(size - fetched) / std::max(j.speed, 1.0);
  const auto projected = elapsed + std::chrono::nanoseconds(static_cast<int64_t>(restSeconds * 1e9));
  j.verdict = projected > slowMax ? speedJudgement::Abort : speedJudgement::Slow;
  return j;
}

bool retiresOnCompletion(bool markedSlow, int64_t fetched, std::chrono::nanoseconds elapsed, int64_t minBps,
                         std::chrono::nanoseconds slowMin) {
  if (markedSlow) return true;
  return elapsed >= slowMin && bytesPerSecond(fetched, elapsed) < static_cast<double>(minBps);
}

std::unique_ptr<rangeCoordinator> newRangeCoordinator(std::vector<byteRange> ranges, int64_t total, NowFunc now) {
  auto c = std::make_unique<rangeCoordinator>();
  c->now = now ? std::move(now) : NowFunc([] { return SteadyClock::now(); });
  c->pending.assign(ranges.begin(), ranges.end());
  c->total = total;
  c->started = c->now();
  return c;
}

std::optional<rangeTicket> rangeCoordinator::take(const Source& source, bool fallback) {
  std::unique_lock lock(mu);
  // A loop, because a woken worker may find that another one has already taken the range that was
  // handed back.
  while (pending.empty()) {
    if (active == 0) return std::nullopt;
    cond.wait(lock);
  }
  return takeFront(source, fallback);
}

std::optional<rangeTicket> rangeCoordinator::tryTake(const Source& source, bool fallback) {
  std::lock_guard lock(mu);
  if (pending.empty()) return std::nullopt;
  return takeFront(source, fallback);
}

rangeTicket rangeCoordinator::takeFront(const Source& source, bool fallback) {
  const byteRange r = pending.front();
  pending.pop_front();
  ++active;
  // Ids start at 1 and are not reused within a transfer, so a late call for a finished attempt
  // cannot reach a newer one.
  const uint64_t id = ++nextActiveID;
  activeRanges[id] = activeRange{source, r, now(), 0, fallback, false};
  return rangeTicket{id, r};
}

Progress rangeCoordinator::addProgress(uint64_t id, const Source& source, int64_t n, bool fallback) {
  std::lock_guard lock(mu);
  // Bytes reported for an attempt no longer listed still count towards the transfer below.
  if (auto it = activeRanges.find(id); it != activeRanges.end()) it->second.downloaded += n;
  downloaded += n;
  if (n > 0) {
    lastURL = source.URL;
    if (fallback) usedFallback = true;
  }
  return Progress{lastURL, downloaded, total, bytesPerSecond(downloaded, now() - started)};
}

bool rangeCoordinator::shouldYield(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = activeRanges.find(id);
  return it != activeRanges.end() && it->second.takeover;
}

void rangeCoordinator::finish(uint64_t id, const Source& source, const byteRange& r, const attemptOutcome& out,
                              bool fallback) {
  {
    std::lock_guard lock(mu);
    // Lowering active and queueing the rest happen under one lock. Otherwise a waiter could see
    // nothing pending and nothing active, and leave while a rest was about to arrive.
    --active;
    activeRanges.erase(id);
    // An empty remainder counts as none, so no worker is ever given a range of zero bytes from
    // here.
    const bool handedBack = out.remainder && out.remainder->size() > 0;
    if (handedBack) pending.push_back(*out.remainder);
    if (out.bytes > 0) {
      lastURL = source.URL;
      if (fallback) usedFallback = true;
    }
    sourceSnapshot s;
    s.source = source;
    s.r = r;
    s.bytes = out.bytes;
    s.duration = out.duration;
    s.err = out.err ? out.err->text : std::string();
    s.fallback = fallback;
    s.retired = out.retired;
    // A hand-back without an error and with some bytes delivered is a takeover; with an error it
    // is a plain failure whose rest goes to someone else.
    s.takenOver = handedBack && !out.err && out.bytes > 0 && out.bytes < r.size();
    s.rangeCompleted = !out.err && !handedBack && out.bytes == r.size();
    snapshots.push_back(std::move(s));
    // Read through back() because s has been moved from. The finished attempt has already left
    // activeRanges, so it cannot flag itself.
    if (snapshots.back().rangeCompleted && out.bytes > 0 && !fallback)
      markSlowRangesForTakeover(source.URL, bytesPerSecond(out.bytes, out.duration));
  }
  // All waiters must wake: one may get the returned rest, and after the last attempt each of them
  // has to see that it is done.
  cond.notify_all();
}

void rangeCoordinator::markSlowRangesForTakeover(const std::string& url, double v) {
  if (v <= 0) return;
  const auto t = now();
  for (auto& [id, a] : activeRanges) {
    if (a.fallback || a.source.URL == url || a.takeover) continue;
    // An attempt without bytes has no speed to compare yet, and one with all its bytes has no rest
    // to give away.
    if (a.downloaded <= 0 || a.downloaded >= a.r.size()) continue;
    const double own = bytesPerSecond(a.downloaded, t - a.started);
    if (v > own * 1.1) a.takeover = true;
  }
}

int64_t rangeCoordinator::doneBytes() {
  std::lock_guard lock(mu);
  return downloaded;
}

bool rangeCoordinator::hasRemaining() {
  std::lock_guard lock(mu);
  return !pending.empty() || active > 0;
}

DownloadResult rangeCoordinator::result() {
  std::lock_guard lock(mu);
  DownloadResult res;
  res.SourceURL = lastURL;
  res.UsedFallback = usedFallback;
  res.BytesWritten = downloaded;
  for (const auto& s : snapshots) {
    ProbeResult p;
    p.Source = s.source;
    p.StatusCode = 0;
    p.BytesRead = s.bytes;
    p.Duration = s.duration;
    p.BytesPerSecond = bytesPerSecond(s.bytes, s.duration);
    p.SupportsRange = true;
    p.ContentLength = total;
    p.Error = s.err;
    p.RangeStart = s.r.start;
    p.RangeEnd = s.r.end;
    p.RangeCompleted = s.rangeCompleted;
    p.Retired = s.retired;
    p.TakenOver = s.takenOver;
    p.Fallback = s.fallback;
    res.SourceResults.push_back(std::move(p));
  }
  return res;
}

}  // namespace download
