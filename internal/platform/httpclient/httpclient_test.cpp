#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/httpclient/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/mirror/fake_mirror.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The body read the way the downloader reads it: ask how much is ready, then take exactly that.
core::Result<std::string> ReadAsReported(httpclient::Response& r) {
  std::string body;
  std::vector<char> buf;
  for (;;) {
    auto ready = r.Available();
    if (!ready) return core::Fail(ready.error());
    if (*ready == 0) return body;
    buf.resize(*ready);
    auto n = r.ReadMany(buf.data(), *ready);
    if (!n) return core::Fail(n.error());
    EXPECT_EQ(*n, *ready) << "what was reported ready is there at once";
    body.append(buf.data(), *n);
  }
}

struct Served {
  fakes::Mirror mirror;
  std::string file = Pattern(50'000);
  Served() {
    EXPECT_TRUE(mirror.Start());
    mirror.SetFile("/f.bin", file);
  }
};

TEST(HttpClient, AnswersCarryStatusHeadersAndStreamedBody) {
  Served s;
  fakes::Behavior chunked;
  chunked.chunked = true;
  fakes::Behavior failing;
  failing.status = 500;
  s.mirror.SetPathBehavior("/chunked", chunked);
  s.mirror.SetFile("/chunked", s.file);
  s.mirror.SetPathBehavior("/fail", failing);
  struct Case {
    const char* name;
    std::string path;
    std::vector<httpclient::Header> headers;
    int status;
    std::string statusText;
    int64_t length;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"whole file", "/f.bin", {}, 200, "200 OK", 50'000, s.file, ""},
      {"range", "/f.bin", {{"Range", "bytes=10-19"}}, 206, "206 Partial Content", 10, s.file.substr(10, 10),
       "bytes 10-19/50000"},
      {"not found", "/missing", {}, 404, "404 Not Found", 10, "Not Found\n", ""},
      {"server failure", "/fail", {}, 500, "500 Internal Server Error", 22, "Internal Server Error\n", ""},
      {"chunked: no declared length", "/chunked", {}, 200, "200 OK", -1, s.file, ""},
  };
  httpclient::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::Request req;
    req.url = s.mirror.URL(c.path);
    req.headers = c.headers;
    auto r = client.Do(core::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->StatusCode(), c.status);
    EXPECT_EQ(r->Status(), c.statusText);
    EXPECT_EQ(r->ContentLength(), c.length);
    EXPECT_EQ(r->HeaderValue("content-range"), c.contentRange);
    // Small reads: the body comes as a stream, not in one piece.
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text;
      ASSERT_LE(*n, sizeof buf);
      if (*n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body, c.body);
    auto ended = r->Available();
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(*ended, 0u) << "nothing is ready after the end";

    auto again = client.Do(core::Context::Background(), req);
    ASSERT_TRUE(again) << again.error().text;
    auto reported = ReadAsReported(*again);
    ASSERT_TRUE(reported) << reported.error().text;
    EXPECT_EQ(*reported, c.body);
  }
}

// The fake mirror's range modes, read back through the client: what the segmented downloader's
// tests rely on.
TEST(HttpClient, ReadsTheMirrorsRangeAnswersAsScripted) {
  Served s;
  auto with = [](auto set) {
    fakes::Behavior b;
    set(b);
    return b;
  };
  struct Case {
    const char* name;
    fakes::Behavior b;
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"served as asked", {}, "bytes=100-199", 206, "bytes 100-199/50000", s.file.substr(100, 100)},
      {"range ignored", with([](auto& b) { b.ignoreRange = true; }), "bytes=100-199", 200, "", s.file},
      {"overrun to the end", with([](auto& b) { b.overrun = true; }), "bytes=100-199", 206, "bytes 100-199/50000",
       s.file.substr(100)},
      {"wrong start", with([](auto& b) { b.wrongStart = 10; }), "bytes=100-199", 206, "bytes 100-199/50000",
       s.file.substr(110, 100)},
      {"short answer", with([](auto& b) { b.shortBy = 30; }), "bytes=100-199", 206, "bytes 100-169/50000",
       s.file.substr(100, 70)},
      {"unknown total", with([](auto& b) { b.contentRange = "bytes 100-199/*"; }), "bytes=100-199", 206,
       "bytes 100-199/*", s.file.substr(100, 100)},
      {"no Content-Range", with([](auto& b) { b.contentRange = ""; }), "bytes=100-199", 206, "",
       s.file.substr(100, 100)},
      {"size probe", {}, "bytes=0-0", 206, "bytes 0-0/50000", s.file.substr(0, 1)},
      {"past the end", {}, "bytes=60000-", 416, "bytes */50000", "Range Not Satisfiable\n"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.mirror.SetSequence({}, c.b);
    httpclient::Request req;
    req.url = s.mirror.URL("/f.bin");
    req.headers = {{"Range", c.range}};
    auto r = httpclient::Client().Do(core::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->StatusCode(), c.status);
    EXPECT_EQ(r->HeaderValue("Content-Range"), c.contentRange);
    EXPECT_EQ(r->ContentLength(), static_cast<int64_t>(c.body.size()));
    auto body = r->ReadAll();
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, c.body);
    ++index;
    ASSERT_TRUE(s.mirror.WaitForEnd(index, 5s));
    const auto rec = s.mirror.Requests()[index - 1];
    EXPECT_EQ(rec.range, c.range);
    EXPECT_EQ(rec.bytesSent, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(rec.end, fakes::RequestEnd::Completed);
  }
}

TEST(HttpClient, SendsMethodHeadersAndBodyExactlyAsGiven) {
  Served s;
  httpclient::Request req;
  req.method = "POST";
  req.url = s.mirror.URL("/f.bin?x=1");
  req.headers = {{"X-Token-Check", "abc"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = httpclient::Client().Do(core::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->ReadAll());
  const auto log = s.mirror.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/f.bin?x=1");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_FALSE(log[0].hasUserAgent) << log[0].userAgent;
  EXPECT_FALSE(log[0].hasAccept) << log[0].accept;
  bool sawToken = false;
  for (const auto& [k, v] : log[0].headers) sawToken |= (k == "X-Token-Check" && v == "abc");
  EXPECT_TRUE(sawToken);
}

TEST(HttpClient, FollowsRedirectsUnlessTurnedOff) {
  Served s;
  fakes::Behavior redirect;
  redirect.status = 302;
  redirect.location = s.mirror.URL("/f.bin");
  s.mirror.SetPathBehavior("/old", redirect);

  auto followed = httpclient::Client().Get(core::Context::Background(), s.mirror.URL("/old"));
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->StatusCode(), 200);
  EXPECT_EQ(followed->ReadAll().value(), s.file);
  EXPECT_EQ(followed->URL(), s.mirror.URL("/f.bin")) << "the address that answered";

  httpclient::Options o;
  o.followRedirects = false;
  auto kept = httpclient::Client(o).Get(core::Context::Background(), s.mirror.URL("/old"));
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->Status(), "302 Found");
  EXPECT_EQ(kept->HeaderValue("Location"), s.mirror.URL("/f.bin"));
  EXPECT_EQ(kept->URL(), s.mirror.URL("/old"));

  // The address that answered names the server, never a user name or password the address or a
  // redirect carried: it goes into texts of the log and the pages. A user part that looks like a
  // host is no part of where the bytes came from.
  const auto withUser = [&](const std::string& user, const std::string& path) {
    return "http://" + user + "@" + s.mirror.URL(path).substr(std::string("http://").size());
  };
  fakes::Behavior redirectWithUser;
  redirectWithUser.status = 302;
  redirectWithUser.location = withUser("tester:s3cr3t", "/f.bin?v=2");
  s.mirror.SetPathBehavior("/old-user", redirectWithUser);
  struct Case {
    const char* name;
    std::string url;
    std::string answered;
  } cases[] = {
      {"asked with a user name and password", withUser("tester:s3cr3t", "/f.bin"), s.mirror.URL("/f.bin")},
      {"a user part naming another host", withUser("127.0.0.1:9", "/f.bin"), s.mirror.URL("/f.bin")},
      {"redirected to an address with a user name and password", s.mirror.URL("/old-user"),
       s.mirror.URL("/f.bin?v=2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpclient::Client().Get(core::Context::Background(), c.url);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->StatusCode(), 200);
    EXPECT_EQ(r->URL(), c.answered);
  }
}

TEST(HttpClient, OverallLimitCoversTheBodyAndWithoutTimeoutDropsIt) {
  Served s;
  // 50 kB: the burst at once, the rest in about 17 s. The limit leaves a busy machine seconds for
  // the headers and ends the body long before it is all there.
  s.mirror.SetRate(2'000);
  httpclient::Options o;
  o.timeout = 6s;
  const httpclient::Client limited(o);
  EXPECT_EQ(limited.WithoutTimeout().options().timeout, 0ms);
  EXPECT_EQ(limited.options().timeout, 6s);

  const auto t0 = Clock::now();
  auto r = limited.Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_TRUE(r) << r.error().text;  // the headers come at once
  auto body = r->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(core::ErrDeadlineExceeded())) << body.error().text;
  EXPECT_LT(Seconds(t0), 14.0);

  // Without the limit the whole body comes, in about 8 s: past the limit it would have had.
  s.mirror.SetRate(4'000);
  auto full = limited.WithoutTimeout().Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_TRUE(full) << full.error().text;
  auto all = full->ReadAll();
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, s.file);
}

TEST(HttpClient, OverallLimitHoldsWhileTheServerIsSilent) {
  // The receive limits are far away; the overall limit must still end both waits on time, also
  // where closing the handle does not abort a blocked call. It leaves a busy machine seconds for
  // the second answer's headers.
  Served s;
  fakes::Behavior beforeHeaders, afterHeaders;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;
  afterHeaders.stall = fakes::Stall::AfterHeaders;
  s.mirror.SetSequence({beforeHeaders, afterHeaders});
  httpclient::Options o;
  o.timeout = 5s;
  o.headerTimeout = 2min;
  o.receiveTimeout = 2min;
  const httpclient::Client client(o);

  auto t0 = Clock::now();
  auto r1 = client.Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(core::ErrDeadlineExceeded())) << r1.error().text;
  EXPECT_EQ(r1.error().text.rfind("Get \"" + s.mirror.URL("/f.bin") + "\": ", 0), 0u) << r1.error().text;
  EXPECT_LT(Seconds(t0), 60.0);

  t0 = Clock::now();
  auto r2 = client.Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_TRUE(r2) << r2.error().text;
  auto body = r2->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(core::ErrDeadlineExceeded())) << body.error().text;
  EXPECT_LT(Seconds(t0), 60.0);
  s.mirror.ReleaseStalls();
}

TEST(HttpClient, HeaderWaitAndEveryReadAreLimited) {
  Served s;
  fakes::Behavior beforeHeaders, afterSomeBytes;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;
  afterSomeBytes.stall = fakes::Stall::AfterBytes;
  afterSomeBytes.stallAfter = 1000;
  s.mirror.SetSequence({beforeHeaders, beforeHeaders, afterSomeBytes});

  // Limits a busy machine's answers keep well within, and far below the defaults (30 s and more).
  httpclient::Options o;
  o.headerTimeout = 4s;
  o.receiveTimeout = 4s;
  const httpclient::Client client(o);
  auto t0 = Clock::now();
  auto r1 = client.Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(httpclient::ErrTimeout())) << r1.error().text;
  EXPECT_LT(Seconds(t0), 20.0);

  // A request's own limit takes the place of the client's.
  httpclient::Request req;
  req.url = s.mirror.URL("/f.bin");
  req.headerTimeout = 3s;
  t0 = Clock::now();
  auto r2 = httpclient::Client().Do(core::Context::Background(), req);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(httpclient::ErrTimeout())) << r2.error().text;
  EXPECT_LT(Seconds(t0), 20.0);

  auto r3 = client.Get(core::Context::Background(), s.mirror.URL("/f.bin"));
  ASSERT_TRUE(r3) << r3.error().text;
  std::string got;
  char buf[8192];
  core::Result<size_t> n;
  while ((n = r3->Read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(httpclient::ErrTimeout())) << n.error().text;
  EXPECT_EQ(got, s.file.substr(0, 1000));
  s.mirror.ReleaseStalls();
}

TEST(HttpClient, HeaderLimitAndReadLimitAreSeparate) {
  Served s;
  fakes::Behavior beforeHeaders, afterHeaders;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;
  afterHeaders.stall = fakes::Stall::AfterHeaders;
  s.mirror.SetSequence({beforeHeaders, afterHeaders});
  // Each short limit leaves a busy machine seconds; the other is minutes away.
  {
    httpclient::Options o;
    o.headerTimeout = 3s;
    o.receiveTimeout = 2min;
    const auto t0 = Clock::now();
    auto r = httpclient::Client(o).Get(core::Context::Background(), s.mirror.URL("/f.bin"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(httpclient::ErrTimeout())) << r.error().text;
    EXPECT_LT(Seconds(t0), 60.0);
  }
  {
    httpclient::Options o;
    o.headerTimeout = 2min;
    o.receiveTimeout = 3s;
    const auto t0 = Clock::now();
    auto r = httpclient::Client(o).Get(core::Context::Background(), s.mirror.URL("/f.bin"));
    ASSERT_TRUE(r) << r.error().text;
    auto body = r->ReadAll();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(httpclient::ErrTimeout())) << body.error().text;
    EXPECT_LT(Seconds(t0), 60.0);
  }
  s.mirror.ReleaseStalls();
}

TEST(HttpClient, CancelEndsTheHeaderWaitAndABlockedRead) {
  // Wine returns a blocked call only at its receive limit, so the limit is scaled down here; on
  // Windows closing the handle ends the call at once.
  Served s;
  fakes::Behavior beforeHeaders, afterHeaders;
  beforeHeaders.stall = fakes::Stall::BeforeHeaders;
  afterHeaders.stall = fakes::Stall::AfterHeaders;
  s.mirror.SetSequence({beforeHeaders, afterHeaders});
  // Long enough for a busy machine's headers and for the cancel to come first; still far below
  // the defaults (30 s and more). Which of the two ended a call its error tells.
  httpclient::Options o;
  o.headerTimeout = 8s;
  o.receiveTimeout = 8s;
  const httpclient::Client client(o);

  {
    auto cc = core::WithCancel(core::Context::Background());
    std::thread canceller([&] {
      s.mirror.WaitForRequest(1, 60s);
      cc.cancel();
    });
    const auto t0 = Clock::now();
    auto r = client.Get(cc.ctx, s.mirror.URL("/f.bin"));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().text;
    EXPECT_LT(Seconds(t0), 30.0);
  }
  {
    auto cc = core::WithCancel(core::Context::Background());
    auto r = client.Get(cc.ctx, s.mirror.URL("/f.bin"));
    ASSERT_TRUE(r) << r.error().text;
    std::thread canceller([&] {
      // Let the read below block first; either order must end with the cancel.
      std::this_thread::sleep_for(100ms);
      cc.cancel();
    });
    const auto t0 = Clock::now();
    auto body = r->ReadAll();
    canceller.join();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(core::ErrCanceled())) << body.error().text;
    EXPECT_LT(Seconds(t0), 30.0);
  }
  s.mirror.ReleaseStalls();
}

TEST(HttpClient, BrokenTransportsAreErrors) {
  Served s;
  fakes::Behavior graceful, reset;
  graceful.cut = fakes::Cut::Graceful;
  graceful.cutAfter = 1000;
  reset.cut = fakes::Cut::Reset;
  reset.cutAfter = 1000;
  s.mirror.SetSequence({graceful, reset, graceful, reset});
  for (const char* name : {"closed early", "reset", "closed early, read as reported", "reset, read as reported"}) {
    SCOPED_TRACE(name);
    auto r = httpclient::Client().Get(core::Context::Background(), s.mirror.URL("/f.bin"));
    ASSERT_TRUE(r) << r.error().text;
    auto body = std::string(name).find("as reported") == std::string::npos ? r->ReadAll() : ReadAsReported(*r);
    EXPECT_FALSE(body) << "a body cut short must not read as complete";
  }

  fakes::Mirror gone;
  ASSERT_TRUE(gone.Start());
  const std::string url = gone.URL("/f.bin");
  gone.Stop();
  auto refused = httpclient::Client().Get(core::Context::Background(), url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("Get \"" + url + "\": ", 0), 0u) << refused.error().text;
  // An address's user name and password are no part of the error that names it.
  for (const std::string& withUser : {"http://tester:s3cr3t@" + url.substr(7), std::string("http://tester:s3cr3t@[::1/x")}) {
    SCOPED_TRACE(withUser);
    auto failed = httpclient::Client().Get(core::Context::Background(), withUser);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().find("s3cr3t"), std::string::npos) << failed.error().Text();
    EXPECT_EQ(failed.error().Text().find("tester"), std::string::npos) << failed.error().Text();
  }
  EXPECT_EQ(httpclient::Client().Get(core::Context::Background(), "http://tester:s3cr3t@" + url.substr(7)).error().text.rfind(
                "Get \"" + url + "\": ", 0),
            0u);

  for (const char* bad : {"", "not a url", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(httpclient::Client().Get(core::Context::Background(), bad));
  }

  auto cc = core::WithCancel(core::Context::Background());
  cc.cancel();
  auto early = httpclient::Client().Get(cc.ctx, s.mirror.URL("/f.bin"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(core::ErrCanceled()));
}

}  // namespace

// The address a redirect's target names when WinHTTP does not report the one it reached: a target
// with its own scheme as it is, "//" under the request's scheme, "/" on the request's origin, and
// anything else, or a target that names no host, the request's own address.
TEST(HttpClient, RedirectTargetsJoinTheAddressTheyCameFrom) {
  struct Case {
    const char *requested, *target, *want;
  } cases[] = {
      {"http://a.test:81/old", "https://b.test/f.bin", "https://b.test/f.bin"},
      {"http://a.test:81/old", "HTTP://B.test/x", "HTTP://B.test/x"},
      {"https://a.test/old?q=1", "//b.test/f.bin", "https://b.test/f.bin"},
      {"http://a.test:81/dir/old", "/f.bin?v=2", "http://a.test:81/f.bin?v=2"},
      {"http://a.test", "/f.bin", "http://a.test/f.bin"},
      {"http://a.test/dir/old", "f.bin", "http://a.test/dir/old"},
      {"http://a.test/old", "ftp://b.test/f.bin", "http://a.test/old"},
      // No host: no server is named, so the request's own address stands.
      {"http://a.test", "//", "http://a.test"},
      {"http://a.test/old", "///f.bin", "http://a.test/old"},
      {"http://a.test/old", "https://", "http://a.test/old"},
      {"http://a.test/old", "http:///f.bin", "http://a.test/old"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(httpclient::JoinRedirectTarget(c.requested, c.target), c.want) << c.requested << " + " << c.target;
}
