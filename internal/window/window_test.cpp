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

#include "internal/window/assets.h"
#include "internal/window/layout.h"
#include "internal/window/window.h"

namespace {

using nlohmann::json;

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

  void Start() {
    opts.preferredPort = 0;
    opts.closedAfterMs = 300;
    opts.asset = [](const std::string& path) -> std::optional<std::string> {
      if (path == "index.html") return std::string("<!doctype html><title>t</title>");
      if (path == "pages/home.html") return std::string("<section>home</section>");
      return std::nullopt;
    };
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
    for (int i = 0; i < 200; ++i) {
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
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }

  httplib::Headers Session() const { return {{"Cookie", cookie}}; }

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

// Reads the event stream on its own thread and hands out frames as they come.
struct EventReader {
  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;
  std::thread t;

  void Start(Harness& h) {
    t = std::thread([this, &h] {
      auto c = h.Client();
      c.Get("/bridge/events", h.Session(), [this](const char* d, size_t n) {
        std::lock_guard l(mu);
        buffer.append(d, n);
        cv.notify_all();
        return buffer.find("event: quit") == std::string::npos;
      });
    });
  }

  /// The data of the next frame of `event` whose data contains `needle`.
  std::string WaitFor(const std::string& event, const std::string& needle) {
    std::unique_lock l(mu);
    std::string found;
    cv.wait_for(l, std::chrono::seconds(15), [&] {
      size_t at = 0;
      while ((at = buffer.find("event: " + event + "\ndata: ", at)) != std::string::npos) {
        const size_t start = at + event.size() + 14;
        const std::string data = buffer.substr(start, buffer.find('\n', start) - start);
        if (data.find(needle) != std::string::npos) {
          found = data;
          return true;
        }
        at = start;
      }
      return false;
    });
    return found;
  }

  void Join() {
    if (t.joinable()) t.join();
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
  EXPECT_EQ(c.Get("/index.html")->status, 403);  // no session yet

  auto good = c.Get(h.authURL.substr(h.authURL.find("/auth")));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 302);
  EXPECT_EQ(good->get_header_value("Location"), "/index.html");
  const std::string set = good->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  h.cookie = set.substr(0, set.find(';'));

  auto page = c.Get("/index.html", h.Session());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.Get("/pages/home.html", h.Session())->body, "<section>home</section>");
  EXPECT_EQ(c.Get("/missing.html", h.Session())->status, 404);
  auto methods = c.Get("/webbridge/methods.js", h.Session());
  EXPECT_EQ(methods->body, "window.__webbridgeMethods = [\"Echo\"];\n");

  httplib::Headers foreignHost = {{"Cookie", h.cookie}, {"Host", "evil.example:" + std::to_string(h.port)}};
  EXPECT_EQ(c.Get("/index.html", foreignHost)->status, 403);
  httplib::Headers foreignOrigin = {{"Cookie", h.cookie}, {"Origin", "http://evil.example"}};
  EXPECT_EQ(c.Post("/bridge/call", foreignOrigin, "{}", "application/json")->status, 403);
  EXPECT_EQ(c.Post("/bridge/call", h.Session(), "{}", "text/plain")->status, 415);
  EXPECT_EQ(c.Post("/bridge/call", h.Session(), "not json", "application/json")->status, 400);

  window::Quit(h.Ctx());
  h.Join();
  EXPECT_TRUE(h.result);
}

TEST(WindowLayer, CallsOverlapAndAnswerOnTheEventStream) {
  Harness h;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool released = false;
  h.opts.bound = {{"Slow", "Fast", "Boom"}, [&](const std::string& m, const std::string& args) {
                    if (m == "Slow") {
                      std::unique_lock l(gateMu);
                      gateCv.wait(l, [&] { return released; });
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
  auto post = [&](const json& body) {
    auto r = c.Post("/bridge/call", h.Session(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  };
  post({{"id", "1"}, {"method", "Slow"}, {"args", json::array()}});
  post({{"id", "2"}, {"method", "Fast"}, {"args", {"x", 2}}});
  post({{"id", 3}, {"method", "Boom"}, {"args", json::array()}});
  post({{"id", "4"}, {"method", "Nope"}, {"args", json::array()}});

  EXPECT_EQ(events.WaitFor("app", "maintenance-start"),
            R"({"name":"quillmere:vscode-maintenance-start","data":{"running":true}})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"2\""), R"({"id":"2","ok":false,"error":"fast failed: [\"x\",2]"})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":3"), R"({"id":3,"ok":false,"error":"Boom failed: kaput"})");
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"4\""), R"({"id":"4","ok":false,"error":"unknown method \"Nope\""})");
  {
    std::lock_guard l(gateMu);
    released = true;
  }
  gateCv.notify_all();
  EXPECT_EQ(events.WaitFor("result", "\"id\":\"1\""), R"({"id":"1","ok":true,"result":"slow done"})");

  // The page-loaded hook runs after every load.
  EXPECT_EQ(c.Post("/bridge/loaded", h.Session(), "{}", "application/json")->status, 202);
  EXPECT_EQ(c.Post("/bridge/loaded", h.Session(), "{}", "application/json")->status, 202);
  for (int i = 0; i < 200 && h.domReadies < 2; ++i) ::Sleep(10);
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

TEST(WindowLayer, WindowCountsAsClosedWhenTheStreamIsGone) {
  Harness h;
  h.opts.bound = {{}, nullptr};
  h.Start();
  h.Authenticate();
  {
    auto c = h.Client();
    int chunks = 0;
    c.Get("/bridge/events", h.Session(), [&](const char*, size_t) { return ++chunks < 1; });  // connect, then drop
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
