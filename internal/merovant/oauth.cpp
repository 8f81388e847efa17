// Browser sign-in: a loopback listener waits for the platform to send the browser back with the
// sign-in token; the token goes to the account service, the browser gets a short result page.
//
// Each started record has a serial, and its listener acts only on the record of its own serial
// while that record is running: a callback that comes after the sign-in has ended (a replay during
// the listener's grace period, a reload of the result page) changes nothing. The first callback
// that passes the check claims the record, so a second one cannot hand a token over again while
// the first is still at work.
#include "internal/merovant/oauth.h"

#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/merovant/paths.h"
#include "internal/merovant/service.h"
#include "internal/merovant/storage.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/background.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/url.h"
#include "internal/platform/httpserve/httpserve.h"

namespace merovant {

using OJ = nlohmann::ordered_json;

namespace {

constexpr size_t kAuthURLBodyLimit = 2u << 20;

const char* const kWaitingMessage = "已打开浏览器，等待 Calverion AI 授权回调。";

// Text for HTML content and quoted attributes: & < > " ' as their character references.
std::string EscapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void to_json(OJ& j, const aiOAuthSession& s) {
  j = OJ::object();
  j["running"] = s.Running;
  j["provider"] = s.Provider;
  if (!s.State.empty()) j["state"] = s.State;
  j["port"] = s.Port;
  j["callbackUrl"] = s.CallbackURL;
  j["authUrl"] = s.AuthURL;
  j["status"] = s.Status;
  j["message"] = s.Message;
  if (!s.Code.empty()) j["code"] = s.Code;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Platform.empty()) j["platform"] = s.Platform;
  if (!s.KeyName.empty()) j["keyName"] = s.KeyName;
  if (!s.StartedAt.empty()) j["startedAt"] = s.StartedAt;
  if (!s.FinishedAt.empty()) j["finishedAt"] = s.FinishedAt;
}

aiOAuthSession IdleOAuthSession() {
  aiOAuthSession s;
  s.Status = "idle";
  s.Message = "尚未启动 AI 授权。";
  return s;
}

std::string OAuthStateFileText(aiOAuthSession s) {
  s.State.clear();
  s.Code.clear();
  s.AuthURL.clear();
  return core::DumpJSON(OJ(s), 2);
}

bool looksLikeHTML(std::string_view body) {
  const std::string text = core::ToLowerASCII(core::TrimSpace(body));
  return core::HasPrefix(text, "<!doctype html") || core::HasPrefix(text, "<html") ||
         text.find("<form") != std::string::npos || text.find("<script") != std::string::npos;
}

std::string OAuthResultPage(const std::string& title, const std::string& text) {
  const std::string t = EscapeHTML(title);
  return "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + t +
         "</title><script>history.replaceState(null,'',location.pathname)</script></head>"
         "<body style=\"font-family:Segoe UI,Microsoft YaHei,sans-serif;padding:32px\"><h2>" +
         t + "</h2><p>" + EscapeHTML(text) + "</p></body></html>";
}

core::Result<std::string> randomState() { return core::RandomHex(16); }

// ---- The listener ---------------------------------------------------------------------------------

struct OAuthListener {
  // One request per connection, its header read within one deadline from the accept; connections
  // still sending theirs hold no worker, so local clients that send slowly, or nothing, or flood
  // the port cannot hold the browser's callback back.
  httpserve::Server svr;
  int port = 0;
  /// The record this listener serves; 0 until the record is stored.
  std::atomic<uint64_t> serial{0};
  std::thread serving;
  std::thread watchdog;
  std::mutex mu;
  std::condition_variable changed;
  bool closing = false;
  std::once_flag shutdownOnce;

  /// Stops listening at once and waits for the requests in progress and the watchdog.
  void Shutdown() {
    std::call_once(shutdownOnce, [this] {
      {
        std::lock_guard lock(mu);
        closing = true;
      }
      changed.notify_all();
      svr.stop();
      if (serving.joinable()) serving.join();
      if (watchdog.joinable()) watchdog.join();
    });
  }
};

namespace {

// Binds 127.0.0.1 on the first free port of the sign-in range from `firstPort`, else on a port the
// system chooses. The server binds exclusively: no other socket can take the callback beside it.
core::Result<std::shared_ptr<OAuthListener>> listenLocalCallback(int firstPort) {
  auto l = std::make_shared<OAuthListener>();
  for (int p = firstPort; p < firstPort + kOAuthPortCount && l->port <= 0; ++p) l->port = l->svr.BindLoopback(p);
  if (l->port <= 0) l->port = l->svr.BindLoopback(0);
  if (l->port <= 0) {
    const int wsa = ::WSAGetLastError();
    return core::Fail(core::Wrapf(core::Errorf("listen tcp 127.0.0.1:0: WSA error {}", wsa), "无法启动本地 OAuth callback：{}"));
  }
  return l;
}

}  // namespace

// ---- The operations -------------------------------------------------------------------------------

Service::~Service() {
  (void)StopAIOAuth();  // a listener's handlers and watchdog reach this object
  std::unique_lock lock(aiOAuthClosingMu);
  aiOAuthClosed.wait(lock, [this] { return aiOAuthClosing == 0; });
}

aiOAuthSession Service::StartCodexOAuth() {
  return startAIOAuth("codex", merovantAIBaseURLCurrent() + "/api/v1/user/oauth/openai/auth-url");
}

aiOAuthSession Service::GetAIOAuthState() {
  std::lock_guard lock(aiOAuthMu);
  return aiOAuth ? *aiOAuth : IdleOAuthSession();
}

aiOAuthSession Service::StopAIOAuth() {
  std::shared_ptr<OAuthListener> server;
  aiOAuthSession copy;
  bool handingOver = false;
  {
    std::lock_guard lock(aiOAuthMu);
    server = std::move(aiOAuthServer);
    if (aiOAuth && aiOAuth->Running) {
      // A callback that has claimed the record is handing its token over: what it records (the
      // token stored, or why not) is the outcome, not this stop.
      handingOver = aiOAuthClaimed;
      if (!handingOver) {
        aiOAuth->Running = false;
        aiOAuth->Status = "stopped";
        aiOAuth->Message = "AI 授权已停止。";
        aiOAuth->FinishedAt = core::NowRFC3339();
      }
    }
    copy = aiOAuth ? *aiOAuth : IdleOAuthSession();
  }
  if (server) server->Shutdown();  // waits for the requests in progress, the hand-over among them
  if (handingOver) {
    std::lock_guard lock(aiOAuthMu);
    copy = aiOAuth ? *aiOAuth : IdleOAuthSession();
  }
  return copy;
}

aiOAuthSession Service::startAIOAuth(const std::string& provider, const std::string& endpoint) {
  // 1. Any waiting sign-in ends first.
  (void)StopAIOAuth();
  aiOAuthSession failed;
  failed.Provider = provider;
  failed.Status = "error";
  const auto fail = [&failed](const std::string& text) {
    failed.Message = text;
    failed.Error = text;
    return failed;
  };

  // 2. The listener. It serves at once; until its record is stored it answers every callback as
  // one that belongs to no sign-in.
  auto listener = listenLocalCallback(aiOAuthFirstPort);
  if (!listener) return fail(listener.error().Text());
  std::shared_ptr<OAuthListener> l = *listener;
  failed.Port = l->port;
  l->svr.set_read_timeout(10, 0);
  l->svr.set_payload_max_length(64u << 10);
  l->svr.set_keep_alive_max_count(1);
  l->svr.limits.headTimeout = aiOAuthHeaderTimeout;
  OAuthListener* raw = l.get();
  l->svr.set_pre_routing_handler([this, raw](const httplib::Request& req, httplib::Response& res) {
    const OAuthCallbackTarget target = readOAuthCallbackTarget(req.target);
    if (!target.callback) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    const OAuthPage page = handleAIOAuthCallback(raw->serial.load(), target.path, target.rawQuery);
    res.status = 200;
    res.set_content(OAuthResultPage(page.title, page.text), "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  l->serving = std::thread([this, raw] {
    const bool ok = raw->svr.listen_after_bind();
    bool closing;
    {
      std::lock_guard lock(raw->mu);
      closing = raw->closing;
    }
    // 9. Only a failure of the listener itself ends the sign-in, not its closing.
    if (!ok && !closing) {
      const std::string e = "accept tcp 127.0.0.1:" + std::to_string(raw->port) + ": the listening socket failed";
      finishAIOAuthWithDetails(raw->serial.load(), false, "error", "", "本地授权回调服务异常：" + e, e, "", "");
    }
  });
  // The time limit: a sign-in that gets no callback ends with an error and closes its listener.
  // It counts from the moment the record is stored.
  l->watchdog = std::thread([this, raw, limit = aiOAuthTimeout] {
    std::unique_lock lock(raw->mu);
    raw->changed.wait(lock, [raw] { return raw->closing || raw->serial.load() != 0; });
    if (raw->closing || raw->changed.wait_for(lock, limit, [raw] { return raw->closing; })) return;
    const uint64_t serial = raw->serial.load();
    lock.unlock();
    finishAIOAuthWithDetails(serial, false, "error", "", "授权等待超时，请重新发起授权。", "timeout", "", "");
  });
  // stop() has no effect until the server runs.
  for (int i = 0; i < 5000 && !l->svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // 3. The state. A state the platform could guess would let another page complete this sign-in
  // with a token of its own choosing: without the random source the start fails.
  auto state = randomState();
  if (!state) {
    l->Shutdown();
    return fail("无法生成授权 state：" + state.error().Text());
  }

  // 4. The addresses.
  const std::string callbackURL = "http://127.0.0.1:" + std::to_string(l->port) + std::string(kOAuthCallbackPath);
  const std::string redirect = callbackURL + "/" + core::PathEscape(*state);
  failed.CallbackURL = callbackURL;

  // 5. The sign-in page's address; only a web address is ever handed to the browser.
  auto authURL = fetchAIOAuthURL(endpoint, redirect);
  if (!authURL) {
    l->Shutdown();
    return fail(authURL.error().Text());
  }
  if (!isBrowserAddress(*authURL)) {
    l->Shutdown();
    return fail("授权地址无效：只能打开 http 或 https 地址。");
  }

  // 6. The record.
  aiOAuthSession s;
  s.Running = true;
  s.Provider = provider;
  s.State = *state;
  s.Port = l->port;
  s.CallbackURL = callbackURL;
  // The record goes to the page: a user name and password in the address (the endpoint's own,
  // when it answered with its page) are for the browser alone.
  s.AuthURL = core::WithoutUserinfo(*authURL);
  s.Status = "waiting";
  s.Message = kWaitingMessage;
  s.StartedAt = core::NowRFC3339();

  // 8. Stored with its listener. A start that overlapped this one may have stored its own
  // meanwhile: that one ends here, so no listener is left without an owner.
  std::shared_ptr<OAuthListener> displaced;
  {
    std::lock_guard lock(aiOAuthMu);
    displaced = std::move(aiOAuthServer);
    aiOAuth = s;
    aiOAuthClaimed = false;
    aiOAuthServer = l;
    l->serial = ++aiOAuthSerial;
  }
  {
    std::lock_guard lock(l->mu);  // the watchdog either saw the serial or waits for this
  }
  l->changed.notify_all();
  if (displaced) displaced->Shutdown();

  applog::Logf("[Calverion] browser sign-in waiting on 127.0.0.1:{}", l->port);

  // 10. The browser.
  if (openURL) openURL(*authURL);
  // 11.
  return s;
}

core::Result<std::string> Service::fetchAIOAuthURL(const std::string& endpoint, const std::string& redirect) {
  auto u = core::ParseURL(endpoint);
  // The error reaches the page: the address is named without its user name and password.
  if (!u) return core::Fail(core::Wrapf(u.error(), "parse {}: {}", core::Quote(core::WithoutUserinfo(endpoint))));
  auto query = core::ParseQuery(u->rawQuery);
  std::erase_if(query, [](const auto& kv) { return kv.first == "redirect_uri"; });
  query.emplace_back("redirect_uri", redirect);
  u->rawQuery = core::EncodeQuery(std::move(query));
  const std::string address = u->String();

  httpclient::Request req;
  req.url = address;
  auto resp = httpClient.Do(core::Context::Background(), req);
  if (!resp) return core::Fail(resp.error());
  auto body = resp->ReadAll(kAuthURLBodyLimit);
  resp->Close();
  if (!body) return core::Fail(body.error());
  if (resp->StatusCode() < 200 || resp->StatusCode() > 299)
    return core::Fail(core::Errorf("获取授权地址失败：{}", resp->Status()));
  if (std::string url = extractAuthURL(*body); !url.empty()) return url;
  if (looksLikeHTML(*body)) return address;
  return core::Fail(core::NewError("授权地址响应中未找到 auth_url"));
}

Service::OAuthPage Service::handleAIOAuthCallback(uint64_t serial, const std::string& rawPath,
                                                  const std::string& rawQuery) {
  static const OAuthPage kMismatch{"授权失败", "state 校验失败，请回到 Quillmere 重新发起授权。"};
  // 1, 2. The values.
  const OAuthCallbackValues v = readOAuthCallbackValues(rawPath, rawQuery);

  // 3. The record's state, and the claim: only a running record of this listener, not yet claimed
  // by another callback, is acted on. Anything else changes nothing.
  std::string expected;
  {
    std::lock_guard lock(aiOAuthMu);
    if (serial == 0 || !aiOAuth || aiOAuthSerial != serial || !aiOAuth->Running || aiOAuthClaimed) return kMismatch;
    aiOAuthClaimed = true;
    expected = aiOAuth->State;
  }
  const auto finish = [&](const char* status, const std::string& c, const std::string& message, const std::string& err,
                          const std::string& p, const std::string& k) {
    finishAIOAuthWithDetails(serial, true, status, c, message, err, p, k);
  };

  // 4. The decision; the first match wins.
  switch (decideOAuthCallback(v, expected)) {
    case OAuthCallbackOutcome::StateMismatch:
      finish("error", "", "授权 state 校验失败，请重新发起授权。", "state mismatch", "", "");
      return kMismatch;
    case OAuthCallbackOutcome::PlatformError:
      finish("error", "", "授权失败：" + v.error, v.error, "", "");
      return {"授权失败", "平台返回授权失败：" + v.error};
    case OAuthCallbackOutcome::HandOver: {
      // The hand-over stores the token and loads the account: outside the lock.
      auto handed = completeMerovantLogin(v.platform, v.tokenType, v.keyName, v.accessToken);
      if (!handed) {
        const std::string e = handed.error().Text();
        finish("error", "", "授权已返回，但保存系统凭据失败：" + e, e, "", "");
        return {"授权保存失败", "Quillmere 已收到授权结果，但保存系统凭据失败。请回到应用查看错误。"};
      }
      finish("authorized", "", *handed, "", v.platform, v.keyName);
      return {"授权完成", "Quillmere 已完成 Calverion AI 授权，可以关闭此页面并回到应用。"};
    }
    case OAuthCallbackOutcome::MissingToken:
      finish("error", "", "授权回调成功，但缺少 access_token。", "missing access_token", "", "");
      return {"授权失败", "授权回调成功，但缺少登录 token，请回到 Quillmere 重新授权。"};
    case OAuthCallbackOutcome::CodeOnly:
      finish("callback-received", v.code, "已收到授权 code，等待后续平台换取 API Key。", "", "", "");
      return {"授权已返回", "Quillmere 已收到授权结果，可以回到应用继续。"};
    case OAuthCallbackOutcome::MissingCredential:
      break;
  }
  finish("error", "", "授权回调缺少登录凭据。", "missing credential", "", "");
  return {"授权失败", "授权回调缺少登录凭据，请回到 Quillmere 重新授权。"};
}

void Service::finishAIOAuthWithDetails(uint64_t serial, bool claimed, const std::string& status,
                                       const std::string& code, const std::string& message, const std::string& error,
                                       const std::string& platform, const std::string& keyName) {
  std::shared_ptr<OAuthListener> server;
  {
    std::lock_guard lock(aiOAuthMu);
    // A stop, a new start or another ending came first: that one stands.
    if (serial == 0 || aiOAuthSerial != serial || !aiOAuth || !aiOAuth->Running || aiOAuthClaimed != claimed) return;
    server = std::move(aiOAuthServer);
    aiOAuth->Running = false;
    aiOAuth->Status = status;
    aiOAuth->Code = code;
    aiOAuth->Message = message;
    aiOAuth->Error = error;
    aiOAuth->Platform = platform;
    aiOAuth->KeyName = keyName;
    aiOAuth->FinishedAt = core::NowRFC3339();
    (void)WriteWholeFile(aiOAuthStatePath(), OAuthStateFileText(*aiOAuth));  // kept for support only; a failure changes nothing
  }
  applog::Logf("[Calverion] browser sign-in ended: {}", status);
  if (!server) return;
  // Closed from a task of its own: this may run inside one of the listener's own requests, which
  // the shutdown waits for. The request being answered completes meanwhile.
  {
    std::lock_guard lock(aiOAuthClosingMu);
    ++aiOAuthClosing;
  }
  const auto closed = [this] {
    // Notified under the lock: once it is released, the destructor may go ahead.
    std::lock_guard lock(aiOAuthClosingMu);
    --aiOAuthClosing;
    aiOAuthClosed.notify_all();
  };
  auto started = core::Go([server, closed] {
    server->Shutdown();
    closed();
  });
  if (!started) {
    applog::Logf("[Calverion] browser sign-in listener not closed: {}", started.error().Text());
    closed();
  }
}

}  // namespace merovant
