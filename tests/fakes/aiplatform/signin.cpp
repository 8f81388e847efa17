/*
 * Plays both halves of a browser sign-in. The first route records the redirect address and names a
 * login page on this same platform, with that address in its query; the login page then answers
 * with a redirect back to it, carrying the chosen outcome as query parameters. The settings may be
 * changed between requests: each handler copies what it needs under the mutex and builds its
 * answer after releasing it.
 */
#include "tests/fakes/aiplatform/signin.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "tests/fakes/aiplatform/ai_platform.h"

namespace fakes {
namespace {

// The last part of the redirect address's path: the sign-in's state.
std::string StateOf(const std::string& redirect) {
  // For a path ending in "/callback/abc" this gives "abc". The part is cut off first and unescaped
  // after; an address or escape that cannot be read gives "".
  auto u = core::ParseURL(redirect);
  if (!u) return "";
  const size_t slash = u->path.rfind('/');
  auto state = core::PathUnescape(slash == std::string::npos ? u->path : u->path.substr(slash + 1));
  return state ? *state : "";
}

}  // namespace

SigninArea::SigninArea(AIPlatform& platform) : platform_(platform) {
  platform.Route("GET", "/api/v1/user/oauth/openai/auth-url", [this](const AIRequest& r) {
    const std::string redirect = r.Query("redirect_uri");
    PageForm form;
    {
      std::lock_guard lock(mu_);
      redirects_.push_back(redirect);
      form = form_;
    }
    // URL() is asked for on each request, as the port is known only once the platform listens.
    // Escaping keeps the redirect address whole as a single parameter.
    const std::string page = platform_.URL() + "/fake/login?redirect_uri=" + core::QueryEscape(redirect);
    AIAnswer a;
    switch (form) {
      case PageForm::Envelope: return EnvelopeAnswer({{"auth_url", page}});
      case PageForm::Bare:
        a.contentType = "text/plain";
        // The blanks and the line feed around the address make the client trim it, as do the
        // blanks in DataAuthUrl.
        a.body = "  " + page + "\n";
        return a;
      case PageForm::DataAuthUrl: a.body = nlohmann::json{{"data", {{"authUrl", "  " + page + "  "}}}}.dump(); return a;
      case PageForm::HTML:
        a.contentType = "text/html";
        a.body = "<!DOCTYPE html><html><body><form method=\"post\"><input name=\"user\"></form></body></html>";
        return a;
      case PageForm::EmptyObject: a.body = "{}"; return a;
    }
    return a;
  });
  platform.Route("GET", "/fake/login", [this](const AIRequest& r) {
    const std::string redirect = r.Query("redirect_uri");
    const std::string state = StateOf(redirect);
    Outcome outcome;
    std::string token;
    {
      std::lock_guard lock(mu_);
      outcome = outcome_;
      token = token_;
    }
    std::vector<std::pair<std::string, std::string>> q;
    const auto signedIn = [&] {
      // The token is accepted before the redirect is sent, so the receiver can use it at once.
      // Outcomes that do not call signedIn leave the accepted tokens as they were.
      platform_.AcceptToken(token);
      q.insert(q.end(), {{"success", "true"},
                         {"access_token", token},
                         {"token_type", "Bearer"},
                         {"platform", "openai"},
                         {"api_key_name", "quillmere_managed_key"}});
    };
    switch (outcome) {
      case Outcome::Success: signedIn(); q.emplace_back("state", state); break;
      // Sends no state parameter, so the receiver has to rely on the one in its own path.
      case Outcome::StateInPath: signedIn(); break;
      case Outcome::WrongState: signedIn(); q.emplace_back("state", "0123456789abcdef0123456789abcdef"); break;
      case Outcome::ErrorWithSuccess: q = {{"error", "access_denied"}, {"success", "true"}, {"state", state}}; break;
      case Outcome::CodeOnly: q = {{"code", "auth-code-1"}, {"state", state}}; break;
      case Outcome::SuccessNoToken: q = {{"success", "TRUE"}, {"code", "auth-code-1"}, {"state", state}}; break;
    }
    AIAnswer a;
    a.status = 302;
    a.contentType = "text/html";
    // The query is joined with "?", so the redirect address must not have one of its own. With
    // CodeOnly, ".../abc" becomes ".../abc?code=auth-code-1&state=abc".
    a.headers.emplace_back("Location", redirect + "?" + core::EncodeQuery(q));
    return a;
  });
}

void SigninArea::SetPageForm(PageForm form) {
  std::lock_guard lock(mu_);
  form_ = form;
}

void SigninArea::SetOutcome(Outcome outcome) {
  std::lock_guard lock(mu_);
  outcome_ = outcome;
}

void SigninArea::SetToken(const std::string& token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

std::string SigninArea::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::vector<std::string> SigninArea::Redirects() const {
  std::lock_guard lock(mu_);
  return redirects_;
}

}  // namespace fakes
