// Web addresses read and escaped the way the maker's services and the agents' own tools read them
// (the rules of Go's net/url): a scheme must start with a letter at the very first character, a
// host exists only after "//", and "api.x.com/v1" or "localhost:8080" therefore have no host.
// Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace core {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "8080" of "localhost:8080"
  std::string userinfo;  // raw, before "@"
  std::string host;      // host and optional ":port", as written
  std::string path;      // raw (escapes kept)
  std::string rawQuery;  // without "?"
  std::string fragment;  // without "#"

  /// The host without its port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  /// The port of the host part, "" when it has none.
  std::string Port() const;
  /// "scheme://host" (the origin of an absolute address).
  std::string Origin() const { return scheme + "://" + host; }
};

/// Parses an absolute or relative address. Fails on control characters, a ":" before any scheme
/// letter ("missing protocol scheme"), a colon in the first segment of a relative path, a bad port
/// or a host holding characters no host may hold.
Result<URL> ParseURL(std::string_view raw);

/// One query name or value: letters, digits and "-_.~" stay, a blank becomes "+", everything else
/// "%XX" (so "Asia/Shanghai" reads "Asia%2FShanghai").
std::string QueryEscape(std::string_view s);
/// One path segment: like QueryEscape, but "$&+:=@" stay and a blank becomes "%20".
std::string PathEscape(std::string_view s);

}  // namespace core
