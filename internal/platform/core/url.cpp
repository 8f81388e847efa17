/*
 * Splits addresses into their parts, joins them again, and escapes or unescapes text for them.
 * ParseURL cuts off the fragment, then the scheme, the query and the authority, in that order, so
 * a separator inside a later part is not taken for an earlier one. Parts are stored as written,
 * escapes included; only the scheme is changed, to lower case. Decoding is a separate step through
 * PathUnescape, QueryUnescape or ParseQuery. EncodeQuery is the counterpart of ParseQuery, and
 * WithoutUserinfo works on raw text without parsing it.
 */
#include "internal/platform/core/url.h"

#include <algorithm>
#include <cctype>

#include "internal/platform/core/strutil.h"

namespace core {
namespace {

// Where the text will stand, which decides which reserved characters may stay unescaped.
enum class Mode { Host, PathSegment, QueryComponent };

bool Alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (Alnum(c)) return false;
  if (mode == Mode::Host) {
    switch (c) {
      // These may stand raw in a host, among them the colon and brackets of ports and IPv6
      // addresses. Others go on to the common rules below, where '/', '?' and '@' still count as
      // needing an escape.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Within one path segment a raw '/' would start another segment and '?' the query, so these
      // are escaped along with ';' and ','. The rest stay: "a/b&c" becomes "a%2Fb&c".
      if (mode == Mode::PathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so a character outside ASCII becomes one escape per UTF-8 byte: U+00E9 gives
  // "%C3%A9".
  for (unsigned char c : s) {
    // A blank is '+' only in queries and "%20" in paths. A real '+' in a query is escaped as
    // "%2B", so the two stay distinct.
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The characters a host may hold (escapes checked for shape only).
Status CheckHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Two hexadecimal digits must follow; "%4" at the end of the host fails. The length test
      // comes first, since the others index past `i`.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2]))
        return Fail(Errorf("invalid URL escape {}", Quote(host.substr(i, 3))));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are let through, so host names may hold letters outside ASCII.
    if (c < 0x80 && ShouldEscape(c, Mode::Host))
      return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, static_cast<char>(c)))));
  }
  return {};
}

// ":digits" or "".
bool ValidOptionalPort(std::string_view port) {
  // No port is fine, and so is a lone ":", as the loop below then finds nothing to refuse.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Status ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 address has colons of its own, so in the bracketed form only the text after the last
    // bracket can be a port.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(close + 1)))
      return Fail(Errorf("invalid port {} after host", Quote(host.substr(close + 1))));
    return {};
  }
  // The last colon starts the port: "host:80x" is refused with ":80x" in the message.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon)))
      return Fail(Errorf("invalid port {} after host", Quote(host.substr(colon))));
  }
  return CheckHost(host);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    // The length `close - 1` leaves out both brackets: "[::1]:8080" gives "::1".
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    // A lone ":" after the bracket gives no port, the same result as having none.
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : "";
  }
  const size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, because it may hold '?', ':' and '/' that must not be read as
  // separators.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return Fail(NewError("net/url: invalid control character in URL"));

  // The scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, sign or point cannot begin a scheme, so the text is read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(NewError("missing protocol scheme"));
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    // Any other character ends the search: in "a/b:c" the slash comes first, so there is no
    // scheme.
    break;
  }

  // Cut before the path is looked at, so slashes and colons in the query have no effect on the
  // tests below.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash, as in "mailto:x", the rest is kept whole in `opaque`;
      // host and path stay empty.
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a colon before the first slash would be ambiguous: "1a:b" is refused,
    // while "./1a:b" is a path.
    const size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return Fail(NewError("first path segment in URL cannot contain colon"));
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // The path is taken first, while `authority` still reaches to the end of the text.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' separates, so "u:p@q@h" has the user part "u:p@q" and the host "h". hasUserinfo
    // remembers an '@' with nothing before it, which String() needs to write it again.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.hasUserinfo = true;
      host = authority.substr(at + 1);
    }
    if (auto st = ParseHost(host); !st) return Fail(st.error());
    u.host = std::string(host);
  }
  u.path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // An empty user part still marks an authority: "//@//x" has one, and "//x" read back would
    // take the path for a host.
    const bool user = hasUserinfo || !userinfo.empty();
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += userinfo + "@";
      out += host;
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  // An empty query or fragment is not written, so "a?" comes back as "a".
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string WithoutUserinfo(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || address.substr(colon + 1, 2) != "//") return std::string(address);
  const auto schemeChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(address[0])) ||
      !std::all_of(address.begin(), address.begin() + colon, schemeChar))
    return std::string(address);
  const size_t start = colon + 3;
  // The authority ends at the first '/', '?' or '#', so an '@' further on is left alone. With none
  // of them find_first_of gives npos, which min turns into the length.
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::PathSegment); }

namespace {

// Expects a character that passed IsHex; anything else would give a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      // The decoded byte is not looked at again, so "%2541" becomes "%41" and no further.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& part : Split(rawQuery, "&")) {
    // Empty pieces, as in "a=1&&b=2", and pieces with a raw semicolon are skipped.
    if (part.empty() || part.find(';') != std::string::npos) continue;
    const size_t eq = part.find('=');
    // The first '=' separates, so "a=b=c" has the value "b=c". Without one, `eq` is npos, the
    // whole piece is the name and the value is empty.
    auto name = QueryUnescape(std::string_view(part).substr(0, eq));
    auto value = QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    // A pair with a broken escape is dropped alone; the others are kept.
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

// The first pair of that name wins. A missing name and an empty value both give "".
std::string QueryValue(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query) {
  // `query` is a copy, so the caller's order is untouched. The stable sort keeps values of one
  // name in sequence: b=1, a=2, a=1 become "a=2&a=1&b=1".
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : query) {
    // Each pair writes at least "=", so `out` is empty only before the first one.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace core
