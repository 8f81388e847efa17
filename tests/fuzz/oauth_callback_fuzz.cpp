// The sign-in callback's request: its request line and header read by the same HTTP server the
// listener runs (cpp-httplib, over the bytes as a client sent them), its target routed and its
// query read by the listener's own code. Input: the request's bytes. Beside no crash: a request
// whose path is not exactly one of the callback's is answered 404 and never reaches the decision;
// only a callback whose state is the running sign-in's (exactly, after trimming) goes past the
// state check, whichever state the sign-in has, and a sign-in without one accepts none; the
// state it was accepted with is in the request's target; and a callback's own state, taken for
// the sign-in's, goes past it, while that state with one letter in the other case, or one byte
// more, fewer or changed, does not. The input's first line is read as a target too, and as the
// query of the callback path. The head the listener waits for before
// a worker takes the request ends in the same place however the bytes come, and once it has come
// the server reads nothing past it and answers as it answers the whole input.
#include <httplib.h>

#include <algorithm>
#include <cstring>

#include "internal/merovant/oauth.h"
#include "internal/platform/httpserve/head.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";

// The listener's server over one request held in memory: process_request is what the listener's
// own server runs once the header has arrived.
struct Listener : httplib::Server {
  std::optional<merovant::OAuthCallbackTarget> routed;
  std::string target;
  int status = 0;

  Listener() {
    set_payload_max_length(64u << 10);
    // The listener's routing, as oauth.cpp installs it.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      target = req.target;
      const merovant::OAuthCallbackTarget t = merovant::readOAuthCallbackTarget(req.target);
      if (!t.callback) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      routed = t;
      res.status = 200;
      res.set_content("<!doctype html>", "text/html; charset=utf-8");  // the page is no part of the decision
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  // Over `bytes` and nothing more: `readPast` tells whether the server asked for more.
  void Serve(std::string_view bytes) {
    Bytes strm(bytes);
    bool closed = false;
    (void)process_request(strm, true, closed, nullptr);
    readPast = strm.past;
    const size_t reply = strm.out.find("HTTP/1.1 ");
    if (reply != std::string::npos) status = std::atoi(strm.out.c_str() + reply + 9);
  }
  bool readPast = false;

 private:
  struct Bytes : httplib::Stream {
    std::string_view in;
    size_t off = 0;
    bool past = false;
    std::string out;
    explicit Bytes(std::string_view bytes) : in(bytes) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
      if (off >= in.size()) {
        past = true;
        return 0;
      }
      const size_t n = std::min(size, in.size() - off);
      std::memcpy(ptr, in.data() + off, n);
      off += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
      out.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string&, int&) const override {}
    void get_local_ip_and_port(std::string&, int&) const override {}
    socket_t socket() const override { return 0; }
  };
};

// Percent escapes and "+" decoded everywhere, as loosely as anything could read the target.
std::string Decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The sign-in whose state is the callback's own accepts it; one whose state differs from it by a
// letter's case, or by one byte more, fewer or changed, refuses it.
void CheckOwnState(const merovant::OAuthCallbackValues& v) {
  if (v.state.empty()) return;
  FUZZ_CHECK(merovant::decideOAuthCallback(v, v.state) != merovant::OAuthCallbackOutcome::StateMismatch,
             core::Quote(v.state));
  std::vector<std::string> others{v.state + "0", v.state.substr(0, v.state.size() - 1), v.state};
  others.back().back() = static_cast<char>(others.back().back() ^ 1);
  for (size_t i = 0; i < v.state.size(); ++i) {
    const char c = v.state[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      others.push_back(v.state);
      others.back()[i] = static_cast<char>(c ^ 0x20);
      break;
    }
  }
  for (const std::string& other : others)
    FUZZ_CHECK(merovant::decideOAuthCallback(v, other) == merovant::OAuthCallbackOutcome::StateMismatch,
               core::Quote(v.state) + " accepted for " + core::Quote(other));
}

void CheckDecision(const merovant::OAuthCallbackTarget& t, std::string_view expected) {
  const merovant::OAuthCallbackValues v = merovant::readOAuthCallbackValues(t.path, t.rawQuery);
  CheckOwnState(v);
  const merovant::OAuthCallbackOutcome outcome = merovant::decideOAuthCallback(v, expected);
  if (outcome == merovant::OAuthCallbackOutcome::StateMismatch) return;
  FUZZ_CHECK(!expected.empty() && v.state == expected, core::Quote(v.state));
  const std::string target = t.path + (t.rawQuery.empty() ? "" : "?" + t.rawQuery);
  FUZZ_CHECK(Decoded(target).find(expected) != std::string::npos, target);
  // The hand-over gets a token, and an error from the platform comes first.
  if (outcome == merovant::OAuthCallbackOutcome::HandOver) FUZZ_CHECK(v.success && !v.accessToken.empty() && v.error.empty(), target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::Text(data, size);
  Listener l;
  l.Serve(bytes);
  if (!l.target.empty() || l.routed) {
    // Routed by the path alone, exactly: the target up to its first "?".
    const std::string path = l.target.substr(0, l.target.find('?'));
    const bool callback = path == "/oauth/openai/callback" || path == "/oauth/callback" ||
                          core::HasPrefix(path, "/oauth/openai/callback/");
    FUZZ_CHECK(l.routed.has_value() == callback, core::Quote(l.target));
    FUZZ_CHECK(l.status == (callback ? 200 : 404), core::Quote(l.target) + " " + std::to_string(l.status));
  }
  if (l.routed) {
    FUZZ_CHECK(l.routed->path + (l.target.find('?') == std::string::npos ? "" : "?" + l.routed->rawQuery) == l.target,
               core::Quote(l.target));
    // The state of this sign-in, another one, and none.
    CheckDecision(*l.routed, kState);
    CheckDecision(*l.routed, "fedcba9876543210fedcba9876543210");
    CheckDecision(*l.routed, "");
  }

  // The head as it comes in pieces (their lengths taken from the bytes themselves) ends where it
  // ends in the whole input, and the server answers it alone as it answers all of it.
  const size_t head = httpserve::RequestHeadEnd(bytes);
  FUZZ_CHECK(head <= bytes.size(), std::to_string(head));
  httpserve::HeadEnd pieces;
  size_t found = 0;
  for (size_t n = 0; n < bytes.size() && found == 0;) {
    n = std::min(bytes.size(), n + 1 + static_cast<unsigned char>(bytes[n]) % 8);
    found = pieces.Find(bytes.substr(0, n));
  }
  FUZZ_CHECK(found == head, std::to_string(found) + " in pieces, " + std::to_string(head) + " whole");
  if (head > 0) {
    Listener alone;
    alone.Serve(bytes.substr(0, head));
    FUZZ_CHECK(!alone.readPast, core::Quote(std::string(bytes.substr(0, head))));
    FUZZ_CHECK(alone.target == l.target && alone.status == l.status,
               core::Quote(alone.target) + " " + std::to_string(alone.status) + " vs " + std::to_string(l.status));
  }

  // The input's first line taken as a target too, without the server's reading of it.
  const std::string line(bytes.substr(0, bytes.find_first_of("\r\n")));
  const merovant::OAuthCallbackTarget t = merovant::readOAuthCallbackTarget(line);
  if (t.callback) CheckDecision(t, kState);
  CheckDecision({.path = "/oauth/callback", .rawQuery = line, .callback = true}, kState);
  return 0;
}
