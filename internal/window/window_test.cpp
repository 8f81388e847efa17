#include <winsock2.h>
#include <windows.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/window/assets.h"
#include "internal/window/layout.h"
#include "internal/window/titlebar.h"
#include "internal/window/window.h"
#include "internal/platform/process/process.h"
#include "tests/support/local_clients.h"
#include "tests/support/testutil.h"

namespace {

using nlohmann::json;

// How long a test waits for what must come: only a fault takes that long.
constexpr auto kWait = std::chrono::seconds(120);

// A running window layer with stand-ins for the browser and the native parts, and a client that
// plays the page.
struct Harness {
  window::Options opts;
  std::thread runner;
  std::promise<std::pair<int, std::string>> listening;
  core::Status result;
  std::atomic<int> startups{0}, domReadies{0}, shutdowns{0};
  DWORD runThread = 0, shutdownThread = 0;
  window::Context ctx;
  std::mutex ctxMu;
  std::vector<std::string> opened;
  int port = 0;
  std::string authURL, cookie;

  // A test's streams come and go (a reload, a reconnect) with gaps a busy machine stretches: the
  // window closes only when the test ends it, unless the test is about that close and sets its
  // own limit before Start.
  Harness() { opts.closedAfterMs = 600'000; }

  void Start() {
    opts.preferredPort = 0;
    opts.asset = [](const std::string& path) -> std::optional<std::string> {
      if (path == "index.html") return std::string("<!doctype html><title>t</title>");
      if (path == "pages/home.html") return std::string("<section>home</section>");
      return std::nullopt;
    };
    if (!opts.native.openWindow)
      opts.native.openWindow = [](const std::string&, const window::Options&) -> core::Result<uint32_t> { return 0u; };
    opts.native.openURL = [this](const std::string& url) {
      std::lock_guard l(ctxMu);
      opened.push_back(url);
    };
    opts.onListening = [this](int p, const std::string& url) { listening.set_value({p, url}); };
    opts.onStartup = [this](const window::Context& c) {
      ++startups;
      std::lock_guard l(ctxMu);
      ctx = c;
    };
    opts.onDomReady = [this](const window::Context&) { ++domReadies; };
    opts.onShutdown = [this](const window::Context&) {
      ++shutdowns;
      shutdownThread = ::GetCurrentThreadId();
    };
    auto fut = listening.get_future();
    runner = std::thread([this] {
      runThread = ::GetCurrentThreadId();
      result = window::Run(opts);
    });
    std::tie(port, authURL) = fut.get();
  }

  window::Context Ctx() {
    // The start-up may take long on a busy machine; without its context the test could not end
    // the window, and joining it would hang.
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard l(ctxMu);
        if (ctx) return ctx;
      }
      ::Sleep(10);
    }
    return nullptr;
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(kWait);
    return c;
  }

  httplib::Headers Session() const { return {{"Cookie", cookie}}; }
  /// What the runtime's EventSource sends for the event stream.
  httplib::Headers StreamSession() const { return {{"Cookie", cookie}, {"Sec-Fetch-Dest", "empty"}}; }

  void Authenticate() {
    auto c = Client();
    auto r = c.Get(authURL.substr(authURL.find("/auth")));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302);
    const std::string set = r->get_header_value("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }

  void Join() {
    if (runner.joinable()) runner.join();
  }
};

// Reads one page's event stream on its own thread and hands out frames as they come.
struct EventReader {
  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;
  bool ended = false;
  std::thread t;
  std::unique_ptr<httplib::Client> client;

  /// `lastEventId` is sent as a reconnecting browser sends it; empty sends none.
  void Start(Harness& h, const std::string& page = "p1", const std::string& lastEventId = "") {
    client = std::make_unique<httplib::Client>("127.0.0.1", h.port);
    client->set_read_timeout(kWait);
    httplib::Headers headers = h.StreamSession();
    if (!lastEventId.empty()) headers.emplace("Last-Event-ID", lastEventId);
    t = std::thread([this, headers, page] {
      client->Get("/bridge/events?page=" + page, headers, [this](const char* d, size_t n) {
        std::lock_guard l(mu);
        buffer.append(d, n);
        cv.notify_all();
        return buffer.find("event: quit") == std::string::npos;
      });
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
  }

  /// The data of the next frame of `event` whose data contains `needle`.
  std::string WaitFor(const std::string& event, const std::string& needle) {
    std::unique_lock l(mu);
    std::string found;
    cv.wait_for(l, kWait, [&] {
      found = FindLocked(event, needle);
      return !found.empty();
    });
    return found;
  }

  bool Has(const std::string& event, const std::string& needle) {
    std::lock_guard l(mu);
    return !FindLocked(event, needle).empty();
  }

  /// The id of the last numbered frame read so far.
  std::string LastId() {
    std::lock_guard l(mu);
    const size_t at = buffer.rfind("id: ");
    if (at == std::string::npos) return "";
    return buffer.substr(at + 4, buffer.find('\n', at) - at - 4);
  }

  bool WaitEnded() {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return ended; });
  }

  /// Goes away as a page that was reloaded or closed does. The stream must have been taken first:
  /// stopping a client whose request has not begun stops nothing, and the stream would then run on.
  void Leave() {
    {
      std::unique_lock l(mu);
      cv.wait_for(l, kWait, [&] { return ended || buffer.find(": connected") != std::string::npos; });
    }
    if (client) client->stop();
    Join();
  }

  void Join() {
    if (t.joinable()) t.join();
  }

 private:
  std::string FindLocked(const std::string& event, const std::string& needle) {
    size_t at = 0;
    while ((at = buffer.find("event: " + event + "\ndata: ", at)) != std::string::npos) {
      const size_t start = at + event.size() + 14;
      const std::string data = buffer.substr(start, buffer.find('\n', start) - start);
      if (data.find(needle) != std::string::npos) return data;
      at = start;
    }
    return "";
  }
};

// Posts one call of a page and expects it to be taken.
void PostCall(Harness& h, const json& body) {
  auto c = h.Client();
  auto r = c.Post("/bridge/call", h.Session(), body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
}

// A method that waits until the test opens its gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WindowLayer, AccessNeedsTokenCookieHostOriginAndJson) {
  Harness h;
  h.opts.bound = {{"Echo"}, [](const std::string&, const std::string& args) { return window::CallOutcome{true, args}; }};
  h.Start();
  auto c = h.Client();
  auto bad = c.Get("/auth?t=wrong");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  // A refused page load tells the user, in the window's language, that the window must be reopened.
  auto refused = c.Get("/index.html");  // no session yet
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(refused->body.find("请关闭此窗口，然后重新打开 Quillmere。"), std::string::npos);
  EXPECT_EQ(c.Post("/bridge/call", "{}", "application/json")->body, "no session");

  auto good = c.Get(h.authURL.substr(h.authURL.find("/auth")));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 302);
  EXPECT_EQ(good->get_header_value("Location"), "/index.html");
  const std::string set = good->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set.rfind("webbridge_session_" + std::to_string(h.port) + "=", 0), 0u) << set;
  h.cookie = set.substr(0, set.find(';'));

  auto page = c.Get("/index.html", h.Session());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.Get("/pages/home.html", h.Session())->body, "<section>home</section>");
  EXPECT_EQ(c.Get("/missing.html", h.Session())->status, 404);
  auto methods = c.Get("/webbridge/methods.js", h.Session());
  EXPECT_EQ(methods->body,
            "window.__webbridgeMethods = [\"Echo\"];\n"
            "window.__webbridgeWindow = {\"background\":\"rgb(238, 243, 248)\",\"minHeight\":480,\"minWidth\":760};\n");

  httplib::Headers foreignHost = {{"Cookie", h.cookie}, {"Host", "evil.example:" + std::to_string(h.port)}};
  EXPECT_EQ(c.Get("/index.html", foreignHost)->status, 403);
  httplib::Headers foreignOrigin = {{"Cookie", h.cookie}, {"Origin", "http://evil.example"}};
  EXPECT_EQ(c.Post("/bridge/call", foreignOrigin, "{}", "application/json")->status, 403);
  // What the browser says of a request with the session's cookie: a page of another loopback port
  // is the same site (cookies are not kept apart by port), its images, scripts and frames carry no
  // Origin, and only the fetch metadata tells them from the window's own.
  struct FetchRow {
    const char* method;
    const char* path;
    const char* site;  // Sec-Fetch-Site; "" for none sent
    const char* dest;  // Sec-Fetch-Dest; "" for none sent
    int status;
  };
  const FetchRow fetchRows[] = {
      {"GET", "/webbridge/methods.js", "same-site", "script", 403},
      {"GET", "/webbridge/methods.js", "cross-site", "script", 403},
      {"GET", "/index.html", "same-site", "iframe", 403},
      {"GET", "/index.html", "cross-site", "document", 403},
      {"POST", "/bridge/call", "same-site", "empty", 403},
      {"GET", "/bridge/events", "same-site", "empty", 403},
      {"GET", "/bridge/events", "same-origin", "image", 403},
      {"GET", "/bridge/events", "same-origin", "", 403},
      {"GET", "/bridge/events", "same-origin", "empty", 400},  // on to the route, which wants a page
      {"GET", "/webbridge/methods.js", "same-origin", "script", 200},
      {"GET", "/index.html", "none", "document", 200},
      {"GET", "/index.html", "same-origin", "document", 200},
      {"GET", "/index.html", "", "", 200},
  };
  for (const FetchRow& row : fetchRows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " site=" + row.site + " dest=" + row.dest);
    httplib::Headers headers = h.Session();
    if (*row.site) headers.emplace("Sec-Fetch-Site", row.site);
    if (*row.dest) headers.emplace("Sec-Fetch-Dest", row.dest);
    auto r = std::string(row.method) == "POST" ? c.Post(row.path, headers, "{}", "application/json") : c.Get(row.path, headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
  }
  // No page of the window is shown inside another page, nor is the reopen page.
  for (const auto& headers : {h.Session(), httplib::Headers{}}) {
    auto shown = c.Get("/index.html", headers);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->get_header_value("X-Frame-Options"), "DENY") << shown->status;
    EXPECT_EQ(shown->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << shown->status;
  }
  EXPECT_EQ(c.Post("/bridge/call", h.Session(), "{}", "text/plain")->status, 415);
  EXPECT_EQ(c.Post("/bridge/call", h.Session(), "not json", "application/json")->status, 400);
  // A call names the page load it belongs to.
  EXPECT_EQ(c.Post("/bridge/call", h.Session(), R"({"id":"1","method":"Echo","args":[]})", "application/json")->status, 400);
  EXPECT_EQ(c.Get("/bridge/events", h.StreamSession())->status, 400);

  // Requests sent back to back on one connection are each answered as sent: the body of one
  // refused before it was read is passed over, not taken for the next request.
  {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\nCookie: " + h.cookie + "\r\n";
    testutil::LocalClients kept(h.port, 1, [&](int) {
      return "POST /bridge/call HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}" +
             "GET /pages/home.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    });
    ASSERT_EQ(kept.Connected(), 1);
    for (int i = 0; i < 2400 && kept.StillOpen() > 0; ++i) ::Sleep(50);
    const std::string& got = kept.Received(0);
    EXPECT_EQ(got.rfind("HTTP/1.1 415", 0), 0u) << got;
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
    EXPECT_NE(got.find("<section>home</section>"), std::string::npos) << got;
  }

  window::Quit(h.Ctx());
  h.Join();
  EXPECT_TRUE(h.result);
}

TEST(WindowLayer, CallsOverlapAndAnswerOnTheEventStream) {
  Harness h;
  Gate gate;
  h.opts.bound = {{"Slow", "Fast", "Boom"}, [&](const std::string& m, const std::string& args) {
                    if (m == "Slow") {
                      gate.Wait();
                      return window::CallOutcome{true, "\"slow done\""};
                    }
                    if (m == "Boom") throw std::runtime_error("kaput");
                    return window::CallOutcome{false, "null", "fast failed: " + args};
                  }};
  h.Start();
  h.Authenticate();
  // An event sent before any page listens is kept for the first stream.
  window::EmitEvent(h.Ctx(), "quillmere:vscode-maintenance-start", R"({"running":true})");
  EventReader events;
  events.Start(h);
  auto c = h.Client();
  PostCall(h, {{"page", "p1"}, {"id", "1"}, {"method", "Slow"}, {"args", json::array()}});
  PostCall(h, {{"page", "p1"}, {"id", "2"}, {"method", "Fast"}, {"args", {"x", 2}}});
  PostCall(h, {{"page", "p1"}, {"id", 3}, {"method", "Boom"}, {"args", json::array()}});
  PostCall(h, {{"page", "p1"}, {"id", "4"}, {"method", "Nope"}, {"args", json::array()}});

  EXPECT_EQ(events.WaitFor("app", "maintenance-start"),
            R"({"name":"quillmere:vscode-maintenance-start","data":{"running":true}})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"2\""), R"({"id":"2","ok":false,"error":"fast failed: [\"x\",2]"})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":3"), R"({"id":3,"ok":false,"error":"Boom failed: kaput"})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"4\""), R"({"id":"4","ok":false,"error":"unknown method \"Nope\""})");
  gate.Open();
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"1\""), R"({"id":"1","ok":true,"result":"slow done"})");

  // The page-loaded hook runs after every load.
  EXPECT_EQ(c.Post("/bridge/loaded", h.Session(), "{}", "application/json")->status, 202);
  EXPECT_EQ(c.Post("/bridge/loaded", h.Session(), "{}", "application/json")->status, 202);
  for (int i = 0; i < 12000 && h.domReadies < 2; ++i) ::Sleep(10);
  EXPECT_EQ(h.domReadies, 2);

  std::thread([ctx = h.Ctx()] { window::Quit(ctx); }).join();  // quitting from any thread
  EXPECT_FALSE(events.WaitFor("quit", "").empty());
  events.Join();
  h.Join();
  EXPECT_TRUE(h.result);
  EXPECT_EQ(h.startups, 1);
  EXPECT_EQ(h.shutdowns, 1);
  EXPECT_EQ(h.shutdownThread, h.runThread);
}

// After a reload the new page numbers its calls from the start again: a result of the page that
// went away must never settle the new page's call of the same number.
TEST(WindowLayer, ACallNestedPastTheReadingLimitIsRefused) {
  Harness h;
  h.opts.bound = {{"Echo"}, [](const std::string&, const std::string& args) { return window::CallOutcome{true, args}; }};
  h.Start();
  h.Authenticate();
  EventReader events;
  events.Start(h);
  auto c = h.Client();
  // The call's object, its argument list and the nested argument: the limit is reached exactly.
  const auto call = [](const char* id, int depth) {
    const size_t arrays = static_cast<size_t>(depth - 2);
    return std::string(R"({"page":"p1","id":")") + id + R"(","method":"Echo","args":[)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "]}";
  };
  auto at = c.Post("/bridge/call", h.Session(), call("at", core::kMaxNestingDepth), "application/json");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->status, 202);
  EXPECT_NE(events.WaitFor("result", "\"id\":\"at\""), "");
  auto past = c.Post("/bridge/call", h.Session(), call("past", core::kMaxNestingDepth + 1), "application/json");
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 400);
  EXPECT_EQ(past->body, "malformed call");
  window::Quit(h.Ctx());
  EXPECT_FALSE(events.WaitFor("quit", "").empty());
  events.Join();
  h.Join();
}

TEST(WindowLayer, AResultGoesOnlyToThePageThatCalled) {
  Harness h;
  Gate gate;
  h.opts.bound = {{"Slow"}, [&](const std::string&, const std::string& args) {
                    if (args == "[1]") gate.Wait();
                    return window::CallOutcome{true, args};
                  }};
  h.Start();
  h.Authenticate();
  EventReader before;
  before.Start(h, "before");
  PostCall(h, {{"page", "before"}, {"id", "1"}, {"method", "Slow"}, {"args", {1}}});
  before.Leave();  // reloaded with the call still open

  EventReader after;
  after.Start(h, "after");
  PostCall(h, {{"page", "after"}, {"id", "1"}, {"method", "Slow"}, {"args", {2}}});
  EXPECT_EQ(after.WaitFor("result", "\"id\":\"1\""), R"({"id":"1","ok":true,"result":[2]})");
  gate.Open();
  // The old page's answer waits for the old page alone; the new page never sees it.
  PostCall(h, {{"page", "after"}, {"id", "2"}, {"method", "Slow"}, {"args", {3}}});
  EXPECT_FALSE(after.WaitFor("result", "\"id\":\"2\"").empty());
  EXPECT_FALSE(after.Has("result", "[1]"));
  window::Quit(h.Ctx());
  after.Join();
  h.Join();
}

// A stream that breaks under an open call: the browser reconnects naming the last event it saw,
// and gets what came meanwhile, once.
TEST(WindowLayer, AReconnectedStreamGetsWhatItMissed) {
  Harness h;
  Gate gate;
  h.opts.bound = {{"Slow"}, [&](const std::string&, const std::string& args) {
                    if (args == "[2]") gate.Wait();
                    return window::CallOutcome{true, args};
                  }};
  h.Start();
  h.Authenticate();
  EventReader first;
  first.Start(h, "p");
  PostCall(h, {{"page", "p"}, {"id", "1"}, {"method", "Slow"}, {"args", {1}}});
  ASSERT_FALSE(first.WaitFor("result", "\"id\":\"1\"").empty());
  PostCall(h, {{"page", "p"}, {"id", "2"}, {"method", "Slow"}, {"args", {2}}});
  window::DropEventStreams(h.Ctx());
  ASSERT_TRUE(first.WaitEnded());
  first.Join();
  const std::string seen = first.LastId();
  ASSERT_FALSE(seen.empty());
  gate.Open();  // answered while no stream is connected

  EventReader second;
  second.Start(h, "p", seen);
  EXPECT_EQ(second.WaitFor("result", "\"id\":\"2\""), R"({"id":"2","ok":true,"result":[2]})");
  EXPECT_FALSE(second.Has("result", "\"id\":\"1\""));
  window::Quit(h.Ctx());
  second.Join();
  h.Join();
}

// A second instance takes another port; its session cookie must not replace the first one's in
// the shared browser profile, which sends both cookies to both.
TEST(WindowLayer, TwoInstancesKeepTheirOwnSessions) {
  Harness one, two;
  one.opts.bound = two.opts.bound = {{}, nullptr};
  one.Start();
  two.Start();
  one.Authenticate();
  two.Authenticate();
  ASSERT_NE(one.cookie.substr(0, one.cookie.find('=')), two.cookie.substr(0, two.cookie.find('=')));
  const httplib::Headers both = {{"Cookie", one.cookie + "; " + two.cookie}};
  EXPECT_EQ(one.Client().Get("/index.html", both)->status, 200);
  EXPECT_EQ(two.Client().Get("/index.html", both)->status, 200);
  EXPECT_EQ(one.Client().Get("/index.html", two.Session())->status, 403);
  window::Quit(one.Ctx());
  window::Quit(two.Ctx());
  one.Join();
  two.Join();
}

// Keeps sending a line on every connection of a crowd until it is told to stop (or a minute has
// passed), as local programs that send their requests a line at a time do.
struct Trickle {
  std::atomic<bool> stop{false};
  std::thread t;
  Trickle(testutil::LocalClients& clients, const std::string& line) {
    t = std::thread([this, &clients, line] {
      for (int i = 0; i < 200 && !stop; ++i) {
        clients.Send(line);
        ::Sleep(300);
      }
    });
  }
  ~Trickle() {
    stop = true;
    t.join();
  }
};

// Connections without a session that send their request heads slowly, or without end, hold no
// worker: the page's calls are answered at once beside them (in practice within milliseconds; the
// time is printed), a head has a deadline from the accept and a size cap, and the sign-in address
// takes no body that could keep a worker reading.
TEST(WindowLayer, ConnectionsWithoutASessionHoldNoWorker) {
  // Many more than there are workers, each sending its head a line at a time.
  const auto crowd = [](Harness& on) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(on.port) + "\r\n";
    return std::make_unique<testutil::LocalClients>(on.port, 200,
                                                    [host](int) { return "GET /index.html HTTP/1.1\r\n" + host; });
  };
  const auto echo = [](const std::string&, const std::string& args) { return window::CallOutcome{true, args}; };
  // A head deadline far beyond the call's normal time: were the call to wait for workers that slow
  // heads hold, it would wait at least that long, which no busy machine explains. It ends with the
  // other instance, below, so that the two quits overlap.
  Harness roomy;
  roomy.opts.headTimeoutMs = 30'000;
  roomy.opts.bound = {{"Echo"}, echo};
  roomy.Start();
  roomy.Authenticate();
  EventReader roomyEvents;
  roomyEvents.Start(roomy);
  {
    auto slow = crowd(roomy);
    ASSERT_EQ(slow->Connected(), 200);
    Trickle trickle(*slow, "X-Slow: 1\r\n");
    ::Sleep(300);  // their first lines have come
    const auto began = std::chrono::steady_clock::now();
    PostCall(roomy, {{"page", "p1"}, {"id", "crowd"}, {"method", "Echo"}, {"args", {"answered"}}});
    EXPECT_EQ(roomyEvents.WaitFor("result", "\"id\":\"crowd\""), R"({"id":"crowd","ok":true,"result":["answered"]})");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[ measured ] page call beside 200 slow request heads answered in %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, std::chrono::seconds(10)) << "the call waited for the slow heads' deadline";
    EXPECT_EQ(slow->StillOpen(), 200) << "no head was cut off before its deadline";
  }
  Harness h;
  h.opts.headTimeoutMs = 1500;
  h.opts.bound = {{"Echo"}, echo};
  h.Start();
  h.Authenticate();
  EventReader events;
  events.Start(h);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  {
    auto slow = crowd(h);
    ASSERT_EQ(slow->Connected(), 200);
    Trickle trickle(*slow, "X-Slow: 1\r\n");
    // However long they go on sending, their heads are cut off at the deadline.
    int open = slow->StillOpen();
    for (int i = 0; i < 1200 && open > 0; ++i) {
      ::Sleep(100);
      open = slow->StillOpen();
    }
    EXPECT_EQ(open, 0) << "heads still open two minutes after they began, with a deadline of 1.5 s";
  }
  struct Row {
    const char* what;
    std::string sends;
    const char* answer;  // the start of what the server sends before it closes; "" for nothing
  };
  const Row rows[] = {
      {"a head past the size cap", "GET /index.html HTTP/1.1\r\n" + host + std::string(70'000, 'X') + "\r\n", ""},
      {"a head of many short lines past the size cap",
       [&] {
         std::string head = "GET /index.html HTTP/1.1\r\n" + host;
         while (head.size() < 70'000) head += "X-Pad: 1\r\n";
         return head;
       }(),
       ""},
      {"the sign-in address with a body",
       "POST /auth?t=x HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{", "HTTP/1.1 403"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testutil::LocalClients client(h.port, 1, [&](int) { return row.sends; });
    ASSERT_EQ(client.Connected(), 1);
    bool answered = false;
    for (int i = 0; i < 2400 && !answered; ++i) {
      answered = client.StillOpen() == 0 || (*row.answer && !client.Received(0).empty());
      if (!answered) ::Sleep(50);
    }
    EXPECT_TRUE(answered) << "neither answered nor closed within two minutes";
    EXPECT_EQ(client.Received(0).substr(0, std::string(row.answer).size()), row.answer);
  }
  // The page goes on as before.
  PostCall(h, {{"page", "p1"}, {"id", "after"}, {"method", "Echo"}, {"args", json::array()}});
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"after\""), R"({"id":"after","ok":true,"result":[]})");
  window::Quit(h.Ctx());
  window::Quit(roomy.Ctx());
  EXPECT_FALSE(events.WaitFor("quit", "").empty());
  EXPECT_FALSE(roomyEvents.WaitFor("quit", "").empty());
  events.Join();
  roomyEvents.Join();
  h.Join();
  roomy.Join();
}

// A local program that sends the window thousands of requests it refuses, back to back on many
// connections, and reads no answer holds up no worker: each connection gets its one refusal, which
// ends it, and the page's call is answered beside them (in practice within a fraction of a second;
// the time is printed, the load benchmark has the figures). Were a refused connection kept, every
// refusal would go back to the workers, each written to a client that reads none, and once that
// client's buffers were full each write would hold its worker for the whole write limit of 5 s.
// (Loads that outrun the accepting thread come from a native program: the page tests.)
TEST(WindowLayer, PipelinedRefusalsHoldUpNoCall) {
  Harness h;
  h.opts.bound = {{"Echo"}, [](const std::string&, const std::string& args) { return window::CallOutcome{true, args}; }};
  h.Start();
  h.Authenticate();
  EventReader events;
  events.Start(h);
  // Many connections, each with two thousand requests sent back to back and no answer read: pages
  // without a session, sign-ins with a wrong token, and request lines the server cannot read.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  struct Kind {
    const char* line;
    const char* answer;
  };
  const Kind kinds[] = {{"GET /index.html HTTP/1.1", "HTTP/1.1 403"},
                        {"GET /auth?t=wrong HTTP/1.1", "HTTP/1.1 403"},
                        {"GET /index.html HTTP/7.1", "HTTP/1.1 400"}};
  constexpr int kKinds = sizeof kinds / sizeof kinds[0];
  std::string pipelines[kKinds];
  for (int k = 0; k < kKinds; ++k)
    for (int i = 0; i < 2000; ++i) pipelines[k] += std::string(kinds[k].line) + "\r\n" + host + "\r\n";
  testutil::LocalClients flood(h.port, 400, [&](int i) { return pipelines[i % kKinds]; });
  ASSERT_GT(flood.Connected(), 300);
  // From the call's post to its result on the stream.
  const auto began = std::chrono::steady_clock::now();
  PostCall(h, {{"page", "p1"}, {"id", "beside"}, {"method", "Echo"}, {"args", json::array()}});
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"beside\""), R"({"id":"beside","ok":true,"result":[]})");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("[ measured ] page call beside %d connections of pipelined refused requests: %lld ms\n", flood.Connected(),
              static_cast<long long>(took.count()));
  EXPECT_LT(took, std::chrono::seconds(10)) << "the call waited for workers held by refusals nobody reads";
  // Each connection got its one refusal, which ended it.
  int open = flood.StillOpen();
  for (int i = 0; i < 1200 && open > 0; ++i) {
    ::Sleep(100);
    open = flood.StillOpen();
  }
  EXPECT_EQ(open, 0) << "refused connections still open after two minutes";
  for (int i = 0; i < flood.Opened() && !HasFailure(); ++i) {
    const std::string& got = flood.Received(i);
    if (got.empty()) continue;  // never connected
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << "connection " << i;
    EXPECT_EQ(got.rfind(kinds[i % kKinds].answer, 0), 0u) << got.substr(0, 200);
    // A refusal says that the connection ends (the library's own answer to a head it cannot read
    // does not, and the connection ends all the same).
    if (i % kKinds < 2) EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 400);
  }
  window::Quit(h.Ctx());
  EXPECT_FALSE(events.WaitFor("quit", "").empty());
  events.Join();
  h.Join();
}

// Each open event stream holds a worker for as long as it lasts: a session has a few at most, and a
// new one beyond them ends the oldest, which a page still there opens again.
TEST(WindowLayer, EventStreamsPerSessionAreCapped) {
  Harness h;
  h.opts.bound = {{"Echo"}, [](const std::string&, const std::string& args) { return window::CallOutcome{true, args}; }};
  h.Start();
  h.Authenticate();
  constexpr int kCap = 8, kOver = 3;
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < kCap + kOver; ++i) {
    readers.push_back(std::make_unique<EventReader>());
    readers.back()->Start(h, "page" + std::to_string(i));
    // Opened one after the other, so which are the oldest is known.
    std::unique_lock l(readers.back()->mu);
    readers.back()->cv.wait_for(l, kWait, [&] { return readers.back()->buffer.find(": connected") != std::string::npos; });
  }
  for (int i = 0; i < kOver; ++i) EXPECT_TRUE(readers[i]->WaitEnded()) << "stream " << i << " still open";
  for (int i = kOver; i < kCap + kOver; ++i) {
    std::lock_guard l(readers[i]->mu);
    EXPECT_FALSE(readers[i]->ended) << "stream " << i;
  }
  const std::string last = "page" + std::to_string(kCap + kOver - 1);
  PostCall(h, {{"page", last}, {"id", "1"}, {"method", "Echo"}, {"args", json::array()}});
  EXPECT_EQ(readers.back()->WaitFor("result", "\"id\":\"1\""), R"({"id":"1","ok":true,"result":[]})");
  window::Quit(h.Ctx());
  for (auto& r : readers) r->Join();
  h.Join();
}

// Without a browser the program would end with a line on a standard error nobody sees.
TEST(WindowLayer, AWindowThatCannotOpenSaysWhyInABox) {
  Harness h;
  h.opts.bound = {{}, nullptr};
  std::vector<std::string> boxes;
  h.opts.native.warningBox = [&](const std::string& title, const std::string& message) {
    boxes.push_back(title + "|" + message);
  };
  h.opts.native.openWindow = [](const std::string&, const window::Options&) -> core::Result<uint32_t> {
    return core::Fail(core::Errorf("未找到 Microsoft Edge 或 Google Chrome"));
  };
  window::Options o = h.opts;
  o.preferredPort = 0;
  const core::Status st = window::Run(o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open the window: 未找到 Microsoft Edge 或 Google Chrome");
  EXPECT_EQ(boxes, std::vector<std::string>{"Quillmere|无法打开 Quillmere 窗口。\n\n未找到 Microsoft Edge 或 Google Chrome"});
  EXPECT_EQ(h.startups, 0);
}

TEST(WindowLayer, WindowCountsAsClosedWhenTheStreamIsGone) {
  Harness h;
  h.opts.closedAfterMs = 300;
  h.opts.bound = {{}, nullptr};
  h.Start();
  h.Authenticate();
  {
    auto c = h.Client();
    int chunks = 0;
    c.Get("/bridge/events?page=p1", h.StreamSession(), [&](const char*, size_t) { return ++chunks < 1; });  // connect, then drop
  }
  h.Join();  // returns on its own once the stream has been gone long enough
  EXPECT_TRUE(h.result);
  EXPECT_EQ(h.shutdowns, 1);
  // Operations on a context whose window has closed do nothing.
  window::OpenURL(h.Ctx(), "https://example.com/");
  EXPECT_TRUE(h.opened.empty());
}

TEST(WindowLayer, OpensOnlyHttpAndHttpsURLs) {
  Harness h;
  h.opts.bound = {{}, nullptr};
  h.Start();
  const auto ctx = h.Ctx();
  for (const char* url : {"  https://example.com/docs  ", "http://127.0.0.1:18610/", "HTTPS://Example.com"})
    window::OpenURL(ctx, url);
  for (const char* url : {"file:///C:/Windows/system32/calc.exe", "javascript:alert(1)", "C:\\x.exe", "https://",
                          "https:///path", "https://a b", "ms-settings:", ""})
    window::OpenURL(ctx, url);
  window::OpenURL(nullptr, "https://example.com/");
  window::Quit(ctx);
  h.Join();
  EXPECT_EQ(h.opened, (std::vector<std::string>{"https://example.com/docs", "http://127.0.0.1:18610/", "HTTPS://Example.com"}));
}

TEST(WindowLayer, NoPageMeansTheWindowDidNotOpen) {
  Harness h;
  h.opts.bound = {{}, nullptr};
  h.opts.firstConnectTimeoutMs = 300;
  h.Start();
  h.Join();
  ASSERT_FALSE(h.result);
  EXPECT_NE(h.result.error().Text().find("did not open"), std::string::npos);
}

// The browser's windows get their title-bar colours once a page has connected (the window is
// there by then), from the process the layer started, and keep them until the window has closed.
TEST(WindowLayer, TheStartedBrowsersTitleBarsAreKeptFromTheFirstPageOn) {
  struct Kept {
    uint32_t pid;
    window::TitleBarColours active, inactive;
  };
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started);
    // A program of the test's own stands in for the browser: the layer ends the browser it started
    // once the window has closed.
    process::Child browser;
    if (started) {
      auto child = testutil::StartProgram(process::Command{testutil::HelperProgram("qm_child"), {"sleep", "60000"}});
      ASSERT_TRUE(child);
      browser = std::move(*child);
    }
    const uint32_t browserPid = started ? browser.Pid() : 0;
    Harness h;
    h.opts.bound = {{}, nullptr};
    std::mutex mu;
    std::vector<Kept> kept;
    int stops = 0;
    h.opts.native.openWindow = [browserPid](const std::string&, const window::Options&) -> core::Result<uint32_t> {
      return browserPid;
    };
    h.opts.native.keepTitleBars = [&](uint32_t pid, const window::Options& o) -> std::function<void()> {
      std::lock_guard l(mu);
      kept.push_back({pid, o.activeTitleBar, o.inactiveTitleBar});
      return [&] {
        std::lock_guard l2(mu);
        ++stops;
      };
    };
    h.Start();
    h.Authenticate();
    {
      std::lock_guard l(mu);
      EXPECT_TRUE(kept.empty()) << "kept before any page was there";
    }
    EventReader page;
    page.Start(h);
    window::EmitEvent(h.Ctx(), "ready", "{}");
    EXPECT_FALSE(page.WaitFor("app", "ready").empty());
    page.Leave();
    EventReader reloaded;  // the page of a reload connects again: what is kept stays kept
    reloaded.Start(h, "p2");
    reloaded.Leave();
    window::Quit(h.Ctx());
    h.Join();
    std::lock_guard l(mu);
    if (browserPid == 0) {
      EXPECT_TRUE(kept.empty()) << "a browser started by someone else is no window of the layer's";
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].pid, browserPid);
    EXPECT_EQ(kept[0].active, (window::TitleBarColours{0x00507CE8, 0x00FFFFFF, 0x004469C4}));
    EXPECT_EQ(kept[0].inactive, (window::TitleBarColours{0x00809DD3, 0x00F5FAFF, 0x007E96BE}));
    EXPECT_EQ(stops, 1);
  }
}

// What the window manager is given: per window of the process, the three colours of its state.
TEST(TitleBar, EachWindowOfTheProcessGetsTheColoursOfItsState) {
  const window::TitleBarColours active{0x00507CE8, 0x00FFFFFF, 0x004469C4};
  const window::TitleBarColours inactive{0x00809DD3, 0x00F5FAFF, 0x007E96BE};
  using A = window::ColourAttribute;
  const auto calls = [](uintptr_t w, const window::TitleBarColours& c) {
    return std::vector<std::tuple<uintptr_t, A, uint32_t>>{{w, A::Caption, c.caption}, {w, A::Text, c.text},
                                                           {w, A::Border, c.border}};
  };
  struct Case {
    const char* name;
    uintptr_t foreground;
    std::vector<std::tuple<uintptr_t, A, uint32_t>> want;
  };
  auto both = [&](const window::TitleBarColours& first, const window::TitleBarColours& second) {
    auto v = calls(11, first);
    for (auto& c : calls(12, second)) v.push_back(c);
    return v;
  };
  const Case cases[] = {
      {"the first window in front", 11, both(active, inactive)},
      {"the second window in front", 12, both(inactive, active)},
      {"another program in front", 99, both(inactive, inactive)},
      {"nothing in front", 0, both(inactive, inactive)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::tuple<uintptr_t, A, uint32_t>> made;
    std::vector<uint32_t> asked;
    window::TitleBarPainter p;
    p.setColour = [&](uintptr_t w, A a, uint32_t colour) {
      made.emplace_back(w, a, colour);
      return false;  // refused, as where the system has no custom caption colours: the rest still goes
    };
    p.windowsOf = [&](uint32_t pid) {
      asked.push_back(pid);
      return std::vector<uintptr_t>{11, 12};
    };
    p.foreground = [&] { return c.foreground; };
    window::PaintTitleBars(p, 4242, active, inactive);
    EXPECT_EQ(asked, std::vector<uint32_t>{4242});
    EXPECT_EQ(made, c.want);
  }
}

// A hidden window, one owned by another window and one without a caption are no title bars of the
// browser's window; nor is any window of another process.
TEST(TitleBar, TheProcessesOwnCaptionedWindowsAreFound) {
  const HINSTANCE self = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = self;
  wc.lpszClassName = L"QuillmereTitleBarTest";
  ::RegisterClassW(&wc);
  const auto make = [&](DWORD style, HWND owner) {
    return ::CreateWindowExW(0, wc.lpszClassName, L"t", style, 0, 0, 200, 100, owner, nullptr, self, nullptr);
  };
  HWND framed = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
  HWND hidden = make(WS_OVERLAPPEDWINDOW, nullptr);
  HWND owned = make(WS_OVERLAPPEDWINDOW | WS_VISIBLE, framed);
  HWND bare = make(WS_POPUP | WS_VISIBLE, nullptr);
  // Without a display no window is made: tests/with_display.sh runs this test on a virtual one.
  if (!framed) GTEST_SKIP() << "no display for windows in this run (tests/with_display.sh)";
  ASSERT_TRUE(framed && hidden && owned && bare);
  const auto found = window::TopLevelWindowsOf(::GetCurrentProcessId());
  EXPECT_EQ(found, std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(framed)});
  EXPECT_TRUE(window::TopLevelWindowsOf(::GetCurrentProcessId() + 4).empty());
  for (HWND w : {owned, bare, hidden, framed}) ::DestroyWindow(w);
}

TEST(WindowLayout, FromDpiAndWorkArea) {
  struct Case {
    unsigned dpi;
    std::optional<window::WorkArea> area;
    int w, h, minW, minH;
  };
  const Case cases[] = {
      {96, window::WorkArea{0, 0, 1366, 728}, 1280, 680, 760, 480},
      {144, window::WorkArea{0, 0, 1920, 1032}, 1232, 640, 760, 480},
      {96, window::WorkArea{0, 0, 300, 200}, 320, 240, 320, 240},
      {0, window::WorkArea{0, 0, 1366, 728}, 1280, 680, 760, 480},
      {96, std::nullopt, 1280, 820, 760, 480},
      {96, window::WorkArea{10, 0, 10, 700}, 1280, 820, 760, 480},
  };
  for (const auto& c : cases) {
    const auto l = window::startupWindowLayout(c.dpi, c.area);
    EXPECT_EQ(l.width, c.w);
    EXPECT_EQ(l.height, c.h);
    EXPECT_EQ(l.minWidth, c.minW);
    EXPECT_EQ(l.minHeight, c.minH);
  }
}

TEST(WindowAssets, EmbeddedRuntimeAndMimeTypes) {
  auto runtime = window::PageAsset("webbridge/runtime.js");
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->find("window.webbridge"), std::string::npos);
  EXPECT_FALSE(window::PageAsset("no/such/file.html"));
  // The document is carried assembled: the page scripts in place, this build's addresses written in.
  auto index = window::PageAsset("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find(std::string("name=\"quillmere-update-server-url\" content=\"") + QUILLMERE_UPDATE_SERVER_URL + "/\""),
            std::string::npos);
  EXPECT_NE(index->find(std::string("name=\"quillmere-ai-platform-url\" content=\"") + QUILLMERE_AI_PLATFORM_URL + "\""),
            std::string::npos);
  EXPECT_NE(index->find("function startShell()"), std::string::npos);
  EXPECT_EQ(index->find("// @include"), std::string::npos);
  EXPECT_FALSE(window::PageAsset("scripts/shell.js"));
  EXPECT_EQ(window::MimeType("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(window::MimeType("logo.png"), "image/png");
  EXPECT_EQ(window::MimeType("x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(window::MimeType("noext"), "application/octet-stream");
}

}  // namespace
