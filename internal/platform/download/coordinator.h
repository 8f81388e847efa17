// The shared state of one segmented transfer and its rules: which byte ranges are still to be
// fetched, which attempts are under way, what every finished attempt delivered, and when a fast
// mirror takes over the rest of a clearly slower one. Pure logic with an injected clock, so the
// rules are tested without a network; no Windows headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/download/download.h"

namespace download {

using SteadyClock = std::chrono::steady_clock;
/// The clock the transfer reads; tests hand in one they move by hand.
using NowFunc = std::function<SteadyClock::time_point()>;

/// Both ends inclusive.
struct byteRange {
  int64_t start = 0;
  int64_t end = -1;
  /// end - start + 1, or 0 when end < start.
  int64_t size() const { return end < start ? 0 : end - start + 1; }
  bool operator==(const byteRange&) const = default;
};

/// The total cut into n contiguous ranges from byte 0 (n raised to 1, lowered to the total); the
/// first (total mod n) ranges are one byte longer. A total of 0 or less gives none.
std::vector<byteRange> splitRangesBySourceCount(int64_t total, int n);

/// The total of a "Content-Range" header ("bytes 0-0/1234" gives 1234): the part after the first
/// "/", which must be a decimal integer greater than 0. Otherwise "无效 Content-Range：<header quoted>".
core::Result<int64_t> parseContentRangeTotal(const std::string& header);

/// Whether a 206 answer's "Content-Range" covers exactly [start, end] of the request, of a file of
/// `total` bytes (the size probe's): a total other than "*" must equal it. A mirror that answers
/// another slice, or holds another version of the file, would put wrong bytes at the range's offset.
bool contentRangeMatches(const std::string& header, const byteRange& asked, int64_t total);

/// bytes ÷ seconds, a duration of 0 or less counting as 0.001 s.
double bytesPerSecond(int64_t bytes, std::chrono::nanoseconds d);

/// What the slow-source rule says about an attempt part-way through its range.
struct speedJudgement {
  enum Verdict { Fine, Slow, Abort } verdict = Fine;
  double speed = 0;  // bytes per second since the attempt started (set once it is judged)
};

/// The slow-source rule for an attempt that has fetched `fetched` of `size` bytes after `elapsed`:
/// never judged before `slowMin`; below `minBps` it is Slow, or Abort when the projected end of
/// the range lies beyond `slowMax`. `fetched` at or past `size` is Fine.
speedJudgement judgeRangeSpeed(int64_t fetched, int64_t size, std::chrono::nanoseconds elapsed, int64_t minBps,
                               std::chrono::nanoseconds slowMin, std::chrono::nanoseconds slowMax);

/// Whether an attempt that completed its range retires its source: it was marked slow, or it took
/// at least `slowMin` and its speed stayed below `minBps`.
bool retiresOnCompletion(bool markedSlow, int64_t fetched, std::chrono::nanoseconds elapsed, int64_t minBps,
                         std::chrono::nanoseconds slowMin);

/// A range being fetched.
struct activeRange {
  Source source;
  byteRange r;
  SteadyClock::time_point started;
  int64_t downloaded = 0;
  bool fallback = false;
  bool takeover = false;  // another mirror will take over its rest
};

/// One finished attempt.
struct sourceSnapshot {
  Source source;
  byteRange r;
  int64_t bytes = 0;
  std::chrono::nanoseconds duration{0};
  std::string err;
  bool fallback = false;
  bool retired = false;
  bool takenOver = false;
  bool rangeCompleted = false;
};

/// A range handed to a worker, under the id of its attempt.
struct rangeTicket {
  uint64_t id = 0;
  byteRange r;
};

/// How one attempt ended, as the worker reports it to finish.
struct attemptOutcome {
  int64_t bytes = 0;
  std::optional<byteRange> remainder;  // the unfetched rest, handed back for another worker
  std::chrono::nanoseconds duration{0};
  std::optional<core::Error> err;
  bool retired = false;
};

/// Shared by all workers of one transfer. Every field is read and written only under mu; every
/// operation holds it for its whole body and none calls out while holding it.
struct rangeCoordinator {
  NowFunc now;
  std::mutex mu;
  std::condition_variable cond;
  std::deque<byteRange> pending;  // taken from the front, given back at the end
  int active = 0;
  uint64_t nextActiveID = 0;
  std::map<uint64_t, activeRange> activeRanges;
  int64_t downloaded = 0;
  int64_t total = 0;
  SteadyClock::time_point started;
  std::vector<sourceSnapshot> snapshots;
  std::string lastURL;
  bool usedFallback = false;

  /// The next pending range. While none is pending but attempts are under way it waits, since a
  /// finishing attempt may hand back a rest; nullopt once nothing is pending and none is active.
  std::optional<rangeTicket> take(const Source& source, bool fallback);
  /// Like take, but never waits: nullopt when nothing is pending right now.
  std::optional<rangeTicket> tryTake(const Source& source, bool fallback);
  /// Counts n bytes of the attempt and returns the progress to report (outside the lock).
  Progress addProgress(uint64_t id, const Source& source, int64_t n, bool fallback);
  /// The attempt's takeover flag; false once the attempt is no longer recorded.
  bool shouldYield(uint64_t id);
  /// Ends the attempt: its rest goes back to the end of pending, a snapshot is kept, a completed
  /// mirror range flags slower attempts for takeover, and every waiter in take wakes.
  void finish(uint64_t id, const Source& source, const byteRange& r, const attemptOutcome& out, bool fallback);

  int64_t doneBytes();
  /// Pending ranges or attempts under way.
  bool hasRemaining();
  /// The transfer's record: lastURL, usedFallback, one ProbeResult per finished attempt in the
  /// order they finished, and the bytes counted.
  DownloadResult result();

 private:
  /// Under mu: moves the first pending range to the active ones.
  rangeTicket takeFront(const Source& source, bool fallback);
  /// Under mu: flags every other mirror's attempt whose own speed × 1.1 is below v.
  void markSlowRangesForTakeover(const std::string& url, double v);
};

/// A coordinator with `ranges` pending and started = now(). A null `now` reads the steady clock.
std::unique_ptr<rangeCoordinator> newRangeCoordinator(std::vector<byteRange> ranges, int64_t total, NowFunc now = {});

}  // namespace download
