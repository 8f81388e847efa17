// Web addresses read and escaped the way the maker's services and the agents' own tools read them
// everywhere in the program: a scheme must start with a letter at the very first character, a
// host exists only after "//", and "api.x.com/v1" or "localhost:8080" therefore have no host.
// Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  bool hasUserinfo = false;  // an "@" ended the authority's user part, even an empty one

  /// The host without its port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  /// The port of the host part, "" when it has none.
  std::string Port() const;
  /// "scheme://host" (the origin of an absolute address).
  std::string Origin() const { return scheme + "://" + host; }
  /// The address written out again from its parts: the scheme and ":", "//" and the authority where
  /// there is one, the path, "?" and the query, "#" and the fragment.
  std::string String() const;
};

/// Parses an absolute or relative address. Fails on control characters, a ":" before any scheme
/// letter ("missing protocol scheme"), a colon in the first segment of a relative path, a bad port
/// or a host holding characters no host may hold.
Result<URL> ParseURL(std::string_view raw);

/// The address with the user name and password of its authority ("user:pass@") left out, for the
/// texts that name it (errors, the log). Read as text, so an address that does not parse loses
/// them too; anything without a "scheme://" authority comes back unchanged.
std::string WithoutUserinfo(std::string_view address);

/// One query name or value: letters, digits and "-_.~" stay, a blank becomes "+", everything else
/// "%XX" (so "Asia/Shanghai" reads "Asia%2FShanghai").
std::string QueryEscape(std::string_view s);
/// One path segment: like QueryEscape, but "$&+:=@" stay and a blank becomes "%20".
std::string PathEscape(std::string_view s);

/// The reverse of QueryEscape ("+" reads as a blank); fails on a malformed "%" escape.
Result<std::string> QueryUnescape(std::string_view s);
/// The reverse of PathEscape ("+" stays); fails on a malformed "%" escape.
Result<std::string> PathUnescape(std::string_view s);

/// The name-value pairs of a query in their order. Pairs that do not unescape, or that hold a
/// ";", are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
/// The first value of a name in a parsed query, "" when absent.
std::string QueryValue(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name);
/// "a=1&b=2": sorted by name (values of one name in their order), each name and value
/// query-escaped, pairs joined by "&".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query);

}  // namespace core
