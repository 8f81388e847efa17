// The window server's requests: the decision taken on a request's head (host, origin, the session
// cookie, the body's type, the browser's fetch metadata) and the decoding of a bridge call. Input:
// the method, the path, the Host, Origin, Cookie and Content-Type headers, the body, and the
// Sec-Fetch-Site and Sec-Fetch-Dest headers, cut at NUL bytes. Beside no crash: nothing but a GET
// of the sign-in address goes on to the routes without the session's cookie (named for the
// session's port, its value whole) as one of the Cookie header's parts, nor from another host,
// origin or site, nor as a POST whose body is not JSON, nor to the event stream but as a script's
// own request (Sec-Fetch-Dest "empty"); the same head with the session's cookie added goes on when
// the host is the session's, no origin is given and the browser says it is the window's own
// request, and with the cookie of another port, or one byte of the value changed (its lowest bit,
// or a letter's case), or the site or destination the input gives where those would be refused,
// it does not; an accepted call names a method,
// a valid page and a text or number id, and its arguments are a JSON list; an event id read is the
// decimal number the text spells.
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/window/bridge_request.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr int kPort = 51234;
const std::string kCookie = "3f9a0c1d5e7b2468ace13579bdf02468ace13579bdf02468ace13579bdf0246a";

bool Routed(const window::RequestHead& head, const std::string& cookie = kCookie) {
  return window::AdmitRequest(head, kPort, cookie).kind == window::Admission::Route;
}

std::string CookiePart(int port, const std::string& value) { return window::SessionCookieName(port) + "=" + value; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto p = fuzz::Parts(fuzz::Text(data, size), 9);
  const window::RequestHead head{p[0], p[1], p[2], p[3], p[4], p[5], p[7], p[8]};
  const std::string detail = p[0] + " " + p[1] + " | Host " + p[2] + " | Origin " + p[3] + " | Cookie " + p[4] +
                             " | Sec-Fetch-Site " + p[7] + " | Sec-Fetch-Dest " + p[8];
  const auto siteAllowed = [](std::string_view site) { return site.empty() || site == "same-origin" || site == "none"; };
  const std::string host = "127.0.0.1:" + std::to_string(kPort), local = "localhost:" + std::to_string(kPort);

  if (Routed(head)) {
    FUZZ_CHECK(head.host == host || head.host == local, detail);
    FUZZ_CHECK(head.origin.empty() || head.origin == "http://" + host || head.origin == "http://" + local, detail);
    FUZZ_CHECK(siteAllowed(head.fetchSite), detail);
    FUZZ_CHECK(head.path != "/bridge/events" || head.fetchDest == "empty", detail);
    if (head.path == "/auth") {
      FUZZ_CHECK(head.method == "GET", detail);
    } else {
      FUZZ_CHECK(head.cookie.find(CookiePart(kPort, kCookie)) != std::string_view::npos, detail);
      FUZZ_CHECK(head.method != "POST" || core::HasPrefix(head.contentType, "application/json"), detail);
    }
  }

  // The same request from the window itself: with the session's cookie it goes on; with the
  // cookie of another port's session, or a value one byte off, it does not; nor when the browser
  // says another site's page makes it, or, for the event stream, anything but a script.
  if (head.path != "/auth" && head.method != "POST") {
    const std::string theirs = p[4] + "; " + CookiePart(kPort, kCookie) + "; x=1";
    window::RequestHead ours = head;
    ours.host = host;
    ours.origin = "";
    ours.cookie = theirs;
    static constexpr std::string_view kOwnSites[] = {"", "same-origin", "none"};
    ours.fetchSite = kOwnSites[size % 3];
    ours.fetchDest = "empty";
    FUZZ_CHECK(Routed(ours), detail);
    if (!siteAllowed(head.fetchSite)) {
      window::RequestHead foreign = ours;
      foreign.fetchSite = head.fetchSite;
      FUZZ_CHECK(!Routed(foreign), detail);
    }
    // The browser's words are lower case: with one letter's case changed they are other words.
    for (const std::string_view word : {"same-origin", "none"}) {
      std::string changed(word);
      size_t letter = size % changed.size();
      while (!std::isalpha(static_cast<unsigned char>(changed[letter]))) letter = (letter + 1) % changed.size();
      changed[letter] ^= 0x20;
      window::RequestHead other = ours;
      other.fetchSite = changed;
      FUZZ_CHECK(!Routed(other), detail + " | Sec-Fetch-Site " + changed);
      if (head.path == "/bridge/events") {
        std::string dest = "empty";
        dest[size % dest.size()] ^= 0x20;
        other = ours;
        other.fetchDest = dest;
        FUZZ_CHECK(!Routed(other), detail + " | Sec-Fetch-Dest " + dest);
      }
    }
    if (head.path == "/bridge/events" && head.fetchDest != "empty") {
      window::RequestHead embedded = ours;
      embedded.fetchDest = head.fetchDest;
      FUZZ_CHECK(!Routed(embedded), detail);
    }
    if (head.cookie.find(window::SessionCookieName(kPort)) == std::string_view::npos) {
      // One bit off: the lowest, and the case bit of a letter (the first at or after the place).
      const size_t at = size % kCookie.size();
      size_t letter = at;
      while (!std::isalpha(static_cast<unsigned char>(kCookie[letter]))) letter = (letter + 1) % kCookie.size();
      for (const auto [place, bit] : {std::pair<size_t, char>{at, 0x01}, {letter, 0x20}}) {
        std::string off = kCookie;
        off[place] ^= bit;
        const std::string other = p[4] + "; " + CookiePart(kPort + 1, kCookie) + "; " + CookiePart(kPort, off);
        ours.cookie = other;
        FUZZ_CHECK(!Routed(ours), detail + " | session cookie " + off);
      }
      // A session cookie with no value is none.
      const std::string empty = p[4] + "; " + window::SessionCookieName(kPort) + "=";
      ours.cookie = empty;
      FUZZ_CHECK(!Routed(ours), detail);
    }
  }

  if (auto call = window::DecodeBridgeCall(p[6])) {
    FUZZ_CHECK(window::ValidPageId(call->page), call->page);
    FUZZ_CHECK(call->id.is_string() || call->id.is_number(), call->id.dump());
    auto args = core::ParseJSON(call->args);
    FUZZ_CHECK(args && args->is_array(), call->args);
    auto body = core::ParseJSON(p[6]);
    FUZZ_CHECK(body && body->is_object() && body->at("method") == call->method && body->at("page") == call->page, p[6]);
  } else {
    FUZZ_CHECK(call.error() == "malformed call" || call.error() == "arguments must be a list", call.error());
  }

  for (const std::string& text : p) {
    if (auto id = window::ParseEventId(text)) {
      FUZZ_CHECK(!text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos, text);
      const size_t lead = std::min(text.find_first_not_of('0'), text.size() - 1);
      FUZZ_CHECK(std::to_string(*id) == text.substr(lead), text);
    }
  }
  return 0;
}
