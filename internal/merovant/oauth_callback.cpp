// What the sign-in callback's request brings and what the listener makes of it: the callback
// paths, the state and the other values of its query, and the decision on them. Pure code: no
// Windows headers; the listener and the hand-over are in oauth.cpp.
#include "internal/merovant/oauth.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"

namespace merovant {
namespace {

bool IsCallbackPath(std::string_view path) {
  return path == kOAuthCallbackPath || core::HasPrefix(path, std::string(kOAuthCallbackPath) + "/") || path == "/oauth/callback";
}

}  // namespace

OAuthCallbackTarget readOAuthCallbackTarget(std::string_view target) {
  OAuthCallbackTarget t;
  const size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(target.substr(q + 1));
  t.callback = IsCallbackPath(t.path);
  return t;
}

OAuthCallbackValues readOAuthCallbackValues(std::string_view rawPath, std::string_view rawQuery) {
  const auto query = core::ParseQuery(rawQuery);
  OAuthCallbackValues v;
  // The query's state, else the path's last part under the callback path.
  v.state = core::TrimSpace(core::QueryValue(query, "state"));
  const std::string prefix = std::string(kOAuthCallbackPath) + "/";
  if (v.state.empty() && core::HasPrefix(rawPath, prefix)) {
    auto rest = core::PathUnescape(rawPath.substr(prefix.size()));
    v.state = rest ? core::TrimSpace(*rest) : "";
  }
  v.code = core::QueryValue(query, "code");
  v.error = core::QueryValue(query, "error");
  v.success = core::EqualFold(core::QueryValue(query, "success"), "true");
  v.platform = core::TrimSpace(core::QueryValue(query, "platform"));
  v.accessToken = core::TrimSpace(core::QueryValue(query, "access_token"));
  v.tokenType = core::TrimSpace(core::QueryValue(query, "token_type"));
  v.keyName = core::TrimSpace(core::QueryValue(query, "api_key_name"));
  return v;
}

OAuthCallbackOutcome decideOAuthCallback(const OAuthCallbackValues& v, std::string_view expectedState) {
  if (v.state.empty() || expectedState.empty() || v.state != expectedState) return OAuthCallbackOutcome::StateMismatch;
  if (!v.error.empty()) return OAuthCallbackOutcome::PlatformError;
  if (v.success && !v.accessToken.empty()) return OAuthCallbackOutcome::HandOver;
  if (v.success) return OAuthCallbackOutcome::MissingToken;
  if (!v.code.empty()) return OAuthCallbackOutcome::CodeOnly;
  return OAuthCallbackOutcome::MissingCredential;
}

}  // namespace merovant
