#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/background.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/httpserve/httpserve.h"
#include "internal/window/bridge_request.h"
#include "internal/window/window.h"

namespace window {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

core::Result<std::string> RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return core::Fail(core::OsError(core::OsCodeKind::NtStatus, static_cast<uint32_t>(st), "BCryptGenRandom failed"));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// One connected event stream: frames wait here until its provider writes them.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;

  void Push(const std::string& frame) {
    std::lock_guard lock(mu);
    queue.push_back(frame);
    cv.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

std::string Frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// What a page keeps for a replay after its stream reconnects, and how long a page whose stream
// has gone is kept before its results are dropped.
constexpr size_t kReplayFrames = 512;
constexpr size_t kReplayBytes = 8u << 20;
constexpr auto kPageKeep = std::chrono::seconds(60);
// Open event streams per session, at most: each holds a worker while it lasts. One window has one
// page load, and a reloaded page's old stream is noticed gone within a heartbeat.
constexpr int kMaxStreams = 8;

// One page load. Its calls' results and the events it is sent carry numbers (the event ids of the
// stream), so a stream that reconnects gets what it missed after the id the browser last saw.
struct Page {
  uint64_t lastSeq = 0;
  std::deque<std::pair<uint64_t, std::string>> replay;
  size_t replayBytes = 0;
  std::shared_ptr<Stream> stream;
  uint64_t streamSerial = 0;  // the order in which the streams connected
  bool everConnected = false;
  Clock::time_point goneAt = Clock::now();  // when its stream went away, or its last call without one
};

}  // namespace

class Session {
 public:
  Options opts;
  int port = 0;
  std::string token, cookie;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Page> pages;
  // Events sent while no page was connected, for the next page that connects for the first time.
  std::deque<std::pair<std::string, std::string>> pending;
  int connectedStreams = 0;
  uint64_t streamSerials = 0;
  bool quitting = false;
  bool stopped = false;
  bool everConnected = false;
  Clock::time_point streamsGoneAt = Clock::now();

  std::string CookieName() const { return SessionCookieName(port); }

  /// A call of this page arrived: its results have a place to wait until its stream connects.
  void TouchPage(const std::string& pageId) {
    std::lock_guard lock(mu);
    Page& p = pages[pageId];
    if (!p.stream) p.goneAt = Clock::now();
  }

  /// The outcome of one of a page's calls goes to that page only; a page that has gone gets nothing.
  void SendToPage(const std::string& pageId, const std::string& event, const std::string& data) {
    std::lock_guard lock(mu);
    if (stopped) return;
    PruneLocked();
    auto it = pages.find(pageId);
    if (it == pages.end()) return;
    SendLocked(it->second, event, data);
  }

  /// A named event or the quit notice, for every page.
  void Broadcast(const std::string& event, const std::string& data) {
    std::lock_guard lock(mu);
    if (stopped) return;
    PruneLocked();
    // A page that has never connected gets what was sent while nobody listened when it connects.
    for (auto& [id, page] : pages)
      if (page.everConnected || connectedStreams > 0) SendLocked(page, event, data);
    if (connectedStreams == 0) {
      pending.emplace_back(event, data);
      while (pending.size() > kReplayFrames) pending.pop_front();
    }
  }

  std::shared_ptr<Stream> Connect(const std::string& pageId, std::optional<uint64_t> lastEventId) {
    auto s = std::make_shared<Stream>();
    s->queue.push_back(": connected\nretry: 1000\n\n");
    std::lock_guard lock(mu);
    PruneLocked();
    Page& p = pages[pageId];
    if (p.stream) {
      // The browser reconnected before the old connection was noticed as gone.
      p.stream->Close();
      --connectedStreams;
    }
    // What the browser has seen needs no replay any more.
    if (lastEventId) {
      while (!p.replay.empty() && p.replay.front().first <= *lastEventId) {
        p.replayBytes -= p.replay.front().second.size();
        p.replay.pop_front();
      }
    }
    for (const auto& [seq, frame] : p.replay) s->queue.push_back(frame);
    // Past the cap the oldest stream ends, as a lost connection would: a page still there reconnects.
    while (connectedStreams >= kMaxStreams) {
      Page* oldest = nullptr;
      for (auto& [id, other] : pages)
        if (other.stream && &other != &p && (!oldest || other.streamSerial < oldest->streamSerial)) oldest = &other;
      if (!oldest) break;
      oldest->stream->Close();
      oldest->stream = nullptr;
      oldest->goneAt = Clock::now();
      --connectedStreams;
    }
    p.stream = s;
    p.streamSerial = ++streamSerials;
    ++connectedStreams;
    if (!p.everConnected) {
      p.everConnected = true;
      for (const auto& [event, data] : pending) SendLocked(p, event, data);
      pending.clear();
    }
    everConnected = true;
    cv.notify_all();
    return s;
  }

  void Disconnect(const std::string& pageId, const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu);
    auto it = pages.find(pageId);
    if (it == pages.end() || it->second.stream != s) return;
    it->second.stream = nullptr;
    it->second.goneAt = Clock::now();
    if (--connectedStreams == 0) streamsGoneAt = Clock::now();
    cv.notify_all();
  }

  /// Ends every stream as a lost connection would; the pages reconnect.
  void DropStreams() {
    std::lock_guard lock(mu);
    for (auto& [id, page] : pages)
      if (page.stream) page.stream->Close();
  }

  void CloseStreams() {
    std::lock_guard lock(mu);
    stopped = true;
    for (auto& [id, page] : pages)
      if (page.stream) page.stream->Close();
  }

  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

 private:
  void SendLocked(Page& p, const std::string& event, const std::string& data) {
    const uint64_t seq = ++p.lastSeq;
    std::string frame = "id: " + std::to_string(seq) + "\n" + Frame(event, data);
    if (p.stream) p.stream->Push(frame);
    p.replayBytes += frame.size();
    p.replay.emplace_back(seq, std::move(frame));
    while (p.replay.size() > 1 && (p.replay.size() > kReplayFrames || p.replayBytes > kReplayBytes)) {
      p.replayBytes -= p.replay.front().second.size();
      p.replay.pop_front();
    }
  }

  void PruneLocked() {
    const auto now = Clock::now();
    std::erase_if(pages, [&](const auto& entry) { return !entry.second.stream && now - entry.second.goneAt > kPageKeep; });
  }
};

namespace {

void Forbid(httplib::Response& res, const char* why) {
  res.status = 403;
  res.set_content(why, "text/plain; charset=utf-8");
}

// What a window shows when its page load is refused (the program it belonged to has ended, or the
// address was opened elsewhere): only reopening the window from the program helps.
constexpr const char* kReopenPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Quillmere</title></head>"
    "<body style=\"font-family: 'Microsoft YaHei', 'Segoe UI', Arial, sans-serif; margin: 48px; color: #302b25\">"
    "<h1 style=\"font-size: 20px\">此窗口已失效</h1>"
    "<p>请关闭此窗口，然后重新打开 Quillmere。</p></body></html>";

void RefuseSession(const httplib::Request& req, httplib::Response& res, const char* why) {
  if (!IsPageLoad(req.method, req.path)) return Forbid(res, why);
  res.status = 403;
  res.set_header("Cache-Control", "no-store");
  res.set_content(kReopenPage, "text/html; charset=utf-8");
}

std::string ResultFrame(const json& id, const CallOutcome& outcome) {
  std::string frame = "{\"id\":" + core::DumpJSON(id) + ",\"ok\":" + (outcome.ok ? "true" : "false");
  if (outcome.ok) {
    frame += ",\"result\":" + (outcome.json.empty() ? std::string("null") : outcome.json);
  } else {
    frame += ",\"error\":" + core::DumpJSON(json(outcome.error));
  }
  return frame + "}";
}

// The bound methods' names, and what the page runtime keeps of the window for the browser: its
// minimum size and its background colour.
std::string MethodsScript(const Options& o) {
  const json windowOptions = {
      {"minWidth", o.minWidth},
      {"minHeight", o.minHeight},
      {"background", "rgb(" + std::to_string(o.backgroundR) + ", " + std::to_string(o.backgroundG) + ", " +
                         std::to_string(o.backgroundB) + ")"},
  };
  return "window.__webbridgeMethods = " + core::DumpJSON(json(o.bound.methods)) + ";\nwindow.__webbridgeWindow = " +
         core::DumpJSON(windowOptions) + ";\n";
}

void RunCall(const std::shared_ptr<Session>& session, std::string page, json id, std::string method, std::string args) {
  CallOutcome outcome;
  try {
    outcome = session->opts.bound.call(method, args);
  } catch (const std::exception& e) {
    applog::Logf("[App] {} failed: {}", method, e.what());
    outcome = CallOutcome{false, "null", method + " failed: " + e.what()};
  } catch (...) {
    applog::Logf("[App] {} failed with an unknown exception", method);
    outcome = CallOutcome{false, "null", method + " failed"};
  }
  session->SendToPage(page, "result", ResultFrame(id, outcome));
}

AdmissionResult Admit(const httplib::Request& req, const Session& s) {
  const std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                    cookie = req.get_header_value("Cookie"), type = req.get_header_value("Content-Type"),
                    site = req.get_header_value("Sec-Fetch-Site"), dest = req.get_header_value("Sec-Fetch-Dest");
  return AdmitRequest({req.method, req.path, host, origin, cookie, type, site, dest}, s.port, s.cookie);
}

// A sign-in that does not bring the window's token: refused like a request without a session.
bool BadSignIn(const httplib::Request& req, const Session& s) {
  return req.path == "/auth" && !ConstantTimeEqual(req.get_param_value("t"), s.token);
}

void SetupRoutes(httpserve::Server& svr, const std::shared_ptr<Session>& session) {
  Session* s = session.get();
  // A refused request ends its connection: a client that sends many at once and reads no answer
  // holds a worker for one short write.
  svr.refuses = [s](const httplib::Request& req) { return Refused(Admit(req, *s).kind) || BadSignIn(req, *s); };
  // No page of the window runs inside another page: one of another loopback port would be served
  // it with the session's cookie and run the bridge's runtime inside itself.
  svr.set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
  svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    const AdmissionResult admitted = Admit(req, *s);
    switch (admitted.kind) {
      case Admission::Route:
        return httplib::Server::HandlerResponse::Unhandled;
      case Admission::Forbid:
        Forbid(res, admitted.why);
        break;
      case Admission::RefuseSession:
        RefuseSession(req, res, admitted.why);
        break;
      case Admission::UnsupportedType:
        res.status = 415;
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  svr.Get("/auth", [s](const httplib::Request& req, httplib::Response& res) {
    if (BadSignIn(req, *s)) return RefuseSession(req, res, "bad token");
    res.set_header("Set-Cookie", s->CookieName() + "=" + s->cookie + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/index.html", 302);
  });

  svr.Get("/webbridge/methods.js", [s](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(MethodsScript(s->opts), "text/javascript; charset=utf-8");
  });

  // One stream per page load; a reconnecting browser names the last event it saw.
  svr.Get("/bridge/events", [session](const httplib::Request& req, httplib::Response& res) {
    const std::string page = req.get_param_value("page");
    if (!ValidPageId(page)) {
      res.status = 400;
      res.set_content("missing page", "text/plain; charset=utf-8");
      return;
    }
    auto stream = session->Connect(page, ParseEventId(core::TrimSpace(req.get_header_value("Last-Event-ID"))));
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(stream->mu);
          stream->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !stream->queue.empty() || stream->closed; });
          if (stream->closed) return false;
          std::string out;
          if (stream->queue.empty()) out = ": ping\n\n";  // heartbeat: also how a gone reader is noticed
          while (!stream->queue.empty()) {
            out += stream->queue.front();
            stream->queue.pop_front();
          }
          lock.unlock();
          return sink.write(out.data(), out.size());
        },
        [session, page, stream](bool) { session->Disconnect(page, stream); });
  });

  svr.Post("/bridge/call", [session](const httplib::Request& req, httplib::Response& res) {
    auto call = DecodeBridgeCall(req.body);
    if (!call) {
      res.status = 400;
      res.set_content(call.error(), "text/plain; charset=utf-8");
      return;
    }
    const std::string& method = call->method;
    const std::string& page = call->page;
    res.status = 202;
    res.set_content("{}", "application/json");
    session->TouchPage(page);
    const auto& names = session->opts.bound.methods;
    if (std::find(names.begin(), names.end(), method) == names.end()) {
      session->SendToPage(page, "result",
                          ResultFrame(call->id, CallOutcome{false, "null", "unknown method " + core::Quote(method)}));
      return;
    }
    // Each call on its own thread: calls overlap and may take as long as they need.
    auto started = core::Go([session, page, id = call->id, method, args = call->args] {
      RunCall(session, page, id, method, args);
    });
    if (!started)
      session->SendToPage(page, "result", ResultFrame(call->id, CallOutcome{false, "null", started.error().Text()}));
  });

  svr.Post("/bridge/loaded", [session](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content("{}", "application/json");
    if (session->opts.onDomReady) {
      auto started = core::Go([session] {
        try {
          session->opts.onDomReady(session);
        } catch (...) {
          applog::Logf("[App] page-loaded hook failed");
        }
      });
      if (!started) applog::Logf("[App] page-loaded hook not started: {}", started.error().Text());
    }
  });

  svr.Get(R"(/(.*))", [s](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    if (path.empty()) path = "index.html";
    if (path.find("..") != std::string::npos || path.find('\\') != std::string::npos) return Forbid(res, "bad path");
    auto body = s->opts.asset ? s->opts.asset(path) : std::nullopt;
    if (!body) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::move(*body), MimeType(path));
  });
}

// The listener thread's way into the accept loop. Given up when it has not begun within the
// limit: a thread that starts later then returns at once instead of serving with nobody to stop it.
struct ListenerStart {
  enum State { Waiting, Entering, Running, GivenUp };
  std::mutex mu;
  std::condition_variable cv;
  State state = Waiting;

  void Set(State s) {
    {
      std::lock_guard lock(mu);
      state = s;
    }
    cv.notify_all();
  }
  // On the listener thread: false when the start was given up.
  bool Enter() {
    std::lock_guard lock(mu);
    if (state == GivenUp) return false;
    state = Entering;
    return true;
  }
  bool AwaitRunning(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, limit, [&] { return state == Running; })) return true;
    if (state == Waiting) {
      state = GivenUp;
      return false;
    }
    // The thread is on its way in; the factory call follows without a wait of its own.
    cv.wait(lock, [&] { return state == Running; });
    return true;
  }
};

constexpr std::chrono::milliseconds kListenerStartLimit{20'000};

}  // namespace

core::Status Run(Options options) {
  auto session = std::make_shared<Session>();
  session->opts = std::move(options);
  auto token = RandomHex(32);
  if (!token) return core::Fail(token.error());
  auto cookie = RandomHex(32);
  if (!cookie) return core::Fail(cookie.error());
  session->token = *token;
  session->cookie = *cookie;

  // Connections still sending a request head hold no worker and have a few seconds for it; every
  // open event stream holds one for as long as it lasts (a session has a few at most).
  httpserve::Limits limits;
  limits.headTimeout = std::chrono::milliseconds(std::max(session->opts.headTimeoutMs, 1));
  limits.maxWorkers = 48;
  httpserve::Server svr(limits);
  // The library calls the task-queue factory once, as its accept loop starts and after it counts
  // as running, from which point stop() ends it: that is the moment the start waits for.
  auto start = std::make_shared<ListenerStart>();
  svr.new_task_queue = [start, connections = svr.new_task_queue] {
    start->Set(ListenerStart::Running);
    return connections();
  };
  svr.set_keep_alive_max_count(1000);
  // The browser keeps an idle connection for its next call for minutes: closed sooner, its next
  // call has to wait for a new connection among whatever else a local program opens meanwhile.
  svr.set_keep_alive_timeout(300);
  svr.set_read_timeout(std::chrono::seconds(30));
  svr.set_payload_max_length(16u << 20);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) { res.status = 500; });

  int port = session->opts.preferredPort > 0 ? svr.BindLoopback(session->opts.preferredPort) : 0;
  if (port <= 0) port = svr.BindLoopback(0);
  if (port <= 0) return core::Fail(core::Errorf("the window's loopback server could not listen on 127.0.0.1"));
  session->port = port;
  SetupRoutes(svr, session);
  std::thread listener([&svr, start] {
    if (start->Enter()) svr.listen_after_bind();
  });
  // stop() does nothing until the server runs, so nothing may stop it before then.
  if (!start->AwaitRunning(kListenerStartLimit)) {
    listener.detach();  // given up: should it start after all, it returns without touching the server
    core::Error failed = core::Errorf("the window's loopback server did not start within {} s",
                                      std::chrono::duration_cast<std::chrono::seconds>(kListenerStartLimit).count());
    applog::Logf("[App] {}", failed.Text());
    return core::Fail(std::move(failed));
  }
  auto stopServer = [&] {
    session->CloseStreams();
    svr.stop();
    listener.join();
  };

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth?t=" + session->token;
  if (session->opts.onListening) session->opts.onListening(port, url);
  core::Result<uint32_t> browser = session->opts.native.openWindow
                                       ? session->opts.native.openWindow(url, session->opts)
                                       : core::Result<uint32_t>(0u);
  if (!browser) {
    stopServer();
    core::Error failed = core::Wrapf(browser.error(), "open the window: {}");
    // A program started from Explorer has no standard error anyone reads: say why in a box too.
    applog::Logf("[App] {}", failed.Text());
    if (session->opts.native.warningBox)
      session->opts.native.warningBox(session->opts.title, "无法打开 Quillmere 窗口。\n\n" + browser.error().Text());
    return core::Fail(std::move(failed));
  }

  if (session->opts.onStartup) {
    auto started = core::Go([session] {
      try {
        session->opts.onStartup(session);
      } catch (...) {
        applog::Logf("[App] start hook failed");
      }
    });
    if (!started) applog::Logf("[App] start hook not started: {}", started.error().Text());
  }

  const auto started = Clock::now();
  core::Status result;
  std::function<void()> stopTitleBars;
  {
    std::unique_lock lock(session->mu);
    bool titleBarsKept = *browser == 0 || !session->opts.native.keepTitleBars;
    for (;;) {
      if (session->everConnected && !titleBarsKept) {
        // A page has loaded in the browser's window, so the window is there to be found (before a
        // quit is looked at: a window that connected is kept however soon it goes).
        titleBarsKept = true;
        lock.unlock();
        stopTitleBars = session->opts.native.keepTitleBars(*browser, session->opts);
        lock.lock();
      }
      if (session->quitting) break;
      const auto now = Clock::now();
      if (session->everConnected && session->connectedStreams == 0 &&
          now - session->streamsGoneAt >= std::chrono::milliseconds(session->opts.closedAfterMs))
        break;
      if (!session->everConnected && session->opts.firstConnectTimeoutMs > 0 &&
          now - started >= std::chrono::milliseconds(session->opts.firstConnectTimeoutMs)) {
        result = core::Fail(core::Errorf("the window did not open: no page connected within {} s",
                                         session->opts.firstConnectTimeoutMs / 1000));
        break;
      }
      session->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (session->quitting) {
      // Give the pages a moment to receive the quit event and close the window themselves.
      session->cv.wait_for(lock, std::chrono::seconds(2), [&] { return session->connectedStreams == 0; });
    }
  }
  if (stopTitleBars) stopTitleBars();
  if (session->opts.onShutdown) {
    try {
      session->opts.onShutdown(session);
    } catch (...) {
      applog::Logf("[App] shutdown hook failed");
    }
  }
  stopServer();
  if (*browser != 0) {
    // The browser we started may still show the window when the program quits on its own.
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *browser)) {
      if (::WaitForSingleObject(h, 1000) == WAIT_TIMEOUT) ::TerminateProcess(h, 0);
      ::CloseHandle(h);
    }
  }
  return result;
}

void OpenURL(const Context& ctx, const std::string& url) {
  if (!ctx || ctx->Stopped()) return;
  const std::string trimmed = core::TrimSpace(url);
  if (!IsOpenableURL(trimmed)) {
    applog::Logf("[App] refused to open a URL that is not http or https");
    return;
  }
  if (ctx->opts.native.openURL) ctx->opts.native.openURL(trimmed);
}

void Quit(const Context& ctx) {
  if (!ctx) return;
  ctx->Broadcast("quit", "{}");
  std::lock_guard lock(ctx->mu);
  ctx->quitting = true;
  ctx->cv.notify_all();
}

void EmitEvent(const Context& ctx, const std::string& name, const std::string& dataJson) {
  if (!ctx) return;
  ctx->Broadcast("app", "{\"name\":" + core::DumpJSON(json(name)) + ",\"data\":" +
                            (dataJson.empty() ? std::string("null") : dataJson) + "}");
}

void DropEventStreams(const Context& ctx) {
  if (ctx) ctx->DropStreams();
}

std::string ChooseFolder(const Context& ctx, const std::string& startFolder, const std::string& title) {
  if (!ctx || ctx->Stopped() || !ctx->opts.native.chooseFolder) return "";
  return ctx->opts.native.chooseFolder(startFolder, title);
}

std::string ChooseFile(const Context& ctx, const std::string& startFolder, const std::string& title,
                       const std::vector<FileFilter>& filters) {
  if (!ctx || ctx->Stopped() || !ctx->opts.native.chooseFile) return "";
  return ctx->opts.native.chooseFile(startFolder, title, filters);
}

void WarningBox(const Context& ctx, const std::string& title, const std::string& message) {
  if (!ctx || ctx->Stopped() || !ctx->opts.native.warningBox) return;
  ctx->opts.native.warningBox(title, message);
}

}  // namespace window
