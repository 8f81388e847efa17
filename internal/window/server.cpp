#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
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

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One connected event stream: frames wait here until its provider writes them.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

std::string Frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

constexpr const char* kCookieName = "webbridge_session";

}  // namespace

class Session {
 public:
  Options opts;
  int port = 0;
  std::string token, cookie;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;
  std::deque<std::string> pending;  // frames sent while no stream was connected
  bool quitting = false;
  bool stopped = false;
  bool everConnected = false;
  Clock::time_point streamsGoneAt = Clock::now();

  void Emit(std::string frame) {
    std::lock_guard lock(mu);
    if (stopped) return;
    if (streams.empty()) {
      pending.push_back(std::move(frame));
      return;
    }
    for (auto& s : streams) {
      std::lock_guard sl(s->mu);
      s->queue.push_back(frame);
      s->cv.notify_one();
    }
  }

  std::shared_ptr<Stream> Connect() {
    auto s = std::make_shared<Stream>();
    s->queue.push_back(": connected\nretry: 1000\n\n");
    std::lock_guard lock(mu);
    while (!pending.empty()) {
      s->queue.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    streams.push_back(s);
    everConnected = true;
    cv.notify_all();
    return s;
  }

  void Disconnect(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu);
    std::erase(streams, s);
    if (streams.empty()) streamsGoneAt = Clock::now();
    cv.notify_all();
  }

  void CloseStreams() {
    std::lock_guard lock(mu);
    stopped = true;
    for (auto& s : streams) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

namespace {

bool HostAllowed(const Session& s, const std::string& host) {
  const std::string p = std::to_string(s.port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool OriginAllowed(const Session& s, const std::string& origin) {
  if (origin.empty()) return true;
  const std::string p = std::to_string(s.port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool HasSessionCookie(const Session& s, const httplib::Request& req) {
  const std::string header = req.get_header_value("Cookie");
  for (std::string part : core::Split(header, ";")) {
    part = core::TrimSpace(part);
    const std::string prefix = std::string(kCookieName) + "=";
    if (core::HasPrefix(part, prefix) && ConstantTimeEqual(part.substr(prefix.size()), s.cookie)) return true;
  }
  return false;
}

void Forbid(httplib::Response& res, const char* why) {
  res.status = 403;
  res.set_content(why, "text/plain; charset=utf-8");
}

std::string MethodsScript(const Binding& b) {
  return "window.__webbridgeMethods = " + core::DumpJSON(json(b.methods)) + ";\n";
}

void RunCall(const std::shared_ptr<Session>& session, json id, std::string method, std::string args) {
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
  std::string frame = "{\"id\":" + core::DumpJSON(id) + ",\"ok\":" + (outcome.ok ? "true" : "false");
  if (outcome.ok) {
    frame += ",\"result\":" + (outcome.json.empty() ? std::string("null") : outcome.json);
  } else {
    frame += ",\"error\":" + core::DumpJSON(json(outcome.error));
  }
  frame += "}";
  session->Emit(Frame("result", frame));
}

void SetupRoutes(httplib::Server& svr, const std::shared_ptr<Session>& session) {
  Session* s = session.get();
  svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(*s, req.get_header_value("Host"))) {
      Forbid(res, "unexpected host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!OriginAllowed(*s, req.get_header_value("Origin"))) {
      Forbid(res, "foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/auth") return httplib::Server::HandlerResponse::Unhandled;
    if (!HasSessionCookie(*s, req)) {
      Forbid(res, "no session");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !core::HasPrefix(req.get_header_value("Content-Type"), "application/json")) {
      res.status = 415;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Get("/auth", [s](const httplib::Request& req, httplib::Response& res) {
    if (!ConstantTimeEqual(req.get_param_value("t"), s->token)) return Forbid(res, "bad token");
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + s->cookie + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/index.html", 302);
  });

  svr.Get("/webbridge/methods.js", [s](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(MethodsScript(s->opts.bound), "text/javascript; charset=utf-8");
  });

  svr.Get("/bridge/events", [session](const httplib::Request&, httplib::Response& res) {
    auto stream = session->Connect();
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
        [session, stream](bool) { session->Disconnect(stream); });
  });

  svr.Post("/bridge/call", [session](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("id") || !body.contains("method") ||
        !body["method"].is_string() || (!body["id"].is_string() && !body["id"].is_number())) {
      res.status = 400;
      res.set_content("malformed call", "text/plain; charset=utf-8");
      return;
    }
    json args = body.value("args", json::array());
    if (!args.is_array()) {
      res.status = 400;
      res.set_content("arguments must be a list", "text/plain; charset=utf-8");
      return;
    }
    const std::string method = body["method"].get<std::string>();
    res.status = 202;
    res.set_content("{}", "application/json");
    const auto& names = session->opts.bound.methods;
    if (std::find(names.begin(), names.end(), method) == names.end()) {
      session->Emit(Frame("result", "{\"id\":" + core::DumpJSON(body["id"]) + ",\"ok\":false,\"error\":" +
                                        core::DumpJSON(json("unknown method " + core::Quote(method))) + "}"));
      return;
    }
    // Each call on its own thread: calls overlap and may take as long as they need.
    std::thread(RunCall, session, body["id"], method, core::DumpJSON(args)).detach();
  });

  svr.Post("/bridge/loaded", [session](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_content("{}", "application/json");
    if (session->opts.onDomReady) {
      std::thread([session] {
        try {
          session->opts.onDomReady(session);
        } catch (...) {
          applog::Logf("[App] page-loaded hook failed");
        }
      }).detach();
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

  httplib::Server svr;
  // Every open event stream holds a worker for as long as it lasts.
  svr.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Nobody else may bind our port beside us (the library would set SO_REUSEADDR).
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  svr.set_keep_alive_max_count(1000);
  svr.set_read_timeout(std::chrono::seconds(30));
  svr.set_payload_max_length(16u << 20);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) { res.status = 500; });

  int port = -1;
  if (session->opts.preferredPort > 0 && svr.bind_to_port("127.0.0.1", session->opts.preferredPort))
    port = session->opts.preferredPort;
  if (port <= 0) port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::Fail(core::Errorf("the window's loopback server could not listen on 127.0.0.1"));
  session->port = port;
  SetupRoutes(svr, session);
  std::thread listener([&svr] { svr.listen_after_bind(); });
  // stop() does nothing until the server runs, so wait for that before anything may stop it.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    return core::Fail(core::Wrapf(browser.error(), "open the window: {}"));
  }

  if (session->opts.onStartup) {
    std::thread([session] {
      try {
        session->opts.onStartup(session);
      } catch (...) {
        applog::Logf("[App] start hook failed");
      }
    }).detach();
  }

  const auto started = Clock::now();
  core::Status result;
  {
    std::unique_lock lock(session->mu);
    for (;;) {
      if (session->quitting) break;
      const auto now = Clock::now();
      if (session->everConnected && session->streams.empty() &&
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
      session->cv.wait_for(lock, std::chrono::seconds(2), [&] { return session->streams.empty(); });
    }
  }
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
  ctx->Emit(Frame("quit", "{}"));
  std::lock_guard lock(ctx->mu);
  ctx->quitting = true;
  ctx->cv.notify_all();
}

void EmitEvent(const Context& ctx, const std::string& name, const std::string& dataJson) {
  if (!ctx) return;
  ctx->Emit(Frame("app", "{\"name\":" + core::DumpJSON(json(name)) + ",\"data\":" +
                             (dataJson.empty() ? std::string("null") : dataJson) + "}"));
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
