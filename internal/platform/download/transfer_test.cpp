#include "internal/platform/download/transfer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/download/readrule.h"
#include "internal/platform/download/sha256.h"
#include "tests/fakes/mirror/fake_mirror.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;

using download::bodyReadRule;
using download::TempFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

std::string Digest(const std::string& bytes) {
  download::sha256Hasher h;
  h.Update(bytes.data(), bytes.size());
  return h.HexDigest();
}

TEST(BodyReadRule, PiecesUntilFullBuffersShowABacklogThenRuns) {
  constexpr size_t K = 1024, kRoom = 256 * K, kRun = 128 * K;
  struct Report {
    size_t ready, room;
  };
  using Step = bodyReadRule::step;
  auto repeat = [](std::vector<Report>& into, int n, Report r) { into.insert(into.end(), n, r); };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<Step> want;  // per report; an empty `want` means: every report read as a piece of itself
  };
  std::vector<Case> cases;
  {
    Case c{"a trickle is read as it comes", {}, {}};
    for (int i = 0; i < 200; ++i) c.reports.push_back({static_cast<size_t>(1 + i % 9), kRoom});
    cases.push_back(c);
  }
  {
    Case c{"a burst shorter than the backlog stays in pieces", {}, {}};
    repeat(c.reports, 15, {8 * K, kRoom});
    c.reports.push_back({5000, kRoom});
    repeat(c.reports, 15, {8 * K, kRoom});
    cases.push_back(c);
  }
  {
    Case c{"a backlog turns into runs until a report of less than a full buffer", {}, {}};
    repeat(c.reports, 16, {8 * K, kRoom});
    c.reports.push_back({8 * K, 20'000});  // a run never asks past the room
    c.reports.push_back({3'000, kRoom});   // what the client holds past the run's end
    c.reports.push_back({8 * K, kRoom});
    c.reports.push_back({100, kRoom});     // what the run left behind
    c.reports.push_back({100, kRoom});     // a fresh report of less: the link has slowed
    repeat(c.reports, 16, {8 * K, kRoom});
    for (int i = 0; i < 15; ++i) c.want.push_back({8 * K, false});
    c.want.push_back({kRun, true});
    c.want.push_back({20'000, true});
    c.want.push_back({3'000, false});
    c.want.push_back({kRun, true});
    c.want.push_back({100, false});
    c.want.push_back({100, false});
    for (int i = 0; i < 15; ++i) c.want.push_back({8 * K, false});  // the backlog is counted afresh
    c.want.push_back({kRun, true});
    cases.push_back(c);
  }
  {
    Case c{"a report that fills the room counts as full; what the room left behind decides nothing", {}, {}};
    repeat(c.reports, 15, {8 * K, kRoom});
    c.reports.push_back({8 * K, 300});    // the end of the buffer: 300 bytes taken, the rest stays
    c.reports.push_back({8 * K - 300, kRoom});
    c.reports.push_back({8 * K, kRoom});
    for (int i = 0; i < 15; ++i) c.want.push_back({8 * K, false});
    c.want.push_back({300, false});
    c.want.push_back({8 * K - 300, false});
    c.want.push_back({kRun, true});
    cases.push_back(c);
  }
  {
    Case c{"the rest of the first receive after the headers decides nothing", {}, {}};
    c.reports.push_back({7'000, kRoom});
    repeat(c.reports, 16, {8 * K, kRoom});
    c.want.push_back({7'000, false});
    for (int i = 0; i < 15; ++i) c.want.push_back({8 * K, false});
    c.want.push_back({kRun, true});
    cases.push_back(c);
  }
  {
    Case c{"a client that reports a run or more ready is read as it reports", {}, {}};
    repeat(c.reports, 4, {200 * K, kRoom});
    c.reports.push_back({300 * K, kRoom});
    c.want = {{200 * K, false}, {200 * K, false}, {200 * K, false}, {200 * K, false}, {kRoom, false}};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bodyReadRule rule;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      SCOPED_TRACE(i);
      const Step want = c.want.empty() ? Step{c.reports[i].ready, false} : c.want[i];
      const Step got = rule.Next(c.reports[i].ready, c.reports[i].room, kRun);
      EXPECT_EQ(got.ask, want.ask);
      EXPECT_EQ(got.run, want.run);
    }
  }
}

TEST(TempFile, TheDigestCheckedAtCommitIsOfTheWholeFileInAnyWriteOrder) {
  // Writes that land in order from the start are fed to the digest as they come, the rest is read
  // back at commit: whatever the order, the check must see exactly the file's bytes.
  const std::string content = Pattern(300'000);
  struct Write {
    int64_t at;
    size_t n;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    int64_t size;  // the size set first; 0: the file grows by the writes
  } cases[] = {
      {"in order", {{0, 100'000}, {100'000, 100'000}, {200'000, 100'000}}, 0},
      {"backwards", {{200'000, 100'000}, {100'000, 100'000}, {0, 100'000}}, 300'000},
      {"a later range lands before the one ahead of it",
       {{0, 50'000}, {150'000, 50'000}, {50'000, 100'000}, {200'000, 100'000}},
       300'000},
      {"the start last", {{100, 299'900}, {0, 100}}, 300'000},
      {"a tail that was never written reads as zeros", {{0, 200'000}}, 300'000},
  };
  const std::string dir = testutil::MakeTempSubdir("tempdigest");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.size > 0 ? std::string(static_cast<size_t>(c.size), '\0') : std::string();
    for (const Write& w : c.writes) {
      if (expected.size() < static_cast<size_t>(w.at) + w.n) expected.resize(static_cast<size_t>(w.at) + w.n, '\0');
      std::copy_n(content.data() + w.at, w.n, expected.begin() + w.at);
    }
    for (const bool right : {true, false}) {
      SCOPED_TRACE(right ? "the right digest" : "a wrong digest");
      const std::string target = winpath::Join(dir, "t.bin");
      testutil::WriteTextFile(target, "old");
      auto tmp = TempFile::Create(target);
      ASSERT_TRUE(tmp) << tmp.error().text;
      tmp->HashAsWritten();
      if (c.size > 0) {
        ASSERT_TRUE(tmp->SetSize(c.size));
      }
      for (const Write& w : c.writes) ASSERT_TRUE(tmp->WriteAt(w.at, content.data() + w.at, w.n));
      const std::string digest = Digest(expected);
      auto st = tmp->Commit(target, right ? digest : Digest(expected + "x"));
      if (right) {
        ASSERT_TRUE(st) << st.error().text;
        EXPECT_EQ(testutil::ReadTextFile(target), expected);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text, "下载文件 SHA256 不匹配：" + target);
        EXPECT_EQ(testutil::ReadTextFile(target), "old");
      }
    }
  }
}

TEST(TempFile, WritersOfDisjointRangesAtOnceGiveTheFilesDigest) {
  // Four writers, each its own quarter in chunks, all at once: the first quarter's chunks are fed
  // as they land while the others are written beside them.
  const std::string content = Pattern(4 * 256 * 1024 + 3);
  const std::string dir = testutil::MakeTempSubdir("tempdigest4");
  const std::string target = winpath::Join(dir, "t.bin");
  auto tmp = TempFile::Create(target);
  ASSERT_TRUE(tmp) << tmp.error().text;
  tmp->HashAsWritten();
  ASSERT_TRUE(tmp->SetSize(static_cast<int64_t>(content.size())));
  const size_t quarter = content.size() / 4;
  std::vector<std::thread> writers;
  for (size_t q = 0; q < 4; ++q) {
    writers.emplace_back([&, q] {
      const size_t from = q * quarter, to = q == 3 ? content.size() : from + quarter;
      for (size_t at = from; at < to; at += 7'001) {
        const size_t n = std::min<size_t>(7'001, to - at);
        EXPECT_TRUE(tmp->WriteAt(static_cast<int64_t>(at), content.data() + at, n));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto st = tmp->Commit(target, Digest(content));
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(testutil::ReadTextFile(target), content);
}

// The first ".quillmere-download-*" file in the folder, "" when there is none.
std::string TemporaryFileIn(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(core::Widen(winpath::Join(dir, ".quillmere-download-*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return "";
  ::FindClose(h);
  return winpath::Join(dir, core::Narrow(fd.cFileName));
}

TEST(TempFile, ANameSwappedDuringTheTransferNeverBecomesTheTarget) {
  // Another program of the same user tries, while the bytes still come, to move the temporary
  // file away and put a short file of its own under that name; the digest is fed as the bytes
  // are written, so it alone would not notice. The file is the transfer's from its creation to
  // its rename onto the target, on both ways of the downloader.
  const std::string file = Pattern(300'000);
  const std::string planted = "a short file put under the temporary name";
  struct Case {
    const char* name;
    bool ranges;  // the mirror serves byte ranges (the segmented way); else it answers 200 to every range
  } cases[] = {
      {"segmented transfer", true},
      {"probe path: a mirror answering 200 to a range", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Mirror mirror;
    ASSERT_TRUE(mirror.Start());
    mirror.SetFile("/pkg.zip", file);
    // The request that carries the file (a range past the size probe's, or the whole-file GET)
    // holds still part-way until the swap has been tried.
    constexpr int64_t kBefore = 100'000;
    mirror.SetScript([ranges = c.ranges](const fakes::RequestRecord& r) {
      fakes::Behavior b;
      b.ignoreRange = !ranges;
      if (ranges ? (!r.range.empty() && r.range != "bytes=0-0") : r.range.empty()) {
        b.stall = fakes::Stall::AfterBytes;
        b.stallAfter = kBefore;
      }
      return b;
    });
    const std::string dir = testutil::MakeTempSubdir("swap");
    const std::string target = winpath::Join(dir, "pkg.zip");
    const std::string away = winpath::Join(dir, "moved-away");
    testutil::WriteTextFile(target, "old");

    download::DownloadOptions o;
    o.ExpectedSHA256 = Digest(file);
    o.MinimumBytesPerSecond = 1;
    o.ProbeSegmentBytes = 16 * 1024;
    o.NoProgressTimeout = 60s;  // the stall lasts only until the swap has been tried
    core::Result<download::DownloadResult> got = core::Fail(core::NewError("not run"));
    std::thread transfer([&] {
      got = download::DownloadWithFallback(core::Context::Background(), {{"m", mirror.URL("/pkg.zip"), ""}}, "",
                                           target, o);
    });
    core::ScopeExit finish{[&] {
      mirror.ReleaseStalls();
      if (transfer.joinable()) transfer.join();
      ::DeleteFileW(core::FilePathW(away).c_str());  // there only when the move went through
    }};

    std::string tmp;
    for (int i = 0; i < 6000 && tmp.empty(); ++i) {
      bool stalled = false;
      for (const auto& r : mirror.Requests()) stalled |= r.bytesSent >= kBefore && r.end == fakes::RequestEnd::Open;
      if (stalled) tmp = TemporaryFileIn(dir);
      if (tmp.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(tmp.empty()) << "no transfer under way";

    const bool moved = ::MoveFileExW(core::FilePathW(tmp).c_str(), core::FilePathW(away).c_str(), 0) != FALSE;
    if (moved) testutil::WriteTextFile(tmp, planted);
    EXPECT_FALSE(moved) << "the temporary file was moved away during the transfer";
    core::UniqueFile writer(::CreateFileW(core::FilePathW(tmp).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(writer && !moved) << "another program could write into the temporary file";
    writer.reset();

    mirror.ReleaseStalls();
    transfer.join();
    const std::string now = testutil::ReadTextFile(target);
    if (got) {
      EXPECT_TRUE(now == file) << "success must mean the mirror's bytes; the target holds " << now.size()
                               << " bytes: " << core::Quote(now.substr(0, 60));
    } else {
      EXPECT_EQ(now, "old") << got.error().text;
    }
    EXPECT_EQ(TemporaryFileIn(dir), "") << "no temporary file stays behind";
  }
}

}  // namespace
