/*
 * Tests the range arithmetic, the header checks, the speed rules and the coordinator without any
 * network. Rule tests are tables of inputs and expected results. Coordinator tests play the
 * workers themselves: they take tickets, report bytes and finish attempts in a chosen order, then
 * look at flags, snapshots and whatever is pending. Where speed matters a manual clock supplies
 * the elapsed time, and two tests start real threads to exercise the waiting in take.
 */
#include "internal/platform/download/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using download::attemptOutcome;
using download::byteRange;
using download::Source;
using download::speedJudgement;
using download::SteadyClock;

// Decimal megabytes, so that amounts moved in one second read directly as MB/s in the takeover
// cases.
constexpr int64_t MB = 1'000'000;
constexpr int64_t MiB = 1024 * 1024;

// A clock the test moves by hand.
struct ManualClock {
  // The counter is shared, so the function handed to the coordinator keeps following this clock
  // and stays valid even if the clock object goes first. It is atomic because coordinator calls on
  // other threads may read it.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
  download::NowFunc Func() const {
    auto p = ns;
    return [p] { return SteadyClock::time_point(std::chrono::nanoseconds(p->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { *ns += d.count(); }
};

// Only the URL matters to the coordinator's rules: two sources with the same URL count as the same
// mirror.
Source Src(const std::string& url) { return Source{url, url, ""}; }

// Sets no remainder and no error, but finish counts the range as completed only if bytes also
// equals the range's size.
attemptOutcome Completed(int64_t bytes, std::chrono::nanoseconds d) {
  attemptOutcome o;
  o.bytes = bytes;
  o.duration = d;
  return o;
}

TEST(SplitRangesBySourceCount, CutsContiguousRangesLongestFirst) {
  struct Case {
    int64_t total;
    int n;
    std::vector<byteRange> want;
  } cases[] = {
      {10, 3, {{0, 3}, {4, 6}, {7, 9}}},
      {9, 3, {{0, 2}, {3, 5}, {6, 8}}},
      {2, 3, {{0, 0}, {1, 1}}},  // never more ranges than bytes
      {10, 0, {{0, 9}}},         // n below 1 counts as 1
      {10, -4, {{0, 9}}},
      {1, 1, {{0, 0}}},
      {0, 3, {}},
      {-7, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " over " << c.n);
    // Comparing whole vectors checks order, contiguity and the inclusive ends in one go.
    EXPECT_EQ(download::splitRangesBySourceCount(c.total, c.n), c.want);
  }
  // An end one below the start is how an empty range is written; the default byteRange, 0 to -1,
  // has the same form.
  EXPECT_EQ(byteRange({5, 4}).size(), 0);
  EXPECT_EQ(byteRange({5, 5}).size(), 1);
}

TEST(ParseContentRangeTotal, TakesThePositiveDecimalAfterTheSlash) {
  struct Case {
    std::string header;
    int64_t want;  // 0: invalid
  } cases[] = {
      {"bytes 0-0/1234", 1234},
      {"  bytes 0-0/ 99 ", 99},
      {"bytes 0-0/4294967296", 4294967296},
      {"bytes 0-0/*", 0},
      {"bytes 0-0/", 0},
      {"bytes 0-0", 0},
      {"bytes 0-0/0", 0},
      {"bytes 0-0/-5", 0},
      {"bytes 0-0/12x", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = download::parseContentRangeTotal(c.header);
    // 0 can stand for "invalid" in the table because the parser itself refuses a total of 0.
    if (c.want > 0) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "无效 Content-Range：\"" + c.header + "\"");
    }
  }
}

TEST(ContentRangeMatches, RequiresTheStartAndEndAskedOfAFileOfTheProbedSize) {
  // The 100 bytes from 100 to 199; every header in the table is checked against a probed size of
  // 1000.
  const byteRange asked{100, 199};
  const std::pair<std::string, bool> cases[] = {
      {"bytes 100-199/1000", true},
      {" Bytes 100-199/*", true},
      {"bytes 100-199/1000 ", true},
      {"bytes 100-199/2000", false},  // a stale copy of another size
      {"bytes 100-199/999", false},
      {"bytes 100-199/", false},
      {"bytes 100-199/1e3", false},
      {"bytes 101-199/1000", false},  // wrong start: bytes would land one off
      {"bytes 100-1000/1000", false},  // runs past the end asked
      {"bytes 100-150/1000", false},   // shorter than asked
      {"bytes 100-199", false},
      {"items 100-199/1000", false},
      {"bytes100-199/1000", false},
      {"", false},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(download::contentRangeMatches(header, asked, 1000), want);
  }
  // A range past the total it names describes no file, whatever size was probed.
  EXPECT_FALSE(download::contentRangeMatches("bytes 10-19/0", byteRange{10, 19}, 0));
  // The total passed in equals the one in the header, so the size comparison succeeds and only the
  // bounds check can refuse: 19 is not below 19, while the next line's 20 is enough.
  EXPECT_FALSE(download::contentRangeMatches("bytes 10-19/19", byteRange{10, 19}, 19));
  EXPECT_TRUE(download::contentRangeMatches("bytes 10-19/20", byteRange{10, 19}, 20));
}

TEST(SlowSourceRule, JudgesOnlyAfterTheMinimumAndAbortsOnlyBeyondTheMaximum) {
  // The tests use the real default thresholds, so changing a default can change the verdicts
  // expected below.
  const int64_t min = download::kDefaultMinimumBytesPerSecond;
  const auto slowMin = download::kDefaultSlowSourceMinDuration, slowMax = download::kDefaultSlowSourceMaxDuration;
  struct Case {
    const char* name;
    int64_t fetched, size;
    std::chrono::nanoseconds elapsed;
    speedJudgement::Verdict want;
  } cases[] = {
      {"4 MiB of 64 MiB after 15 s: about 273 KiB/s, projected 240 s", 4 * MiB, 64 * MiB, 15s, speedJudgement::Abort},
      {"7 MiB of 8 MiB after 15 s: projected about 17 s", 7 * MiB, 8 * MiB, 15s, speedJudgement::Slow},
      {"just before the minimum duration nothing is judged", 1, 64 * MiB, 15s - 1ns, speedJudgement::Fine},
      {"fast enough", 8 * MiB, 64 * MiB, 15s, speedJudgement::Fine},
      {"exactly the minimum speed is fast enough", 15 * min, 64 * MiB, 15s, speedJudgement::Fine},
      {"nothing fetched yet", 0, 64 * MiB, 16s, speedJudgement::Abort},
      {"range complete", 8 * MiB, 8 * MiB, 60s, speedJudgement::Fine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the Slow case, 7 MiB in 15 s is about 489335 B/s; the last 1 MiB needs some 2.1 s more,
    // which puts the projected end near 17.1 s and within the maximum.
    EXPECT_EQ(download::judgeRangeSpeed(c.fetched, c.size, c.elapsed, min, slowMin, slowMax).verdict, c.want);
  }
  // 4 MiB are 4194304 bytes, and divided by 15 s they give 279620.27 B/s, printed without
  // decimals.
  const auto j = download::judgeRangeSpeed(4 * MiB, 64 * MiB, 15s, min, slowMin, slowMax);
  EXPECT_EQ(fmt::format("下载源速度低于阈值：{:.0f} B/s", j.speed), "下载源速度低于阈值：279620 B/s");

  // The mark decides alone: 8 MiB in 1 s is fast, and 1 s is under the minimum duration, yet the
  // source retires.
  EXPECT_TRUE(download::retiresOnCompletion(true, 8 * MiB, 1s, min, slowMin)) << "marked slow on the way";
  EXPECT_TRUE(download::retiresOnCompletion(false, 7 * MiB, 15s, min, slowMin)) << "slow over the whole attempt";
  EXPECT_FALSE(download::retiresOnCompletion(false, 7 * MiB, 14s, min, slowMin)) << "too short to be judged";
  // Long enough to be judged, but 64 MiB in 20 s is over 3 MB/s.
  EXPECT_FALSE(download::retiresOnCompletion(false, 64 * MiB, 20s, min, slowMin));
}

TEST(RangeCoordinator, FlagsForTakeoverOnlyClearlySlowerAttemptsOfOtherMirrors) {
  struct Case {
    const char* name;
    std::string finisherURL;
    bool finisherIsFallback;
    int64_t finisherBytes;
    std::chrono::nanoseconds finisherDuration;
    std::string otherURL;
    bool otherIsFallback;
    int64_t otherDownloaded, otherSize;
    bool wantFlag;
  } cases[] = {
      {"10 MB/s against 5 MB/s", "a", false, 10 * MB, 1s, "b", false, 5 * MB, 20 * MB, true},
      {"2.1 MB/s is not more than 2 MB/s x 1.1", "a", false, 2'100'000, 1s, "b", false, 2 * MB, 20 * MB, false},
      {"2.3 MB/s is", "a", false, 2'300'000, 1s, "b", false, 2 * MB, 20 * MB, true},
      {"the same URL is never taken over", "a", false, 10 * MB, 1s, "a", false, 5 * MB, 20 * MB, false},
      {"the fallback's attempt is never flagged", "a", false, 10 * MB, 1s, "fb", true, 5 * MB, 20 * MB, false},
      {"a finished fallback range flags nothing", "fb", true, 10 * MB, 1s, "b", false, 5 * MB, 20 * MB, false},
      {"an attempt that has nothing yet is not judged", "a", false, 10 * MB, 1s, "b", false, 0, 20 * MB, false},
      {"a zero duration counts as a millisecond", "a", false, 5000, 0ns, "b", false, 5 * MB, 20 * MB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // Two adjacent ranges, the first exactly as long as the finisher's byte count, so that its
    // attempt ends as a completed range. Ranges leave the queue from the front, so the finisher
    // must take first.
    auto co = download::newRangeCoordinator({{0, c.finisherBytes - 1}, {c.finisherBytes, c.finisherBytes + c.otherSize - 1}},
                                            c.finisherBytes + c.otherSize, clock.Func());
    auto fin = co->take(Src(c.finisherURL), c.finisherIsFallback);
    auto other = co->take(Src(c.otherURL), c.otherIsFallback);
    ASSERT_TRUE(fin && other);
    // After exactly one second, the other attempt's own speed equals its otherDownloaded value in
    // bytes per second.
    clock.Advance(1s);
    // Has to be reported before the finish below, since the takeover rule looks at the other
    // attempts only at that moment.
    co->addProgress(other->id, Src(c.otherURL), c.otherDownloaded, c.otherIsFallback);
    co->addProgress(fin->id, Src(c.finisherURL), c.finisherBytes, c.finisherIsFallback);
    // Progress alone never raises the flag, however far the attempts are apart.
    EXPECT_FALSE(co->shouldYield(other->id));
    // The finisher's speed comes from the duration given here, not from the clock. In the
    // zero-duration case 5000 bytes over 0.001 s make 5 MB/s, which is not above 5 MB/s x 1.1, so
    // nothing is flagged.
    co->finish(fin->id, Src(c.finisherURL), fin->r, Completed(c.finisherBytes, c.finisherDuration),
               c.finisherIsFallback);
    EXPECT_EQ(co->shouldYield(other->id), c.wantFlag);
  }
}

TEST(RangeCoordinator, AFlaggedAttemptHandsItsRestToAWaitingWorker) {
  ManualClock clock;
  // Two halves of 10 MB each: fast gets bytes 0 to 9999999 and slow gets 10000000 to 19999999.
  auto co = download::newRangeCoordinator(download::splitRangesBySourceCount(20 * MB, 2), 20 * MB, clock.Func());
  auto fast = co->take(Src("fast"), false);
  auto slow = co->take(Src("slow"), false);
  clock.Advance(1s);
  co->addProgress(slow->id, Src("slow"), 1 * MB, false);
  co->addProgress(fast->id, Src("fast"), 10 * MB, false);
  co->finish(fast->id, Src("fast"), fast->r, Completed(10 * MB, 1s), false);
  // 10 MB/s against 1 MB/s is far beyond the factor of 1.1.
  ASSERT_TRUE(co->shouldYield(slow->id));

  // The fast mirror's worker asks for more while nothing is pending: it waits for the rest.
  std::optional<download::rangeTicket> picked;
  std::thread waiter([&] { picked = co->take(Src("fast"), false); });
  std::this_thread::sleep_for(50ms);  // not needed for correctness: take must also work when called later
  // The flag does not stop the slow attempt at once; it may deliver another chunk before it
  // yields, which brings it to 1100000 bytes.
  co->addProgress(slow->id, Src("slow"), 100'000, false);
  attemptOutcome yielded;
  yielded.bytes = 1'100'000;
  // The rest begins right after the bytes delivered, at 11100000, and keeps the original end, so
  // no byte is lost or fetched twice.
  yielded.remainder = byteRange{10 * MB + 1'100'000, 20 * MB - 1};
  yielded.duration = 1s;
  yielded.retired = true;
  co->finish(slow->id, Src("slow"), slow->r, yielded, false);
  // picked is written by the other thread and may be read only after this join.
  waiter.join();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->r, (byteRange{10 * MB + 1'100'000, 20 * MB - 1}));

  const auto res = co->result();
  // Two snapshots although three tickets were taken: the attempt just picked up is still under way
  // and leaves no record until it finishes.
  ASSERT_EQ(res.SourceResults.size(), 2u);
  EXPECT_TRUE(res.SourceResults[0].RangeCompleted);
  EXPECT_FALSE(res.SourceResults[0].TakenOver);
  const auto& s = res.SourceResults[1];
  EXPECT_TRUE(s.TakenOver);
  EXPECT_TRUE(s.Retired);
  EXPECT_FALSE(s.RangeCompleted);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.RangeStart, 10 * MB);
  EXPECT_EQ(s.RangeEnd, 20 * MB - 1);
  EXPECT_EQ(s.BytesRead, 1'100'000);
  // The slow mirror was the last to deliver bytes, and picking up a ticket does not change the
  // name.
  EXPECT_EQ(res.SourceURL, "slow");
  // The sum of the progress reports, 1000000 + 10000000 + 100000; the byte counts given to finish
  // are not added on top.
  EXPECT_EQ(res.BytesWritten, 11'100'000);
}

TEST(RangeCoordinator, WaitersReturnNoneWhenTheLastAttemptEndsWithNothingPending) {
  auto co = download::newRangeCoordinator({{0, 9}}, 10);
  auto only = co->take(Src("a"), false);
  ASSERT_TRUE(only);
  std::atomic<int> none{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // The result is the same whether the thread is already waiting when the attempt finishes or
      // calls take only afterwards, so the test needs no sleep.
      if (!co->take(Src("b"), false)) ++none;
    });
  // Nothing is pending here, but the single attempt under way still counts as remaining work.
  EXPECT_TRUE(co->hasRemaining());
  co->addProgress(only->id, Src("a"), 10, false);
  co->finish(only->id, Src("a"), only->r, Completed(10, 1ms), false);
  // These joins would hang if finishing the last attempt woke just one of the two waiters.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(none.load(), 2);
  EXPECT_FALSE(co->hasRemaining());
  EXPECT_EQ(co->doneBytes(), 10);
}

TEST(RangeCoordinator, RecordsEveryAttemptAsItEnded) {
  const core::Error boom = core::NewError("boom");
  struct Case {
    const char* name;
    attemptOutcome out;
    bool fallback;
    bool completed, takenOver;
    std::optional<byteRange> pendingAfter;
    std::string lastURL;
    bool usedFallback;
  } cases[] = {
      {"complete", Completed(100, 1s), false, true, false, std::nullopt, "u", false},
      {"failed half-way hands back the rest", {40, byteRange{40, 99}, 1s, boom, false}, false, false, false,
       byteRange{40, 99}, "u", false},
      {"failed at once hands back all", {0, byteRange{0, 99}, 1s, boom, false}, false, false, false, byteRange{0, 99},
       "", false},
      {"yielded", {30, byteRange{30, 99}, 1s, std::nullopt, true}, false, false, true, byteRange{30, 99}, "u", false},
      {"failed with every byte (an overrun cut at the end)", {100, std::nullopt, 1s, boom, false}, false, false, false,
       std::nullopt, "u", false},
      {"the fallback's bytes mark it used", Completed(100, 1s), true, true, false, std::nullopt, "u", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One range of 100 bytes, so the byte count in each outcome is also the percentage fetched.
    auto co = download::newRangeCoordinator({{0, 99}}, 100);
    auto t = co->take(Src("u"), c.fallback);
    // No progress is reported first, so the source name and the fallback mark checked below come
    // from finish alone.
    co->finish(t->id, Src("u"), t->r, c.out, c.fallback);
    const auto res = co->result();
    ASSERT_EQ(res.SourceResults.size(), 1u);
    const auto& p = res.SourceResults[0];
    EXPECT_EQ(p.RangeCompleted, c.completed);
    // A yield and a failure half-way both hand back a rest; the error is what keeps the failure
    // from counting as taken over.
    EXPECT_EQ(p.TakenOver, c.takenOver);
    EXPECT_EQ(p.Retired, c.out.retired);
    EXPECT_EQ(p.Fallback, c.fallback);
    EXPECT_EQ(p.Error, c.out.err ? "boom" : "");
    EXPECT_EQ(p.BytesRead, c.out.bytes);
    EXPECT_EQ(p.ContentLength, 100);
    EXPECT_TRUE(p.SupportsRange);
    EXPECT_EQ(p.StatusCode, 0);
    // Every outcome lasts 1 s, so bytes per second equals the byte count.
    EXPECT_DOUBLE_EQ(p.BytesPerSecond, static_cast<double>(c.out.bytes));
    EXPECT_EQ(res.SourceURL, c.lastURL);
    EXPECT_EQ(res.UsedFallback, c.usedFallback);
    if (c.pendingAfter) {
      // Returns at once even though no attempt is active, because a pending range is handed out
      // before the active count is looked at.
      auto again = co->take(Src("v"), false);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->r, *c.pendingAfter);
    } else {
      EXPECT_FALSE(co->hasRemaining());
    }
  }
}

TEST(RangeCoordinator, ProgressCountsEveryAttemptAgainstTheTransfersStart) {
  ManualClock clock;
  auto co = download::newRangeCoordinator(download::splitRangesBySourceCount(1000, 2), 1000, clock.Func());
  auto a = co->take(Src("a"), false);
  auto b = co->take(Src("b"), false);
  clock.Advance(2s);
  co->addProgress(a->id, Src("a"), 300, false);
  const download::Progress p = co->addProgress(b->id, Src("b"), 100, false);
  EXPECT_EQ(p.URL, "b");
  EXPECT_EQ(p.DownloadedBytes, 400);
  EXPECT_EQ(p.TotalBytes, 1000);
  // 400 bytes from both attempts over the 2 s since the transfer began, not the speed of the
  // attempt that reported last.
  EXPECT_DOUBLE_EQ(p.SpeedBytesPerSecond, 200);
  // A zero chunk counts nothing and names no source.
  EXPECT_EQ(co->addProgress(a->id, Src("a"), 0, false).URL, "b");
  // Finished attempts are forgotten: their late progress still counts, their flag reads false.
  co->finish(a->id, Src("a"), a->r, Completed(300, 1s), false);
  EXPECT_FALSE(co->shouldYield(a->id));
  // Still 300 + 100: finishing with 300 bytes did not count them a second time.
  EXPECT_EQ(co->doneBytes(), 400);
}

}  // namespace
