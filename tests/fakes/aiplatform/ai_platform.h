// The fake AI platform: the Merovant AI platform as the program sees it, on 127.0.0.1, for tests
// (in-process, any port) and for `make run` and the page tests (the standalone program on the
// build's fixed port).
//
// The core here routes requests to the areas, checks sign-in tokens, answers overrides and hooks
// before the areas, and logs every request. Each area (account, keys, and those later work adds)
// is a module of its own beside this file with its own state, registered by the core.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

/// One request as the platform saw it.
struct AIRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered

  /// The first header of that name (ignoring case), "" when absent.
  std::string Header(const std::string& name) const;
  /// The first query value of that name, decoded; "" when absent.
  std::string Query(const std::string& name) const;
  bool HasQuery(const std::string& name) const;
  /// The token of "Authorization: Bearer <token>", "" without one.
  std::string Bearer() const;
  /// "METHOD /path?query", for comparing request sequences.
  std::string Line() const;
};

/// An answer as the platform writes it.
struct AIAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  /// Held back this long before the answer is written (ended early when the platform stops).
  std::chrono::milliseconds delay{0};
  /// Written as a stream of these pieces when not empty (the body is then ignored).
  std::vector<std::string> chunks;
};

/// The envelope {"code":0,"message":"ok","data":...}.
AIAnswer EnvelopeAnswer(const nlohmann::json& data);
/// HTTP 200 with a refusing envelope code.
AIAnswer CodeAnswer(int64_t code, const std::string& message);
/// A failed HTTP status with {"code":status,"message":message}.
AIAnswer RefusalAnswer(int status, const std::string& message);

/// Decides the answer of a request; nothing lets the next hook, then the area, answer.
using AIHook = std::function<std::optional<AIAnswer>(const AIRequest&)>;
/// An area's answer to a request of its route.
using AIHandler = std::function<AIAnswer(const AIRequest&)>;

class AccountArea;
class KeysArea;
class AgentsArea;
class SigninArea;
class TicketsArea;

class AIPlatform {
 public:
  AIPlatform();
  ~AIPlatform();
  AIPlatform(const AIPlatform&) = delete;
  AIPlatform& operator=(const AIPlatform&) = delete;

  /// Listens on 127.0.0.1; port 0 takes a free one. False when the port cannot be bound.
  bool Start(int port = 0);
  void Stop();
  int Port() const;
  /// "http://127.0.0.1:PORT", no final "/".
  std::string URL() const;

  /// Sign-in tokens that the account interface accepts; others get 401.
  void AcceptToken(const std::string& token);
  void RevokeToken(const std::string& token);
  /// Every non-empty token is accepted (the demo).
  void AcceptAnyToken(bool yes);
  /// Whether the request carries an accepted sign-in token.
  bool SignedIn(const AIRequest& r) const;

  /// Routes a method and an exact path (or a prefix ending in "*") to an area.
  void Route(const std::string& method, const std::string& path, AIHandler handler);
  /// Hooks are asked in the order added, before the areas; returns an id for RemoveHook.
  int AddHook(AIHook hook);
  void RemoveHook(int id);
  /// Answers every request of this method and path with `answer`; an empty method matches all.
  int Override(const std::string& method, const std::string& path, AIAnswer answer);
  void ClearHooks();

  AccountArea& Account();
  KeysArea& Keys();
  AgentsArea& Agents();
  SigninArea& Signin();
  TicketsArea& Tickets();

  /// Every request so far, in arrival order.
  std::vector<AIRequest> Requests() const;
  /// The log as JSON (method, path, query, headers, body, status), also served at GET
  /// /fake/requests for tests that run the standalone program.
  nlohmann::json RequestLog() const;
  /// Line() of every request so far.
  std::vector<std::string> RequestLines() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Publishes the demo account of the standalone program.
void PublishAIPlatformDemo(AIPlatform& platform);

}  // namespace fakes
