#include "internal/platform/download/segmented.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <regex>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using download::DownloadOptions;
using download::DownloadResult;
using download::ProbeResult;
using download::Source;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(dir, ".quillmere-download-*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do out.push_back(core::Narrow(fd.cFileName));
  while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return out;
}

std::string RangeOf(int64_t start, int64_t end) { return "bytes=" + std::to_string(start) + "-" + std::to_string(end); }

std::vector<std::string> Ranges(const fakes::Mirror& m) {
  std::vector<std::string> out;
  for (const auto& r : m.Requests()) out.push_back(r.range);
  return out;
}

const DownloadResult& ResultOf(const core::Result<DownloadResult>& r) {
  if (r) return *r;
  const DownloadResult* p = core::FindPayload<DownloadResult>(r.error());
  static const DownloadResult none;
  EXPECT_NE(p, nullptr) << "a failure carries the result so far";
  return p ? *p : none;
}

// Mirrors serving one file, a fallback serving it too, and a target that already holds an old file.
struct Fixture {
  std::vector<std::unique_ptr<fakes::Mirror>> mirrors;
  fakes::Mirror fallback{"fallback"};
  std::string file;
  std::string dir = testutil::MakeTempSubdir("seg");
  std::string target = winpath::Join(dir, "sub", "toolchain.zip");

  Fixture(int n, size_t size) : file(Pattern(size)) {
    for (int i = 0; i < n; ++i) {
      mirrors.push_back(std::make_unique<fakes::Mirror>("m" + std::to_string(i + 1)));
      EXPECT_TRUE(mirrors.back()->Start());
      mirrors.back()->SetFile("/f.bin", file);
    }
    EXPECT_TRUE(fallback.Start());
    fallback.SetFile("/f.bin", file);
    testutil::WriteTextFile(target, "old");
  }
  fakes::Mirror& M(int i) { return *mirrors[static_cast<size_t>(i)]; }
  std::string URL(int i) { return M(i).URL("/f.bin"); }
  std::string FallbackURL() { return fallback.URL("/f.bin"); }
  std::vector<Source> Sources() {
    std::vector<Source> out;
    for (size_t i = 0; i < mirrors.size(); ++i) out.push_back(Source{"m" + std::to_string(i + 1), URL(static_cast<int>(i)), ""});
    return out;
  }
  // Two sources on the first mirror under the same URL: the takeover rule never applies between
  // them, so which answer misbehaves is decided by the script alone.
  std::vector<Source> SameURLSources() { return {Source{"a", URL(0), ""}, Source{"b", URL(0), "range"}}; }
  DownloadOptions Options() const {
    DownloadOptions o;
    o.MinimumBytesPerSecond = 1;  // no source is slow unless a case says so
    o.NoProgressTimeout = 3s;     // a good source answers well within it on a loaded machine
    o.BufferBytes = 16 * 1024;
    return o;
  }
  core::Result<DownloadResult> Run(const std::vector<Source>& sources, const std::string& fallbackURL,
                                   const DownloadOptions& o, const core::Ctx& ctx = core::Context::Background()) {
    return download::DownloadWithFallback(ctx, sources, fallbackURL, target, o);
  }
  void ExpectReplaced() {
    EXPECT_EQ(testutil::ReadTextFile(target), file);
    EXPECT_TRUE(TempLeftovers(winpath::Dir(target)).empty());
  }
  void ExpectUntouched() {
    EXPECT_EQ(testutil::ReadTextFile(target), "old");
    EXPECT_TRUE(TempLeftovers(winpath::Dir(target)).empty());
  }
  void ExpectDownloaderHeaders() {
    std::vector<const fakes::Mirror*> all{&fallback};
    for (auto& m : mirrors) all.push_back(m.get());
    for (const fakes::Mirror* m : all)
      for (const auto& r : m->Requests()) {
        EXPECT_EQ(r.userAgent, "Quillmere/1.0") << m->Name() << " " << r.range;
        EXPECT_EQ(r.accept, "*/*") << m->Name() << " " << r.range;
        EXPECT_EQ(r.method, "GET");
      }
  }
};

TEST(DownloadWithFallback, SplitsTheFileOneRangePerMirrorAndReplacesTheTarget) {
  Fixture f(3, 300'001);
  const std::string ref = winpath::Join(f.dir, "ref.bin");
  testutil::WriteTextFile(ref, f.file);
  DownloadOptions o = f.Options();
  o.ExpectedSHA256 = core::ToUpperASCII(download::FileSHA256(ref).value());
  std::mutex mu;
  int64_t most = 0;
  bool totalsRight = true;
  o.OnProgress = [&](const download::Progress& p) {
    std::lock_guard lock(mu);
    most = std::max(most, p.DownloadedBytes);
    totalsRight = totalsRight && p.TotalBytes == 300'001 && p.SpeedBytesPerSecond > 0;
  };
  auto r = f.Run(f.Sources(), f.FallbackURL(), o);
  ASSERT_TRUE(r) << r.error().text;
  f.ExpectReplaced();
  f.ExpectDownloaderHeaders();
  EXPECT_EQ(r->BytesWritten, 300'001);
  EXPECT_FALSE(r->UsedFallback);
  EXPECT_NE(r->SourceURL, "");
  EXPECT_EQ(most, 300'001);
  EXPECT_TRUE(totalsRight);

  // The size probe goes to the first mirror only; then each mirror starts on its own third.
  std::string attempts;
  for (const ProbeResult& p : r->SourceResults)
    attempts += p.Source.Name + " " + RangeOf(p.RangeStart, p.RangeEnd) + " " + std::to_string(p.BytesRead) + " " +
                p.Error + "\n";
  const auto m1 = Ranges(f.M(0)), m2 = Ranges(f.M(1)), m3 = Ranges(f.M(2));
  ASSERT_GE(m1.size(), 2u) << attempts;
  ASSERT_GE(m2.size(), 1u) << attempts;
  ASSERT_GE(m3.size(), 1u) << attempts;
  EXPECT_EQ(m1[0], "bytes=0-0");
  EXPECT_EQ(m1[1], RangeOf(0, 100'000));
  EXPECT_EQ(m2[0], RangeOf(100'001, 200'000));
  EXPECT_EQ(m3[0], RangeOf(200'001, 300'000));
  EXPECT_TRUE(f.fallback.Requests().empty());
  // However the mirrors shared the work (a fast one may take over a slower one's rest), the
  // attempts' bytes add up to the file.
  int64_t sum = 0;
  for (const ProbeResult& p : r->SourceResults) {
    EXPECT_EQ(p.Error, "");
    EXPECT_TRUE(p.SupportsRange);
    EXPECT_EQ(p.ContentLength, 300'001);
    EXPECT_FALSE(p.Fallback);
    sum += p.BytesRead;
  }
  EXPECT_EQ(sum, 300'001);
}

TEST(DownloadWithFallback, AMirrorCutHalfWayLeavesExactlyTheRestToTheFallback) {
  const std::pair<const char*, fakes::Cut> cases[] = {{"orderly close", fakes::Cut::Graceful},
                                                      {"reset", fakes::Cut::Reset}};
  for (const auto& [name, cut] : cases) {
    SCOPED_TRACE(name);
    Fixture f(1, 120'000);
    fakes::Behavior cutting;
    cutting.cut = cut;
    cutting.cutAfter = 40'000;
    f.M(0).SetSequence({fakes::Behavior{}, cutting});  // the size probe passes, the range is cut
    auto r = f.Run(f.Sources(), "  " + f.FallbackURL() + " ", f.Options());
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    f.ExpectDownloaderHeaders();
    EXPECT_TRUE(r->UsedFallback);
    EXPECT_EQ(r->SourceURL, f.FallbackURL());
    EXPECT_EQ(r->BytesWritten, 120'000);
    ASSERT_EQ(r->SourceResults.size(), 2u);
    const ProbeResult& mirror = r->SourceResults[0];
    const ProbeResult& fb = r->SourceResults[1];
    EXPECT_EQ(mirror.Source.URL, f.URL(0));
    EXPECT_NE(mirror.Error, "");
    EXPECT_FALSE(mirror.TakenOver);
    EXPECT_EQ(mirror.RangeStart, 0);
    EXPECT_EQ(mirror.RangeEnd, 119'999);
    if (cut == fakes::Cut::Graceful) {
      EXPECT_EQ(mirror.BytesRead, 40'000);
    }
    EXPECT_LE(mirror.BytesRead, 40'000);
    EXPECT_TRUE(fb.Fallback);
    EXPECT_TRUE(fb.RangeCompleted);
    EXPECT_EQ(fb.Source.Name, "Fallback source");
    EXPECT_EQ(fb.Source.URL, f.FallbackURL());
    EXPECT_EQ(fb.RangeStart, mirror.BytesRead);
    EXPECT_EQ(Ranges(f.fallback), std::vector<std::string>{RangeOf(mirror.BytesRead, 119'999)});
  }
}

TEST(DownloadWithFallback, AFastMirrorTakesOverTheRestOfASlowOne) {
  Fixture f(2, 400'000);
  // Its half would take the slow mirror over a minute, far beyond the fast one on a busy machine.
  f.M(1).SetRate(3 * 1024, 1024);
  // The fast mirror answers its range only once the slow one has delivered, so that the slow
  // attempt is under way, and measurably slower, when the fast one finishes.
  std::mutex mu;
  std::condition_variable cv;
  bool slowStarted = false;
  f.M(0).SetScript([&](const fakes::RequestRecord& rec) {
    if (rec.index == 2) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return slowStarted; });
    }
    return fakes::Behavior{};
  });
  DownloadOptions o = f.Options();
  const std::string slowURL = f.URL(1);
  o.OnProgress = [&](const download::Progress& p) {
    if (p.URL != slowURL) return;
    std::lock_guard lock(mu);
    slowStarted = true;
    cv.notify_all();
  };
  const auto t0 = Clock::now();
  auto r = f.Run(f.Sources(), f.FallbackURL(), o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0) << "not the minute the slow mirror needs";
  f.ExpectReplaced();

  const ProbeResult* slow = nullptr;
  for (const auto& p : r->SourceResults)
    if (p.Source.URL == slowURL) slow = &p;
  ASSERT_NE(slow, nullptr);
  EXPECT_TRUE(slow->TakenOver);
  EXPECT_TRUE(slow->Retired);
  EXPECT_EQ(slow->Error, "");
  EXPECT_GT(slow->BytesRead, 0);
  EXPECT_LT(slow->BytesRead, 200'000);
  EXPECT_EQ(slow->RangeStart, 200'000);
  // The fast mirror's third request (after the size probe and its own half) is the slow one's rest.
  const auto fast = Ranges(f.M(0));
  ASSERT_EQ(fast.size(), 3u);
  EXPECT_EQ(fast[1], RangeOf(0, 199'999));
  EXPECT_EQ(fast[2], RangeOf(200'000 + slow->BytesRead, 399'999));
  EXPECT_EQ(f.M(1).Requests().size(), 1u) << "a retired mirror takes no further range";
  EXPECT_TRUE(f.fallback.Requests().empty());
}

TEST(DownloadWithFallback, AStallEndsThatAttemptAndItsRestIsFetchedElsewhere) {
  fakes::Behavior beforeHeaders, afterBytes;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;  // the wait for the headers is bounded too
  afterBytes.stall = fakes::Stall::AfterBytes;
  afterBytes.stallAfter = 30'000;
  const std::tuple<const char*, fakes::Behavior, int64_t> cases[] = {
      {"silent before the headers", beforeHeaders, 0},
      {"silent after some bytes", afterBytes, 30'000},
  };
  for (const auto& [name, stall, fetched] : cases) {
    SCOPED_TRACE(name);
    Fixture f(1, 300'000);
    const std::string second = RangeOf(150'000, 299'999);
    std::mutex mu;
    int seen = 0;
    f.M(0).SetScript([&, stall = stall](const fakes::RequestRecord& rec) {
      std::lock_guard lock(mu);
      return rec.range == second && seen++ == 0 ? stall : fakes::Behavior{};  // only the first answer stalls
    });
    DownloadOptions o = f.Options();
    // A client whose own limits are long: the silence limit alone must end the wait.
    o.Client = fakes::PatientClient();
    o.NoProgressTimeout = 2s;
    const auto t0 = Clock::now();
    auto r = f.Run(f.SameURLSources(), f.FallbackURL(), o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0) << "the wait was left to the client";
    f.ExpectReplaced();
    const ProbeResult* stalled = nullptr;
    for (const auto& p : r->SourceResults)
      if (!p.Error.empty()) stalled = &p;
    ASSERT_NE(stalled, nullptr);
    EXPECT_EQ(stalled->Error, "下载源长时间无响应");
    EXPECT_EQ(stalled->RangeStart, 150'000);
    EXPECT_EQ(stalled->BytesRead, fetched);
    const auto ranges = Ranges(f.M(0));
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), RangeOf(150'000 + fetched, 299'999)), ranges.end());
    EXPECT_TRUE(f.fallback.Requests().empty()) << "the other mirror source picked the rest up";
    f.M(0).ReleaseStalls();
  }
}

TEST(DownloadWithFallback, ASilentSizeProbeAsksTheNextCandidate) {
  Fixture f(2, 100'000);
  fakes::Behavior silent;
  silent.stall = fakes::Stall::BeforeHeaders;
  f.M(0).SetSequence({silent});
  DownloadOptions o = f.Options();
  o.NoProgressTimeout = 2s;
  auto r = f.Run(f.Sources(), f.FallbackURL(), o);
  ASSERT_TRUE(r) << r.error().text;
  f.ExpectReplaced();
  EXPECT_EQ(Ranges(f.M(1))[0], "bytes=0-0");
  EXPECT_EQ(Ranges(f.M(0))[1], RangeOf(0, 49'999)) << "the silent mirror still gets its range";
  f.M(0).ReleaseStalls();
}

TEST(DownloadWithFallback, TheFirstSizeProbeAnswerDecidesThePath) {
  {
    SCOPED_TRACE("the first mirror answers 200: the probe path runs although the second serves ranges");
    Fixture f(2, 100'000);
    fakes::Behavior whole;
    whole.ignoreRange = true;
    f.M(0).SetScript([&](const fakes::RequestRecord&) { return whole; });
    DownloadOptions o = f.Options();
    o.ProbeSegmentBytes = 16 * 1024;
    auto r = f.Run(f.Sources(), f.FallbackURL(), o);
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    ASSERT_EQ(r->SourceResults.size(), 2u) << "the probe records";
    EXPECT_EQ(r->SourceResults[0].StatusCode, 200);
    EXPECT_FALSE(r->SourceResults[0].SupportsRange);
    EXPECT_EQ(r->SourceResults[1].StatusCode, 206);
    EXPECT_EQ(Ranges(f.M(0))[0], "bytes=0-0");
    for (const auto& range : Ranges(f.M(1))) EXPECT_NE(range, "bytes=0-0") << "later candidates are not asked";
  }
  {
    SCOPED_TRACE("every mirror fails the size probe, the fallback answers 206: the fallback fetches it all");
    Fixture f(1, 100'000);
    fakes::Behavior notFound;
    notFound.status = 404;
    f.M(0).SetSequence({}, notFound);
    auto r = f.Run(f.Sources(), f.FallbackURL(), f.Options());
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    f.ExpectDownloaderHeaders();
    EXPECT_EQ(Ranges(f.fallback), (std::vector<std::string>{"bytes=0-0", RangeOf(0, 99'999)}));
    ASSERT_EQ(r->SourceResults.size(), 2u);
    EXPECT_EQ(r->SourceResults[0].Error, "下载源不支持 Range：404 Not Found");
    EXPECT_FALSE(r->SourceResults[0].Fallback);
    EXPECT_TRUE(r->SourceResults[1].Fallback);
    EXPECT_TRUE(r->SourceResults[1].RangeCompleted);
    EXPECT_TRUE(r->UsedFallback);
  }
}

TEST(DownloadWithFallback, FailuresLeaveTheTargetAndNoTemporaryFile) {
  fakes::Behavior serverError;
  serverError.status = 500;
  {
    SCOPED_TRACE("leftovers and a blank fallback");
    Fixture f(1, 50'000);
    f.M(0).SetSequence({fakes::Behavior{}}, serverError);
    auto r = f.Run(f.Sources(), "   ", f.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "所有镜像源都未完成下载，且未配置兜底源");
    const DownloadResult& res = ResultOf(r);
    ASSERT_EQ(res.SourceResults.size(), 1u);
    EXPECT_EQ(res.SourceResults[0].Error, "下载源不支持 Range：500 Internal Server Error");
    EXPECT_EQ(res.BytesWritten, 0);
    f.ExpectUntouched();
  }
  {
    SCOPED_TRACE("the fallback fails too");
    Fixture f(1, 50'000);
    f.M(0).SetSequence({fakes::Behavior{}}, serverError);
    f.fallback.SetSequence({}, serverError);
    auto r = f.Run(f.Sources(), f.FallbackURL(), f.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载未完成：0/50000 bytes");
    EXPECT_EQ(ResultOf(r).SourceResults.size(), 2u);
    f.ExpectUntouched();
  }
  {
    SCOPED_TRACE("blank target");
    Fixture f(1, 50'000);
    auto r = download::DownloadWithFallback(core::Context::Background(), f.Sources(), f.FallbackURL(), "  ",
                                            f.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载目标路径为空");
    EXPECT_TRUE(f.M(0).Requests().empty());
  }
  {
    SCOPED_TRACE("digest mismatch keeps the old target");
    Fixture f(2, 50'000);
    DownloadOptions o = f.Options();
    o.ExpectedSHA256 = std::string(64, 'a');
    auto r = f.Run(f.Sources(), f.FallbackURL(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载文件 SHA256 不匹配：" + f.target);
    EXPECT_EQ(ResultOf(r).BytesWritten, 50'000);
    f.ExpectUntouched();
  }
}

TEST(DownloadWithFallback, BadPartialAnswersNeverCorruptTheFile) {
  // No digest is given: the answers' own checks must keep wrong bytes out of the file.
  const int64_t size = 300'000;
  const std::string second = RangeOf(150'000, 299'999);
  fakes::Behavior overrun, wrongStart, noContentRange, shortAnswer;
  overrun.overrun = true;
  wrongStart.wrongStart = 1000;
  wrongStart.contentRange = "bytes 151000-299999/300000";
  noContentRange.contentRange = "";
  shortAnswer.shortBy = 5000;
  struct Case {
    const char* name;
    std::string badRange;
    fakes::Behavior bad;
    std::string wantError;
  } cases[] = {
      {"206 running past the end asked", RangeOf(0, 149'999), overrun, "分片数据超出请求范围：bytes=0-149999"},
      {"206 starting elsewhere", second, wrongStart,
       "分片范围不符：请求 bytes=150000-299999，收到 Content-Range \"bytes 151000-299999/300000\""},
      {"206 without Content-Range", second, noContentRange,
       "分片范围不符：请求 bytes=150000-299999，收到 Content-Range \"\""},
      {"206 ending early", second, shortAnswer,
       "分片范围不符：请求 bytes=150000-299999，收到 Content-Range \"bytes 150000-294999/300000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, size);
    std::mutex mu;
    int seen = 0;
    f.M(0).SetScript([&](const fakes::RequestRecord& rec) {
      std::lock_guard lock(mu);
      return rec.range == c.badRange && seen++ == 0 ? c.bad : fakes::Behavior{};  // only the first answer is bad
    });
    auto r = f.Run(f.SameURLSources(), f.FallbackURL(), f.Options());
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    EXPECT_EQ(r->BytesWritten, size);
    int failed = 0;
    for (const auto& p : r->SourceResults) {
      if (p.Error.empty()) continue;
      ++failed;
      EXPECT_EQ(p.Error, c.wantError);
      // An overrun keeps the bytes of its own range; a wrong slice writes nothing.
      EXPECT_EQ(p.BytesRead, c.bad.overrun ? 150'000 : 0);
    }
    EXPECT_EQ(failed, 1);
  }
}

TEST(DownloadWithFallback, AStaleMirrorsBytesAreNeverWritten) {
  // The middle mirror holds another version of the file, twice the size: it answers the slice it is
  // asked for, but of a file whose total differs from the size probe's. With a digest the good
  // mirrors must still deliver; without one its bytes must not be committed as the file.
  const int64_t size = 300'000;
  for (const bool withDigest : {true, false}) {
    SCOPED_TRACE(withDigest ? "with a digest" : "without a digest");
    Fixture f(3, size);
    f.M(1).SetFile("/f.bin", std::string(2 * size, 'x'));
    DownloadOptions o = f.Options();
    if (withDigest) {
      const std::string ref = winpath::Join(f.dir, "ref.bin");
      testutil::WriteTextFile(ref, f.file);
      o.ExpectedSHA256 = download::FileSHA256(ref).value();
    }
    auto r = f.Run(f.Sources(), f.FallbackURL(), o);
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    EXPECT_EQ(r->BytesWritten, size);
    int stale = 0;
    for (const auto& p : r->SourceResults) {
      if (p.Source.URL != f.URL(1)) continue;
      ++stale;
      EXPECT_EQ(p.Error, "分片范围不符：请求 bytes=100000-199999，收到 Content-Range \"bytes 100000-199999/600000\"");
      EXPECT_EQ(p.BytesRead, 0);
    }
    EXPECT_EQ(stale, 1) << "the stale mirror takes no further range";
  }
}

TEST(DownloadWithFallback, RangeChunksOfUpToTheBufferAsTheBytesArrive) {
  // A range attempt takes whatever has come, at most BufferBytes, as one chunk: a trickle is
  // counted as it comes, a fast answer in full buffers, and a stall part-way through a chunk still
  // ends the attempt at the silence limit.
  struct Case {
    const char* name;
    size_t size;
    int64_t piece;
    int64_t stallAfter;  // 0: none
  } cases[] = {
      {"pieces of 1 byte", 300, 1, 0},
      {"pieces of 7 bytes", 2'100, 7, 0},
      {"pieces of 200 KiB", 1'000'000, 200 * 1024, 0},
      {"pieces of 7 bytes, then silence", 2'100, 7, 70},
  };
  constexpr int kBuffer = 128 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, c.size);
    fakes::Behavior pieces;
    pieces.pieceBytes = c.piece;
    pieces.pieceGap = c.piece < 1024 ? 1ms : 0ms;
    if (c.stallAfter > 0) {
      pieces.stall = fakes::Stall::AfterBytes;
      pieces.stallAfter = c.stallAfter;
    }
    f.M(0).SetSequence({fakes::Behavior{}}, pieces);  // the size probe passes, the range comes in pieces
    std::mutex mu;
    std::vector<int64_t> seen;
    DownloadOptions o = f.Options();
    o.BufferBytes = kBuffer;
    // The silence limit also bounds the size probe's wait for its headers, so even the stall's
    // is seconds.
    o.NoProgressTimeout = c.stallAfter > 0 ? 5s : 3s;
    // With the client's own limits long, a read that outlived the silence limit would show.
    o.Client = fakes::PatientClient();
    o.OnProgress = [&](const download::Progress& p) {
      std::lock_guard lock(mu);
      seen.push_back(p.DownloadedBytes);
    };
    const auto t0 = Clock::now();
    const int64_t runsBefore = download::bodyReadTotals().runs;
    auto r = f.Run(f.Sources(), "", o);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // A trickle never fills the client's buffer, so it is never asked for a run that would wait.
    if (c.piece < 1024) {
      EXPECT_EQ(download::bodyReadTotals().runs, runsBefore);
    }
    int64_t last = 0;
    for (int64_t d : seen) {
      EXPECT_GT(d, last);
      EXPECT_LE(d - last, kBuffer);
      last = d;
    }
    if (c.stallAfter > 0) {
      f.M(0).ReleaseStalls();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "所有镜像源都未完成下载，且未配置兜底源");
      const DownloadResult& res = ResultOf(r);
      ASSERT_EQ(res.SourceResults.size(), 1u);
      EXPECT_EQ(res.SourceResults[0].Error, "下载源长时间无响应");
      EXPECT_EQ(res.SourceResults[0].BytesRead, c.stallAfter);
      EXPECT_EQ(last, c.stallAfter) << "the bytes before the stall were counted";
      EXPECT_GE(took, 4.5);
      EXPECT_LT(took, 30.0) << "the stall outlived the silence limit";
      f.ExpectUntouched();
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    EXPECT_GE(seen.size(), 2u) << "progress comes as the bytes do, not once at the end";
    EXPECT_EQ(last, static_cast<int64_t>(c.size));
  }
}

TEST(DownloadWithFallback, CancelEndsTheTransferPromptly) {
  // Under Wine a blocked read ends only at its receive limit, which is the silence limit here, so
  // that limit is scaled down; on Windows closing the request ends it at once. A cancel left
  // unheeded would show far beyond it: the trickle takes a minute to complete, a stall ends only as
  // no progress (and its rest goes on elsewhere), and the client's own limits are a minute.
  fakes::Behavior stallsMidway;
  stallsMidway.stall = fakes::Stall::AfterBytes;
  stallsMidway.stallAfter = 20'000;
  const std::pair<const char*, std::optional<fakes::Behavior>> cases[] = {
      {"while data trickles in", std::nullopt},
      {"while the reads are blocked", stallsMidway},
  };
  for (const auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    Fixture f(1, 4'000'000);
    if (b)
      f.M(0).SetScript([&, b = *b](const fakes::RequestRecord& rec) { return rec.index > 1 ? b : fakes::Behavior{}; });
    else
      f.M(0).SetRate(64 * 1024, 8 * 1024);
    auto cc = core::WithCancel(core::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::set<int64_t> started;  // bytes counted so far, one entry per progress call
    DownloadOptions o = f.Options();
    o.NoProgressTimeout = 1s;
    o.BufferBytes = 8 * 1024;
    o.Client = fakes::PatientClient();
    o.OnProgress = [&](const download::Progress& p) {
      std::lock_guard lock(mu);
      started.insert(p.DownloadedBytes);
      cv.notify_all();
    };
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return started.size() >= 4; });
      lock.unlock();
      std::this_thread::sleep_for(50ms);  // let the attempts get into their next reads
      cancelledAt = Clock::now();
      cc.cancel();
    });
    auto r = f.Run(f.SameURLSources(), f.FallbackURL(), o, cc.ctx);
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().text;
    EXPECT_LT(std::chrono::duration<double>(ended - cancelledAt).count(), 20.0);
    EXPECT_TRUE(f.fallback.Requests().empty()) << "a cancelled transfer does not go on to the fallback";
    f.M(0).ReleaseStalls();
    f.ExpectUntouched();
  }
}

TEST(DownloadWithFallback, AFileSmallerThanTheMirrorCountLeavesTheLastMirrorIdle) {
  Fixture f(3, 2);
  auto r = f.Run(f.Sources(), f.FallbackURL(), f.Options());
  ASSERT_TRUE(r) << r.error().text;
  f.ExpectReplaced();
  EXPECT_EQ(r->SourceResults.size(), 2u);
  EXPECT_EQ(Ranges(f.M(0)), (std::vector<std::string>{"bytes=0-0", "bytes=0-0"}));
  EXPECT_EQ(Ranges(f.M(1)), std::vector<std::string>{"bytes=1-1"});
  EXPECT_TRUE(f.M(2).Requests().empty());
}

TEST(DownloadWithFallback, TheSlowSourceRuleEndsMirrorsButNeverTheFallback) {
  DownloadOptions scaled;
  scaled.MinimumBytesPerSecond = 1'000'000;
  scaled.SlowSourceMinDuration = 300ms;
  scaled.SlowSourceMaxDuration = 600ms;
  {
    SCOPED_TRACE("a mirror at 64 KiB/s is aborted and the fallback fetches its rest");
    Fixture f(1, 200'000);
    f.M(0).SetRate(64 * 1024, 8 * 1024);
    DownloadOptions o = f.Options();
    o.MinimumBytesPerSecond = scaled.MinimumBytesPerSecond;
    o.SlowSourceMinDuration = scaled.SlowSourceMinDuration;
    o.SlowSourceMaxDuration = scaled.SlowSourceMaxDuration;
    auto r = f.Run(f.Sources(), f.FallbackURL(), o);
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    ASSERT_EQ(r->SourceResults.size(), 2u);
    EXPECT_TRUE(std::regex_match(r->SourceResults[0].Error, std::regex("下载源速度低于阈值：[0-9]+ B/s")))
        << r->SourceResults[0].Error;
    EXPECT_FALSE(r->SourceResults[0].Retired);
    EXPECT_TRUE(r->SourceResults[1].Fallback);
  }
  {
    SCOPED_TRACE("a fallback at 64 KiB/s is the last resort and finishes");
    Fixture f(1, 120'000);
    fakes::Behavior serverError;
    serverError.status = 500;
    f.M(0).SetSequence({fakes::Behavior{}}, serverError);
    f.fallback.SetRate(64 * 1024, 8 * 1024);
    DownloadOptions o = f.Options();
    o.MinimumBytesPerSecond = scaled.MinimumBytesPerSecond;
    o.SlowSourceMinDuration = scaled.SlowSourceMinDuration;
    o.SlowSourceMaxDuration = scaled.SlowSourceMaxDuration;
    auto r = f.Run(f.Sources(), f.FallbackURL(), o);
    ASSERT_TRUE(r) << r.error().text;
    f.ExpectReplaced();
    ASSERT_EQ(r->SourceResults.size(), 2u);
    EXPECT_EQ(r->SourceResults[1].Error, "");
    EXPECT_TRUE(r->SourceResults[1].RangeCompleted);
    EXPECT_FALSE(r->SourceResults[1].Retired);
    EXPECT_TRUE(r->UsedFallback);
  }
}

}  // namespace
