// The joining of a redirect's target to the address it came from. Pure code: no Windows headers.
#include "internal/platform/httpclient/redirect.h"

#include "internal/platform/core/strutil.h"

namespace httpclient {

namespace {

// Whether the address's authority (after "scheme://", up to its path, query or fragment) is empty.
bool NoHost(std::string_view address) {
  const size_t start = address.find("://");
  return start == std::string_view::npos || address.find_first_of("/?#", start + 3) == start + 3 ||
         address.size() == start + 3;
}

}  // namespace

std::string JoinRedirectTarget(std::string_view requested, std::string_view target) {
  const std::string to(target);
  const std::string req(requested);
  const std::string lower = core::ToLowerASCII(to);
  std::string joined = req;  // a relative path keeps the origin, which is all callers judge
  if (core::HasPrefix(lower, "http://") || core::HasPrefix(lower, "https://")) {
    joined = to;
  } else {
    // A target without scheme and host stays on the origin it came from.
    const size_t scheme = req.find("://");
    const size_t pathStart = scheme == std::string::npos ? std::string::npos : req.find('/', scheme + 3);
    const std::string origin = pathStart == std::string::npos ? req : req.substr(0, pathStart);
    if (core::HasPrefix(to, "//")) joined = req.substr(0, scheme + 1) + to;
    else if (core::HasPrefix(to, "/")) joined = origin + to;
  }
  // A target that names no host ("//", "http:///x") reaches no server: the request's own address
  // stands, rather than one that names none.
  return NoHost(joined) ? req : joined;
}

}  // namespace httpclient
