// What the window's server decides about a request before it serves it: whether its host, origin
// and session cookie let it through, and what a bridge call asks for. Pure code (no Windows
// headers), so that the fuzz build reads requests by the server's own rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tl/expected.hpp>

namespace window {

/// Equal texts, in a time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
/// A page id is the runtime's random text: 1 to 64 letters, digits, "-" and "_".
bool ValidPageId(std::string_view id);
/// A Last-Event-ID: decimal digits only, at most 19.
std::optional<uint64_t> ParseEventId(std::string_view text);

/// The session cookie's name. It carries the port: cookies are not kept apart by port, and a
/// second instance (another port, the same browser profile) must not replace the first one's.
std::string SessionCookieName(int port);
/// Whether a Cookie header holds, as one of its "; "-separated parts, the session's cookie.
bool HasSessionCookie(std::string_view cookieHeader, int port, std::string_view cookie);
/// A GET of the start page, the sign-in address or a page: refused with a page, not a text.
bool IsPageLoad(std::string_view method, std::string_view path);

/// The parts of a request's head the decision reads (fetchSite and fetchDest: the browser's
/// Sec-Fetch-Site and Sec-Fetch-Dest, empty when not sent).
struct RequestHead {
  std::string_view method, path, host, origin, cookie, contentType, fetchSite, fetchDest;
};
enum class Admission {
  Route,            // on to the routes
  Forbid,           // 403 with the reason as text
  RefuseSession,    // 403, a page load is shown the reopen page
  UnsupportedType,  // 415: a POST whose body is not JSON
};
/// Whether the request is refused before the routes: its connection then ends with the answer.
inline bool Refused(Admission a) { return a == Admission::Forbid || a == Admission::RefuseSession; }
struct AdmissionResult {
  Admission kind;
  const char* why = "";
};
/// The host must be the session's address (127.0.0.1 or localhost with its port), an origin the
/// same, and a request the browser says it makes for another site's page (Sec-Fetch-Site other
/// than same-origin or none) is refused; the sign-in address goes on only as a GET (it takes no
/// body); everything else needs the session's cookie, a POST a JSON body, and the event stream a
/// request the browser makes for a script's own use (Sec-Fetch-Dest: empty, as an EventSource's).
AdmissionResult AdmitRequest(const RequestHead& head, int port, std::string_view cookie);

/// A bridge call's body: {"id": text or number, "method": text, "page": page id, "args": list}
/// ("args" may be left out for none).
struct BridgeCall {
  nlohmann::json id;
  std::string method, page;
  std::string args;  // the list as JSON text
};
/// The call, or the text of the 400 answer.
tl::expected<BridgeCall, std::string> DecodeBridgeCall(std::string_view body);

}  // namespace window
