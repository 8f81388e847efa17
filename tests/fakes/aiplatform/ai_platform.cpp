/*
 * Runs an HTTP server on a loopback port and answers from a table of routes that the area objects
 * fill in. Each request is turned into an AIRequest, offered to the hooks, then to the routes, and
 * answered with 404 if neither takes it; the finished request is kept in a log that tests can
 * read. Hooks, routes, tokens and the log are shared between server and test threads under one
 * mutex, which is released before a hook or handler is called.
 */
#include "tests/fakes/aiplatform/ai_platform.h"

#include <winsock2.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "tests/fakes/aiplatform/account.h"
#include "tests/fakes/aiplatform/agents.h"
#include "tests/fakes/aiplatform/keys.h"
#include "tests/fakes/aiplatform/signin.h"
#include "tests/fakes/aiplatform/tickets.h"
#include "tests/fakes/loopback.h"

namespace fakes {

// Header names are compared without regard to case. The first match wins, and a missing header
// reads the same as an empty one.
std::string AIRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return "";
}

std::string AIRequest::Query(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  const auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Tells a parameter that was sent empty from one that was not sent, which Query cannot do since it
// gives an empty string for both.
bool AIRequest::HasQuery(const std::string& name) const {
  httplib::Params params;
  httplib::detail::parse_query_text(query, params);
  return params.count(name) > 0;
}

// The scheme "Bearer " is seven characters long, hence substr(7). Another scheme or no header
// gives an empty token, which SignedIn refuses.
std::string AIRequest::Bearer() const {
  const std::string h = Header("Authorization");
  return core::HasPrefix(h, "Bearer ") ? h.substr(7) : "";
}

std::string AIRequest::Line() const { return method + " " + path + (query.empty() ? "" : "?" + query); }

AIAnswer EnvelopeAnswer(const nlohmann::json& data) {
  AIAnswer a;
  a.body = nlohmann::json{{"code", 0}, {"message", "ok"}, {"data", data}}.dump();
  return a;
}

// Reports an outcome through code in the JSON alone: the HTTP status keeps its default and there
// is no data member. RefusalAnswer sets both to the same number.
AIAnswer CodeAnswer(int64_t code, const std::string& message) {
  AIAnswer a;
  a.body = nlohmann::json{{"code", code}, {"message", message}}.dump();
  return a;
}

AIAnswer RefusalAnswer(int status, const std::string& message) {
  AIAnswer a;
  a.status = status;
  a.body = nlohmann::json{{"code", status}, {"message", message}}.dump();
  return a;
}

struct AIPlatform::Impl {
  LoopbackServer loopback;

  // Guards stopped, tokens, anyToken, routes, hooks, nextHook and requests. The area pointers are
  // set in the constructor and read without it.
  mutable std::mutex mu;
  std::condition_variable stopping;
  bool stopped = false;
  std::set<std::string> tokens;
  bool anyToken = false;
  struct RouteEntry {
    std::string method, path;
    AIHandler handler;
  };
  std::vector<RouteEntry> routes;
  std::vector<std::pair<int, AIHook>> hooks;
  int nextHook = 1;
  std::vector<AIRequest> requests;

  std::unique_ptr<AccountArea> account;
  std::unique_ptr<KeysArea> keys;
  std::unique_ptr<AgentsArea> agents;
  std::unique_ptr<SigninArea> signin;
  std::unique_ptr<TicketsArea> tickets;

  // Hooks are tried in the order they were added and the first to return an answer wins; otherwise
  // the earliest matching route serves. Hooks and the handler are copied under mu and called after
  // it is released, because handlers call back into SignedIn, which takes the same non-recursive
  // mutex and would deadlock. A hook removed meanwhile may still run for a request that had
  // already copied it.
  AIAnswer Answer(const AIRequest& r) {
    std::vector<AIHook> hs;
    AIHandler handler;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, h] : hooks) hs.push_back(h);
      for (const auto& route : routes) {
        // A route ending in a star matches by what precedes it: "/v1/messages*" takes both
        // /v1/messages and /v1/messages/count_tokens. Other routes need the exact path.
        const bool prefix = !route.path.empty() && route.path.back() == '*';
        const bool pathMatches = prefix ? core::HasPrefix(r.path, route.path.substr(0, route.path.size() - 1))
                                        : r.path == route.path;
        if (pathMatches && route.method == r.method) {
          handler = route.handler;
          break;
        }
      }
    }
    for (const auto& h : hs)
      if (auto a = h(r)) return *a;
    if (handler) return handler(r);
    AIAnswer a;
    a.status = 404;
    a.contentType = "text/plain";
    a.body = "404 page not found\n";
    return a;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    AIRequest r;
    r.method = req.method;
    // The path as sent, escapes kept.
    const auto q = req.target.find('?');
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a question mark q is npos, and
    // substr then takes the whole target.
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    AIAnswer a = Answer(r);
    // Waits on the condition variable instead of sleeping, so Stop() can cut the delay short. The
    // wait gives up mu, which lets other requests proceed meanwhile.
    if (a.delay.count() > 0) {
      std::unique_lock lock(mu);
      stopping.wait_for(lock, a.delay, [&] { return stopped; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.chunks.empty()) {
      res.set_content(a.body, a.contentType);
    } else {
      // The provider is given the bytes sent so far, not a count of pieces: the next piece is
      // counted here.
      auto pieces = std::make_shared<std::vector<std::string>>(std::move(a.chunks));
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider(a.contentType, [pieces, next](size_t, httplib::DataSink& sink) {
        if (*next < pieces->size()) {
          const std::string& p = (*pieces)[(*next)++];
          return sink.write(p.data(), p.size());
        }
        // Reached once the pieces have run out; done() ends the chunked body.
        sink.done();
        return true;
      });
    }
    // Logged before the response goes out, so a client that has its answer will find its request
    // in the log. Entries follow the order in which answers were finished, not that of arrival,
    // and /fake/requests does not show the request that is asking.
    r.status = a.status;
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
};

// impl_ must exist before the areas are built, since their constructors call Route() on this
// object. Each verb gets one catch-all pattern, which leaves the choice of route to Impl::Answer.
AIPlatform::AIPlatform() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->loopback.server();
  // 16u << 20 is 16,777,216 bytes, or 16 MiB, the largest request body taken.
  svr.set_payload_max_length(16u << 20);
  // An idle connection holds Stop() until it times out; tests stop the platform many times.
  svr.set_keep_alive_timeout(1);
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  svr.Patch(".*", handler);
  impl_->account = std::make_unique<AccountArea>(*this);
  impl_->keys = std::make_unique<KeysArea>(*this);
  impl_->agents = std::make_unique<AgentsArea>(*this);
  impl_->signin = std::make_unique<SigninArea>(*this);
  impl_->tickets = std::make_unique<TicketsArea>(*this);
  Route("GET", "/fake/requests", [this](const AIRequest&) {
    AIAnswer a;
    // Logged bodies may hold bytes that are not UTF-8, on which a plain dump() throws; the replace
    // handler puts a substitute character there.
    a.body = RequestLog().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
  });
}

AIPlatform::~AIPlatform() { Stop(); }

bool AIPlatform::Start(int port) { return impl_->loopback.Start(port); }

// The flag is set under mu so that a delayed answer cannot miss the wake-up between testing it and
// going to sleep. The lock is dropped before the server is stopped, because requests still in
// progress need mu to finish.
void AIPlatform::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();  // ends the held-back answers
  impl_->loopback.Stop();
}

int AIPlatform::Port() const { return impl_->loopback.Port(); }
std::string AIPlatform::URL() const { return impl_->loopback.URL(); }

void AIPlatform::AcceptToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.insert(token);
}

void AIPlatform::RevokeToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.erase(token);
}

void AIPlatform::AcceptAnyToken(bool yes) {
  std::lock_guard lock(impl_->mu);
  impl_->anyToken = yes;
}

// An empty token is refused even when any token is accepted, so tests can still see the signed-out
// case.
bool AIPlatform::SignedIn(const AIRequest& r) const {
  const std::string token = r.Bearer();
  std::lock_guard lock(impl_->mu);
  if (token.empty()) return false;
  return impl_->anyToken || impl_->tokens.count(token) > 0;
}

void AIPlatform::Route(const std::string& method, const std::string& path, AIHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({method, path, std::move(handler)});
}

// The id returned is what RemoveHook needs. Ids count up from 1 and ClearHooks does not reset
// them, so an old id never names a newer hook.
int AIPlatform::AddHook(AIHook hook) {
  std::lock_guard lock(impl_->mu);
  const int id = impl_->nextHook++;
  impl_->hooks.emplace_back(id, std::move(hook));
  return id;
}

void AIPlatform::RemoveHook(int id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->hooks, [id](const auto& h) { return h.first == id; });
}

// Adds a hook that gives a fixed answer ahead of the routes. An empty method matches any method;
// the path must be equal, without its query, and a star has no special meaning here.
int AIPlatform::Override(const std::string& method, const std::string& path, AIAnswer answer) {
  return AddHook([method, path, answer = std::move(answer)](const AIRequest& r) -> std::optional<AIAnswer> {
    if (r.path == path && (method.empty() || r.method == method)) return answer;
    return std::nullopt;
  });
}

void AIPlatform::ClearHooks() {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.clear();
}

AccountArea& AIPlatform::Account() { return *impl_->account; }
KeysArea& AIPlatform::Keys() { return *impl_->keys; }
AgentsArea& AIPlatform::Agents() { return *impl_->agents; }
SigninArea& AIPlatform::Signin() { return *impl_->signin; }
TicketsArea& AIPlatform::Tickets() { return *impl_->tickets; }

// Works on the copy from Requests(), which does its own locking, so mu must not be held here.
// Headers become object members, so a name repeated in the same spelling keeps its last value.
nlohmann::json AIPlatform::RequestLog() const {
  nlohmann::json log = nlohmann::json::array();
  for (const auto& r : Requests()) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    log.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers},
                   {"body", r.body}, {"status", r.status}});
  }
  return log;
}

std::vector<AIRequest> AIPlatform::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> AIPlatform::RequestLines() const {
  std::vector<std::string> out;
  for (const auto& r : Requests()) out.push_back(r.Line());
  return out;
}

void AIPlatform::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fakes
