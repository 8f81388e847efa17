// The address a redirect sent a request to, joined from the redirect's Location text and the
// address the request went to. Input: the request's address, then (after a NUL byte) the target.
// For a request to an absolute http or https address with a host, beside no crash: the result is
// again an absolute http or https address with a host; a target that names its own scheme is
// taken as it is, one that starts with "//" keeps the request's scheme and names its own host,
// and any other (one that names no host too) keeps the request's origin (scheme, user part, host and port), so no server but
// the one the target names can be taken for the one that answered.
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/httpclient/redirect.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool HttpScheme(std::string_view a) {
  const std::string l = core::ToLowerASCII(a.substr(0, 8));
  return core::HasPrefix(l, "http://") || core::HasPrefix(l, "https://");
}

// The text from the start to the end of the authority ("scheme://authority"), and the authority.
std::string_view Origin(std::string_view a) {
  const size_t start = a.find("://") + 3;
  return a.substr(0, a.find_first_of("/?#", start));
}
std::string_view Authority(std::string_view a) { return Origin(a).substr(a.find("://") + 3); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string& requested = parts[0];
  const std::string& target = parts[1];
  // Only such an address is ever sent: the client reaches nothing else.
  auto parsed = core::ParseURL(requested);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) return 0;
  if (!HttpScheme(requested)) return 0;  // a scheme written with other characters than its own

  const std::string joined = httpclient::JoinRedirectTarget(requested, target);
  const std::string shown = core::Quote(requested) + " + " + core::Quote(target) + " -> " + core::Quote(joined);
  FUZZ_CHECK(HttpScheme(joined), shown);
  FUZZ_CHECK(!Authority(joined).empty(), shown);
  if (HttpScheme(target) && !Authority(target).empty()) {
    FUZZ_CHECK(joined == target, shown);
  } else if (core::HasPrefix(target, "//") && !Authority("x:" + target).empty()) {
    FUZZ_CHECK(joined == requested.substr(0, requested.find("://") + 1) + target, shown);
  } else {
    FUZZ_CHECK(Origin(joined) == Origin(requested), shown);
  }
  return 0;
}
