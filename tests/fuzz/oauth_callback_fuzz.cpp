// The sign-in callback's request: its request line and header read by the same HTTP server the
// listener runs (cpp-httplib, over the bytes as a client sent them), its target routed and its
// query read by the listener's own code. Input: the request's bytes. Beside no crash: a request
// whose path is not exactly one of the callback's is answered 404 and never reaches the decision;
// only a callback whose state is the running sign-in's (exactly, after trimming) goes past the
// state check, whichever state the sign-in has, and a sign-in without one accepts none; the
// state it was accepted with is in the request's target.
#include <httplib.h>

#include "internal/merovant/oauth.h"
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
  void Serve(std::string_view bytes) {
    httplib::detail::BufferStream strm;
    strm.write(bytes.data(), bytes.size());
    bool closed = false;
    (void)process_request(strm, true, closed, nullptr);
    const std::string& out = strm.get_buffer();
    const size_t reply = out.find("HTTP/1.1 ", bytes.size());
    if (reply != std::string::npos) status = std::atoi(out.c_str() + reply + 9);
  }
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

void CheckDecision(const merovant::OAuthCallbackTarget& t, std::string_view expected) {
  const merovant::OAuthCallbackValues v = merovant::readOAuthCallbackValues(t.path, t.rawQuery);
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

  // The input's first line taken as a target too, without the server's reading of it.
  const std::string line(bytes.substr(0, bytes.find_first_of("\r\n")));
  const merovant::OAuthCallbackTarget t = merovant::readOAuthCallbackTarget(line);
  if (t.callback) CheckDecision(t, kState);
  return 0;
}
