// Where a redirect sent a request, from its Location text. Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>

namespace httpclient {

/// The address a redirect's target names, joined to the address the request went to: a target
/// with an http or https scheme as it is; one that starts with "//" under the request's scheme;
/// one that starts with "/" on the request's origin; any other (a relative path, another scheme)
/// leaves the request's own address, whose origin is all callers judge, as does a target that
/// names no host.
std::string JoinRedirectTarget(std::string_view requested, std::string_view target);

}  // namespace httpclient
