/*
 * Drives source selection, probing and the probe-then-transfer path against fake mirrors whose
 * answers can be slowed, stalled, cut short or refused. The selection cases work on hand-made
 * records, while the others start a Fixture, script its mirrors, run one download or probe round
 * and then compare the result with the mirrors' request logs and the target on disk. Scripted
 * answers are used up in request order, so a mirror's first answer goes to its probe and the next
 * to its transfer. With no sources given nothing is probed, and the fallback's first request is
 * already the transfer. Failure cases put an old target in place first and check that it survived.
 */
#include "internal/platform/download/probe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "internal/platform/download/transfer.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using download::DownloadOptions;
using download::DownloadResult;
using download::ProbeResult;
using download::Source;

// The byte depends on its position: i * 131 alone would repeat every 256 bytes, and i / 251 shifts
// each repeat. Index 0 gives 0, index 256 gives 1 and index 16384 gives 65, so a 16 KiB chunk
// written one buffer too early or late changes the file. The whole sequence repeats only after 251
// * 256 = 64,256 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Looks in `dir` itself and not below it, so callers pass the target's own folder. A folder that
// can't be opened gives an empty list, just like one without matches.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(dir, ".quillmere-download-*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  // FindFirstFileW has already filled `fd` with the first match, so the name is taken before
  // FindNextFileW overwrites it.
  do out.push_back(core::Narrow(fd.cFileName));
  while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return out;
}

// Sets just the URL, the speed and the error and leaves the rest at its defaults, which is enough
// for the selection cases.
ProbeResult Speed(const std::string& url, double bps, std::string error = "") {
  ProbeResult r;
  r.Source.URL = url;
  r.BytesPerSecond = bps;
  r.Error = std::move(error);
  return r;
}

// A file served by one mirror, a target folder, and a target that already holds an old file.
struct Fixture {
  fakes::Mirror mirror{"m1"};
  fakes::Mirror fallback{"fallback"};
  // 200,000 bytes is about twelve times the 16 KiB probe segment, so a probe can't be mistaken for
  // a whole transfer.
  std::string file = Pattern(200'000);
  std::string dir = testutil::MakeTempSubdir("dl");
  // Built from `dir`, which therefore has to be declared first. The fixture doesn't create "sub",
  // so a case that skips OldTarget also relies on the transfer to make the parent folder.
  std::string target = winpath::Join(dir, "sub", "gcc.zip");
  // EXPECT rather than ASSERT, because a fatal assertion returns from the function and can't be
  // used in a constructor. A mirror that fails to start is reported, but the test body still runs.
  Fixture() {
    EXPECT_TRUE(mirror.Start());
    EXPECT_TRUE(fallback.Start());
    mirror.SetFile("/gcc.zip", file);
    fallback.SetFile("/gcc.zip", file);
  }
  void OldTarget() { testutil::WriteTextFile(target, "old"); }
  // Needs OldTarget to have been called before the download. It checks both halves of a clean
  // failure: the old content is still there, and no temporary file is left beside it.
  void ExpectUntouched() {
    EXPECT_EQ(testutil::ReadTextFile(target), "old");
    EXPECT_TRUE(TempLeftovers(winpath::Dir(target)).empty());
  }
  // The minimum is 1 and not 0 because zero or less is replaced by the default of 524,288 bytes
  // per second. The probe timeout of 3 s leaves room for the deliberately slow mirror, whose probe
  // takes about 2 s.
  DownloadOptions Options() const {
    DownloadOptions o;
    o.ProbeSegmentBytes = 16 * 1024;
    o.MinimumBytesPerSecond = 1;  // any working source is fast enough unless a case says otherwise
    o.ProbeTimeout = 3s;
    o.NoProgressTimeout = 2s;
    return o;
  }
};

// Minimums of 0 and -5 both select the default. In the first row "b" drops out at 300,000, and "c"
// ties with "a" at 2,000,000; a later record has to be strictly faster, so "a" stays.
TEST(SelectFastestSource, PicksTheFirstOfTheFastestEligible) {
  // Decimal, unlike the default minimum of 512 * 1024, so 1 * MB is comfortably above that
  // default.
  const int64_t MB = 1'000'000;
  struct Case {
    const char* name;
    std::vector<ProbeResult> results;
    int64_t minimum;
    std::string fallback;
    std::string wantURL;
    bool wantFallback;
  } cases[] = {
      {"equal speeds keep the earlier; 300 KB/s is below 512 KiB/s",
       {Speed("a", 2 * MB), Speed("b", 300'000), Speed("c", 2 * MB)}, 0, "fb", "a", false},
      {"a strictly faster later record wins", {Speed("a", 1 * MB), Speed("b", 3 * MB), Speed("c", 2 * MB)}, 0, "fb",
       "b", false},
      {"a failed probe is never eligible", {Speed("a", 9 * MB, "HTTP 404 Not Found"), Speed("b", 1 * MB)}, 0, "fb", "b",
       false},
      {"the default minimum is inclusive", {Speed("a", 524'287), Speed("b", 524'288)}, -5, "fb", "b", false},
      {"a given minimum", {Speed("a", 2 * MB)}, 3 * MB, " fb ", "fb", true},
      {"every probe too slow: trimmed fallback", {Speed("a", 100), Speed("b", 200)}, 0, "  https://u/f  ",
       "https://u/f", true},
      {"nothing and no fallback", {}, 0, "   ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = download::SelectFastestSource(c.results, c.minimum, c.fallback);
    EXPECT_EQ(got.URL, c.wantURL);
    EXPECT_EQ(got.UsedFallback, c.wantFallback);
  }
}

// The later checks use fixed indexes, so the order of `sources` matters: a record must sit at its
// source's place whatever order the parallel probes end in.
TEST(ProbeSources, ProbesEverySourceInPlaceWithAShortRange) {
  Fixture f;
  fakes::Behavior notFound, ignoresRange, chunked, silent;
  notFound.status = 404;
  ignoresRange.ignoreRange = true;
  chunked.chunked = true;
  silent.stall = fakes::Stall::BeforeHeaders;
  f.mirror.SetFile("/missing", "");
  f.mirror.SetPathBehavior("/missing", notFound);
  f.mirror.SetFile("/whole", f.file);
  f.mirror.SetPathBehavior("/whole", ignoresRange);
  f.mirror.SetFile("/chunked", f.file);
  f.mirror.SetPathBehavior("/chunked", chunked);
  f.fallback.SetScript([&](const fakes::RequestRecord&) { return silent; });

  // The first entry has a blank name, a padded URL and a kind in mixed case with blanks, to show
  // that the record holds the normalised source and not the one passed in.
  const std::vector<Source> sources = {
      {"", "  " + f.mirror.URL("/gcc.zip") + " ", " Range "},
      {"blank", "   ", ""},
      {"missing", f.mirror.URL("/missing"), ""},
      {"whole", f.mirror.URL("/whole"), "direct"},
      {"chunked", f.mirror.URL("/chunked"), ""},
      {"silent", f.fallback.URL("/gcc.zip"), ""},
  };
  download::ProbeOptions o;
  // Gives the header "bytes=0-999", since the last position of a byte range is inclusive.
  o.SegmentBytes = 1000;
  // Long enough for a loaded machine to answer the good sources, short against the silent one,
  // which without the probe's own limit would hold on until the client's wait for the headers ends.
  o.Timeout = 3s;
  o.Client = fakes::PatientClient();
  const auto t0 = Clock::now();
  const auto r = download::ProbeSources(core::Context::Background(), sources, o);
  EXPECT_LT(Seconds(t0), 30.0) << "a silent source is cut off at the probe timeout";
  // Released only after the time was taken, so the probe's timeout must have ended the wait and
  // not the mirror finally answering.
  f.fallback.ReleaseStalls();
  ASSERT_EQ(r.size(), sources.size());

  // Normalised source, 206 with a declared length, exactly the segment read.
  EXPECT_EQ(r[0].Source.URL, f.mirror.URL("/gcc.zip"));
  // A blank name is replaced by the trimmed URL.
  EXPECT_EQ(r[0].Source.Name, f.mirror.URL("/gcc.zip"));
  EXPECT_EQ(r[0].Source.Kind, "range");
  EXPECT_EQ(r[0].StatusCode, 206);
  EXPECT_TRUE(r[0].SupportsRange);
  // For a 206 the declared length is that of the part sent, here 1000. The total of 200,000 comes
  // from Content-Range and isn't part of this record.
  EXPECT_EQ(r[0].ContentLength, 1000);
  EXPECT_EQ(r[0].BytesRead, 1000);
  EXPECT_GT(r[0].BytesPerSecond, 0);
  EXPECT_GT(r[0].Duration.count(), 0);
  EXPECT_EQ(r[0].Error, "");

  EXPECT_EQ(r[1].Source.Name, "blank");
  EXPECT_EQ(r[1].Error, "下载地址为空");
  // Status 0 means that no answer was received; the blank URL is rejected before a thread is
  // started for it.
  EXPECT_EQ(r[1].StatusCode, 0);

  EXPECT_EQ(r[2].StatusCode, 404);
  EXPECT_EQ(r[2].Error, "HTTP 404 Not Found");
  // A status outside 200 to 299 returns before the body is read, so the speed keeps its initial 0.
  EXPECT_EQ(r[2].BytesPerSecond, 0);
  EXPECT_FALSE(r[2].SupportsRange);

  // A 200 to the ranged request is read the same way; a direct source is probed like any other.
  EXPECT_EQ(r[3].StatusCode, 200);
  EXPECT_FALSE(r[3].SupportsRange);
  // The declared length is the whole file, yet reading stops at the segment's 1000 bytes, so a
  // server that ignores ranges doesn't turn the probe into a full download.
  EXPECT_EQ(r[3].ContentLength, 200'000);
  EXPECT_EQ(r[3].BytesRead, 1000);
  EXPECT_EQ(r[3].Error, "");

  EXPECT_EQ(r[4].StatusCode, 206);
  // A chunked answer declares no length, so the -1 set at the start of the probe remains.
  EXPECT_EQ(r[4].ContentLength, -1);
  EXPECT_EQ(r[4].BytesRead, 1000);

  EXPECT_EQ(r[5].StatusCode, 0);
  EXPECT_EQ(r[5].ContentLength, -1);
  EXPECT_NE(r[5].Error, "");
  EXPECT_EQ(r[5].BytesPerSecond, 0);
  // With a speed of 0 the record misses even the lowest useful minimum.
  EXPECT_FALSE(r[5].FastEnough(1));

  // Probes run in parallel, so the log's order isn't fixed; the loop checks what the requests have
  // in common and doesn't tie an index to a source.
  for (const auto& req : f.mirror.Requests()) {
    EXPECT_EQ(req.range, "bytes=0-999") << req.path;
    EXPECT_EQ(req.userAgent, "Quillmere/1.0");
    EXPECT_EQ(req.accept, "*/*");
  }
  // The entries at 0, 2, 3 and 4. The blank one sends nothing, and the silent one belongs to the
  // other mirror.
  EXPECT_EQ(f.mirror.Requests().size(), 4u);
}

TEST(DownloadWithProbes, WithoutSourcesFetchesTheFallbackDirectly) {
  Fixture f;
  f.OldTarget();
  // The blanks around the URL must be trimmed before it is used and reported, as the check of
  // SourceURL shows.
  auto r = download::DownloadWithProbes(core::Context::Background(), {}, " " + f.fallback.URL("/gcc.zip") + " ",
                                        f.target, f.Options());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->SourceURL, f.fallback.URL("/gcc.zip"));
  EXPECT_TRUE(r->UsedFallback);
  EXPECT_TRUE(r->SourceResults.empty());
  EXPECT_EQ(r->BytesWritten, 200'000);
  EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
  EXPECT_TRUE(TempLeftovers(winpath::Dir(f.target)).empty());
  const auto log = f.fallback.Requests();
  // Exactly one request, without a range: the fallback is fetched directly and never probed.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[0].userAgent, "Quillmere/1.0");
  EXPECT_EQ(log[0].accept, "*/*");
}

TEST(DownloadWithProbes, FetchesTheFastestMirrorEvenADirectOne) {
  Fixture f;
  fakes::Mirror fast{"fast"};
  ASSERT_TRUE(fast.Start());
  fast.SetFile("/gcc.zip", f.file);
  f.mirror.SetRate(8 * 1024, 2 * 1024);  // its 16 KiB probe takes about 2 s: slower than any loaded machine

  std::vector<std::string> reported;
  // Every source is fast enough (the fixture's minimum), so the speeds alone decide, and the slow
  // mirror, listed first, would win any tie: a loopback probe, however busy the machine, only has
  // to beat the 2 s the slow one takes.
  DownloadOptions o = f.Options();
  // Needs no lock, because the records are reported on the calling thread after the probe threads
  // have been joined. That also gives source order, although "fast" finishes first.
  o.OnProbeResult = [&](const ProbeResult& p) { reported.push_back(p.Source.Name); };
  auto r = download::DownloadWithProbes(core::Context::Background(),
                                        {{"slow", f.mirror.URL("/gcc.zip"), ""}, {"fast", fast.URL("/gcc.zip"), "direct"}},
                                        f.fallback.URL("/gcc.zip"), f.target, o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(reported, (std::vector<std::string>{"slow", "fast"}));
  EXPECT_EQ(r->SourceURL, fast.URL("/gcc.zip"));
  EXPECT_FALSE(r->UsedFallback);
  ASSERT_EQ(r->SourceResults.size(), 2u);
  // Three times the rate of 8 KiB/s set above, so the check shows that throttling took effect
  // without depending on exact timing.
  EXPECT_LT(r->SourceResults[0].BytesPerSecond, 24 * 1024);
  EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
  EXPECT_EQ(f.mirror.Requests().size(), 1u) << "the slow mirror is only probed";
  // One request for the probe and one for the transfer. All probes end before the transfer starts,
  // so index 1 is the transfer.
  ASSERT_EQ(fast.Requests().size(), 2u);
  EXPECT_EQ(fast.Requests()[1].range, "") << "the chosen source is read whole, from the start";
  EXPECT_TRUE(f.fallback.Requests().empty());
}

TEST(DownloadWithProbes, AFailedMirrorFallsBackOnce) {
  fakes::Behavior serverError, notFound;
  serverError.status = 500;
  notFound.status = 404;
  {
    SCOPED_TRACE("mirror 500, fallback 404");
    Fixture f;
    f.OldTarget();
    f.mirror.SetSequence({fakes::Behavior{}}, serverError);  // the probe passes, the transfer fails
    // With an empty sequence the second argument answers from the first request on.
    f.fallback.SetSequence({}, notFound);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), ""}},
                                          f.fallback.URL("/gcc.zip"), f.target, f.Options());
    ASSERT_FALSE(r);
    // The mirror's error is formatted into the message, and wrapping appends the fallback's error
    // after it. The cause is therefore the fallback's error, and the mirror's survives only as
    // text.
    EXPECT_EQ(r.error().text, "镜像下载失败：下载失败：500 Internal Server Error；兜底源下载也失败：下载失败：404 Not Found");
    ASSERT_NE(r.error().cause, nullptr);
    EXPECT_EQ(r.error().cause->text, "下载失败：404 Not Found");
    const DownloadResult* res = core::FindPayload<DownloadResult>(r.error());
    ASSERT_NE(res, nullptr);
    // When both fail, the result names the mirror that was chosen and not the fallback tried last.
    EXPECT_EQ(res->SourceURL, f.mirror.URL("/gcc.zip"));
    EXPECT_FALSE(res->UsedFallback);
    EXPECT_EQ(res->BytesWritten, 0);
    EXPECT_EQ(res->SourceResults.size(), 1u);
    EXPECT_EQ(f.fallback.Requests().size(), 1u);
    f.ExpectUntouched();
  }
  {
    SCOPED_TRACE("mirror 500, fallback delivers");
    Fixture f;
    f.mirror.SetSequence({fakes::Behavior{}}, serverError);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), ""}},
                                          f.fallback.URL("/gcc.zip"), f.target, f.Options());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->SourceURL, f.fallback.URL("/gcc.zip"));
    EXPECT_TRUE(r->UsedFallback);
    EXPECT_EQ(r->BytesWritten, 200'000);
    EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
  }
  {
    SCOPED_TRACE("nothing eligible: the fallback's own failure is not retried");
    Fixture f;
    f.OldTarget();
    // The mirror already fails its probe, so the fallback is the first choice. The second attempt
    // is made only after a chosen mirror failed, which is why the error comes through unwrapped
    // and one request is logged.
    f.mirror.SetSequence({}, notFound);
    f.fallback.SetSequence({}, notFound);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), ""}},
                                          f.fallback.URL("/gcc.zip"), f.target, f.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载失败：404 Not Found");
    const DownloadResult* res = core::FindPayload<DownloadResult>(r.error());
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->UsedFallback);
    EXPECT_EQ(res->SourceURL, f.fallback.URL("/gcc.zip"));
    EXPECT_EQ(f.fallback.Requests().size(), 1u);
    EXPECT_EQ(f.mirror.Requests().size(), 1u);
    f.ExpectUntouched();
  }
  {
    SCOPED_TRACE("nothing eligible and no fallback");
    Fixture f;
    f.mirror.SetSequence({}, notFound);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), ""}}, "  ",
                                          f.target, f.Options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "没有可用下载源");
    // The payload is attached even though no transfer was started, so a caller can still show why
    // each source was turned down.
    const DownloadResult* res = core::FindPayload<DownloadResult>(r.error());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->SourceURL, "");
    EXPECT_TRUE(res->UsedFallback);
    ASSERT_EQ(res->SourceResults.size(), 1u);
    EXPECT_EQ(res->SourceResults[0].Error, "HTTP 404 Not Found");
    EXPECT_EQ(res->BytesWritten, 0);
  }
}

TEST(DownloadWithProbes, AnswerWithoutLengthReportsTotalMinusOne) {
  Fixture f;
  fakes::Behavior chunked;
  chunked.chunked = true;
  f.fallback.SetSequence({}, chunked);
  std::vector<download::Progress> seen;
  DownloadOptions o = f.Options();
  o.BufferBytes = 16 * 1024;
  o.OnProgress = [&](const download::Progress& p) { seen.push_back(p); };
  auto r = download::DownloadWithProbes(core::Context::Background(), {}, f.fallback.URL("/gcc.zip"), f.target, o);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
  // Chunks hold at most 16,384 bytes, so 200,000 bytes need at least 13 reports; the integer
  // division gives a slightly looser bound of 12.
  ASSERT_GE(seen.size(), 200'000u / (16 * 1024));
  int64_t last = 0;
  for (const auto& p : seen) {
    EXPECT_EQ(p.TotalBytes, -1);
    EXPECT_EQ(p.URL, f.fallback.URL("/gcc.zip"));
    // Strictly greater: no report may repeat a count or come before the first byte.
    EXPECT_GT(p.DownloadedBytes, last);
    EXPECT_LE(p.DownloadedBytes - last, 16 * 1024);
    EXPECT_GT(p.SpeedBytesPerSecond, 0);
    last = p.DownloadedBytes;
  }
  EXPECT_EQ(last, 200'000);
}

TEST(DownloadWithProbes, AChunkedBodyCutShortOfTheProbedSizeFails) {
  // The transfer's answer declares no length, so only the size the probe revealed (a 206's total,
  // or a 200's length) tells a body cut before its last chunk from a whole one.
  fakes::Behavior whole, cutShort;
  whole.ignoreRange = true;
  cutShort.chunked = true;
  cutShort.cut = fakes::Cut::Graceful;
  cutShort.cutAfter = 100'000;
  const std::pair<const char*, fakes::Behavior> probes[] = {{"206 probe", fakes::Behavior{}}, {"200 probe", whole}};
  for (const auto& [name, probe] : probes) {
    SCOPED_TRACE(name);
    Fixture f;
    f.OldTarget();
    // The first answer serves the probe and reveals 200,000 bytes; the second serves the transfer
    // and ends after 100,000.
    f.mirror.SetSequence({probe}, cutShort);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), "direct"}},
                                          "", f.target, f.Options());
    ASSERT_FALSE(r) << "a half-sent file was committed";
    EXPECT_EQ(r.error().text, "unexpected EOF");
    ASSERT_EQ(f.mirror.Requests().size(), 2u);
    EXPECT_EQ(f.mirror.Requests()[1].bytesSent, 100'000);
    f.ExpectUntouched();
  }
  {
    SCOPED_TRACE("the fallback delivers what the mirror cut short");
    Fixture f;
    // The size learned from the mirror's probe isn't passed on to the fallback's transfer, which
    // is judged by its own answer. Comparing the whole file also shows that none of the mirror's
    // half remains in it.
    f.mirror.SetSequence({fakes::Behavior{}}, cutShort);
    auto r = download::DownloadWithProbes(core::Context::Background(), {{"m1", f.mirror.URL("/gcc.zip"), "direct"}},
                                          f.fallback.URL("/gcc.zip"), f.target, f.Options());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->UsedFallback);
    EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
  }
}

TEST(DownloadWithProbes, TheDigestDecidesBeforeTheTargetIsReplaced) {
  Fixture f;
  // Kept in `dir` and not in the target's folder, away from the files that the download handles.
  const std::string source = winpath::Join(f.dir, "reference.bin");
  testutil::WriteTextFile(source, f.file);
  const std::string digest = download::FileSHA256(source).value();
  struct Case {
    const char* name;
    std::string expected;
    bool ok;
  } cases[] = {
      {"upper-case digest with blanks matches", "  " + core::ToUpperASCII(digest) + " ", true},
      {"another digest", std::string(64, '0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, and the first replaces the target. The old content has to be
    // written again for the second, which expects to find it.
    f.OldTarget();
    DownloadOptions o = f.Options();
    o.ExpectedSHA256 = c.expected;
    auto r = download::DownloadWithProbes(core::Context::Background(), {}, f.fallback.URL("/gcc.zip"), f.target, o);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
    } else {
      EXPECT_EQ(r.error().text, "下载文件 SHA256 不匹配：" + f.target);
      f.ExpectUntouched();
    }
  }
}

TEST(DownloadWithProbes, AStalledSourceEndsWithNoProgressInsteadOfHanging) {
  fakes::Behavior beforeHeaders, afterHeaders, afterBytes;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;
  afterHeaders.stall = fakes::Stall::AfterHeaders;
  afterBytes.stall = fakes::Stall::AfterBytes;
  afterBytes.stallAfter = 50'000;
  const std::pair<const char*, fakes::Behavior> cases[] = {
      {"silent before the headers", beforeHeaders},
      {"silent after the headers", afterHeaders},
      {"silent after some bytes", afterBytes},
  };
  for (const auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    f.OldTarget();
    f.fallback.SetSequence({}, b);
    DownloadOptions o = f.Options();
    o.NoProgressTimeout = 300ms;
    // A client whose own limits are long: the silence limit alone must end the wait.
    o.Client = fakes::PatientClient();
    const auto t0 = Clock::now();
    auto r = download::DownloadWithProbes(core::Context::Background(), {}, f.fallback.URL("/gcc.zip"), f.target, o);
    EXPECT_LT(Seconds(t0), 30.0) << "the wait was left to the client's own limits";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载源长时间无响应");
    // The sentinel lets callers recognise the silence limit without comparing message text.
    EXPECT_TRUE(r.error().Is(download::ErrNoProgress()));
    f.fallback.ReleaseStalls();
    f.ExpectUntouched();
  }
}

TEST(DownloadWithProbes, ChunksOfUpToTheBufferAsTheBytesArrive) {
  // However the answer arrives, a chunk is whatever has come, at most BufferBytes: a trickle is
  // reported as it comes, a fast answer in full buffers, and every byte lands in its place.
  struct Case {
    const char* name;
    size_t size;
    int64_t piece;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"pieces of 1 byte", 300, 1, 1ms},
      {"pieces of 7 bytes", 2'100, 7, 1ms},
      {"pieces of 200 KiB", 1'000'000, 200 * 1024, 0ms},
  };
  constexpr int kBuffer = 128 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.file = Pattern(c.size);
    f.fallback.SetFile("/gcc.zip", f.file);
    fakes::Behavior pieces;
    pieces.pieceBytes = c.piece;
    pieces.pieceGap = c.gap;
    f.fallback.SetSequence({}, pieces);
    std::vector<int64_t> seen;
    DownloadOptions o = f.Options();
    o.BufferBytes = kBuffer;
    o.OnProgress = [&](const download::Progress& p) {
      seen.push_back(p.DownloadedBytes);
      EXPECT_EQ(p.TotalBytes, static_cast<int64_t>(c.size));
    };
    // The counter also covers earlier transfers, so only its change during this download is
    // compared.
    const int64_t runsBefore = download::bodyReadTotals().runs;
    auto r = download::DownloadWithProbes(core::Context::Background(), {}, f.fallback.URL("/gcc.zip"), f.target, o);
    ASSERT_TRUE(r) << r.error().text;
    // A trickle never fills the client's buffer, so it is never asked for a run that would wait.
    if (c.piece < 1024) {
      EXPECT_EQ(download::bodyReadTotals().runs, runsBefore);
    }
    EXPECT_EQ(testutil::ReadTextFile(f.target), f.file);
    // The 300 and 2,100 byte files fit into one 128 KiB buffer, so a transfer that filled its
    // buffer before reporting would report just once. The 1,000,000 byte file needs at least 8
    // reports in any case.
    ASSERT_GE(seen.size(), 2u) << "progress comes as the bytes do, not once at the end";
    int64_t last = 0;
    for (int64_t d : seen) {
      EXPECT_GT(d, last);
      EXPECT_LE(d - last, kBuffer);
      last = d;
    }
    EXPECT_EQ(last, static_cast<int64_t>(c.size));
  }
  {
    SCOPED_TRACE("a stall part-way through a chunk");
    Fixture f;
    f.OldTarget();
    fakes::Behavior trickleThenStall;
    trickleThenStall.pieceBytes = 7;
    trickleThenStall.pieceGap = 1ms;
    trickleThenStall.stall = fakes::Stall::AfterBytes;
    // Ten pieces of 7 bytes, far less than one buffer, so the stall comes while the chunk is still
    // mostly empty.
    trickleThenStall.stallAfter = 70;
    f.fallback.SetSequence({}, trickleThenStall);
    DownloadOptions o = f.Options();
    o.BufferBytes = kBuffer;
    o.NoProgressTimeout = 500ms;
    // With the client's own limits long, a read that outlived the silence limit would show.
    o.Client = fakes::PatientClient();
    int64_t reported = 0;
    o.OnProgress = [&](const download::Progress& p) { reported = p.DownloadedBytes; };
    const auto t0 = Clock::now();
    auto r = download::DownloadWithProbes(core::Context::Background(), {}, f.fallback.URL("/gcc.zip"), f.target, o);
    const double took = Seconds(t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "下载源长时间无响应");
    EXPECT_EQ(reported, 70) << "the bytes before the stall were reported";
    // Just under the 500 ms limit, to show that the wait wasn't given up early.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 30.0) << "the stall outlived the silence limit";
    f.fallback.ReleaseStalls();
    f.ExpectUntouched();
  }
}

TEST(DownloadWithProbes, CancelMidTransferEndsItPromptly) {
  // Under Wine a read that is already blocked ends only at its receive limit, which is the silence
  // limit here, so that limit is scaled down; on Windows closing the request ends it at once. A
  // cancel left unheeded would show far beyond it: the trickle takes a minute to complete, a stall
  // ends only as no progress, and the client's own limits are a minute.
  fakes::Behavior throttled, stallsMidway;
  // At this rate 4,000,000 bytes take about 61 s, so the transfer can't simply finish before the
  // cancel.
  throttled.bytesPerSecond = 64 * 1024;
  stallsMidway.stall = fakes::Stall::AfterBytes;
  // More than four 8 KiB buffers arrive before the stall, so progress is reported and the
  // canceller is woken.
  stallsMidway.stallAfter = 40'000;
  const std::pair<const char*, fakes::Behavior> cases[] = {
      {"while data trickles in", throttled},
      {"while a read is blocked", stallsMidway},
  };
  for (const auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    f.OldTarget();
    f.file = Pattern(4'000'000);
    f.fallback.SetFile("/gcc.zip", f.file);
    f.fallback.SetSequence({}, b);
    auto cc = core::WithCancel(core::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    DownloadOptions o = f.Options();
    o.NoProgressTimeout = 700ms;
    o.BufferBytes = 8 * 1024;
    o.Client = fakes::PatientClient();
    o.OnProgress = [&](const download::Progress&) {
      std::lock_guard lock(mu);
      started = true;
      cv.notify_all();
    };
    // Written by the canceller and read here only after join, which orders the two accesses
    // without a lock.
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::unique_lock lock(mu);
      // The predicate covers progress that came before the wait began. After 5 s without any the
      // thread goes on and cancels anyway, so the join can't hang on it.
      cv.wait_for(lock, 5s, [&] { return started; });
      // Unlocked before the sleep; otherwise the progress callback would block on `mu`, and the
      // transfer couldn't reach its next read.
      lock.unlock();
      std::this_thread::sleep_for(150ms);  // let the transfer get into its next read
      cancelledAt = Clock::now();
      cc.cancel();
    });
    auto r = download::DownloadWithProbes(cc.ctx, {}, f.fallback.URL("/gcc.zip"), f.target, o);
    const auto ended = Clock::now();
    // Joined before the first ASSERT, which may leave the loop body early: destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r);
    // Must be the cancel and not the silence limit. The cancel comes about 150 ms after the first
    // progress, well within the 700 ms of silence allowed.
    EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().text;
    EXPECT_LT(std::chrono::duration<double>(ended - cancelledAt).count(), 20.0);
    f.fallback.ReleaseStalls();
    f.ExpectUntouched();
  }
}

}  // namespace
