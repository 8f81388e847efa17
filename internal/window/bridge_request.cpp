#include "internal/window/bridge_request.h"

#include <cctype>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"

namespace window {
namespace {

constexpr const char* kCookiePrefix = "webbridge_session_";

bool HostAllowed(int port, std::string_view host) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool OriginAllowed(int port, std::string_view origin) {
  if (origin.empty()) return true;
  const std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// Cookies are not kept apart by port, so a page of another loopback port is the same site: the
// browser sends it the session's cookie with its images, scripts and frames, and such requests
// carry no Origin. Only the browser's own word on where a request comes from tells them apart.
bool FetchSiteAllowed(std::string_view site) { return site.empty() || site == "same-origin" || site == "none"; }

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ValidPageId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::optional<uint64_t> ParseEventId(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string SessionCookieName(int port) { return kCookiePrefix + std::to_string(port); }

bool HasSessionCookie(std::string_view cookieHeader, int port, std::string_view cookie) {
  const std::string prefix = SessionCookieName(port) + "=";
  for (std::string part : core::Split(std::string(cookieHeader), ";")) {
    part = core::TrimSpace(part);
    if (core::HasPrefix(part, prefix) && ConstantTimeEqual(std::string_view(part).substr(prefix.size()), cookie))
      return true;
  }
  return false;
}

bool IsPageLoad(std::string_view method, std::string_view path) {
  return method == "GET" && (path == "/" || path == "/auth" || core::HasSuffix(path, ".html"));
}

AdmissionResult AdmitRequest(const RequestHead& head, int port, std::string_view cookie) {
  if (!HostAllowed(port, head.host)) return {Admission::Forbid, "unexpected host"};
  if (!OriginAllowed(port, head.origin)) return {Admission::Forbid, "foreign origin"};
  if (!FetchSiteAllowed(head.fetchSite)) return {Admission::Forbid, "foreign site"};
  // The sign-in address takes no body: nothing without a session is read past its head.
  if (head.path == "/auth") {
    if (head.method == "GET") return {Admission::Route};
    return {Admission::Forbid, "bad token"};
  }
  if (!HasSessionCookie(head.cookie, port, cookie)) return {Admission::RefuseSession, "no session"};
  if (head.method == "POST" && !core::HasPrefix(head.contentType, "application/json"))
    return {Admission::UnsupportedType};
  // The stream goes to the runtime's EventSource alone: an image or a frame that opens it would
  // count as one of the session's streams and end the page's own past their cap.
  if (head.path == "/bridge/events" && head.fetchDest != "empty") return {Admission::Forbid, "not an event source"};
  return {Admission::Route};
}

tl::expected<BridgeCall, std::string> DecodeBridgeCall(std::string_view body) {
  using nlohmann::json;
  auto parsed = core::ParseJSON<json>(body);
  json call = parsed ? std::move(*parsed) : json();
  if (!parsed || !call.is_object() || !call.contains("id") || !call.contains("method") || !call["method"].is_string() ||
      (!call["id"].is_string() && !call["id"].is_number()) || !call.contains("page") || !call["page"].is_string() ||
      !ValidPageId(call["page"].get<std::string>()))
    return tl::unexpected(std::string("malformed call"));
  json args = call.value("args", json::array());
  if (!args.is_array()) return tl::unexpected(std::string("arguments must be a list"));
  return BridgeCall{call["id"], call["method"].get<std::string>(), call["page"].get<std::string>(), core::DumpJSON(args)};
}

}  // namespace window
