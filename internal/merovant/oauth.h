// Browser sign-in: the record of one sign-in as the pages and the state file see it, and the pure
// pieces of the flow (reading the sign-in page's address from the platform's answer, the page that
// answers the browser). The listener and the operations are members of merovant::Service.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace merovant {

/// One sign-in. Status is one of "idle", "waiting", "authorized", "callback-received", "error",
/// "stopped".
struct aiOAuthSession {
  bool Running = false;
  std::string Provider;
  std::string State;
  int Port = 0;
  std::string CallbackURL;
  std::string AuthURL;
  std::string Status;
  std::string Message;
  std::string Code;
  std::string Error;
  std::string Platform;
  std::string KeyName;
  std::string StartedAt;
  std::string FinishedAt;
};

void to_json(nlohmann::ordered_json& j, const aiOAuthSession& s);

/// The record returned while no sign-in has been started.
aiOAuthSession IdleOAuthSession();

/// The text of ai-oauth-state.json: the record with its state, code and sign-in address blanked,
/// indented by two blanks, without a final line feed.
std::string OAuthStateFileText(aiOAuthSession s);

/// The sign-in page's address in a successful answer body: a bare http(s) address, or "auth_url",
/// "authUrl", "url" of a JSON object or of its "data" object; "" when there is none.
std::string extractAuthURL(std::string_view body);
/// Whether an answer body is an HTML page.
bool looksLikeHTML(std::string_view body);

/// The one-line answer page of the callback; it replaces the browser's history entry with the path
/// alone, so that the query (which may hold the token) leaves the address bar.
std::string OAuthResultPage(const std::string& title, const std::string& text);

/// The path of the callback address the platform sends the browser back to.
inline constexpr std::string_view kOAuthCallbackPath = "/oauth/openai/callback";
/// The callback listens on the first free port of this range, else on any free port.
inline constexpr int kOAuthFirstPort = 1456;
inline constexpr int kOAuthPortCount = 80;

/// A request target as the callback listener reads it: the path (up to the first "?") and the
/// query after it, as sent; `callback` whether the path is one of the callback's, exactly:
/// "/oauth/openai/callback", anything below "/oauth/openai/callback/", or "/oauth/callback".
struct OAuthCallbackTarget {
  std::string path, rawQuery;
  bool callback = false;
};
OAuthCallbackTarget readOAuthCallbackTarget(std::string_view target);

/// The values a callback brings: the first `state` of the query, trimmed, else the path's part
/// after "/oauth/openai/callback/" unescaped and trimmed; the first `code` and `error` as sent;
/// `success` when it is "true" in any case; `platform`, `access_token`, `token_type` and
/// `api_key_name` trimmed. A missing value is empty.
struct OAuthCallbackValues {
  std::string state, code, error, platform, accessToken, tokenType, keyName;
  bool success = false;
};
OAuthCallbackValues readOAuthCallbackValues(std::string_view rawPath, std::string_view rawQuery);

/// What a callback does to the running sign-in whose state is `expectedState`; the first match
/// wins. Only a state equal to a non-empty expected one goes past the first.
enum class OAuthCallbackOutcome {
  StateMismatch,      // either state empty, or the two differ
  PlatformError,      // `error` set
  HandOver,           // `success` with a token
  MissingToken,       // `success` without one
  CodeOnly,           // a `code` alone
  MissingCredential,  // nothing of the above
};
OAuthCallbackOutcome decideOAuthCallback(const OAuthCallbackValues& values, std::string_view expectedState);

/// The sign-in state: 16 random bytes as 32 lower-case hexadecimal digits.
core::Result<std::string> randomState();

/// Whether a parsed address may be handed to the browser: an absolute http or https address with a
/// host. Addresses that come from the platform are opened only then.
bool isBrowserAddress(std::string_view address);

}  // namespace merovant
