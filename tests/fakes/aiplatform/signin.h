// The fake platform's sign-in area: the endpoint that names the sign-in page for a redirect
// address, and the sign-in page itself, which sends the browser straight back to that address with
// the outcome the test chose (a real user would sign in there first).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class AIPlatform;

class SigninArea {
 public:
  explicit SigninArea(AIPlatform& platform);

  /// How GET /api/v1/user/oauth/openai/auth-url names the page.
  enum class PageForm {
    Envelope,      // {"code":0,"data":{"auth_url":"<page>"}}
    Bare,          // the address as the whole body
    DataAuthUrl,   // {"data":{"authUrl":"  <page>  "}}
    HTML,          // an HTML page: the endpoint itself is the sign-in page
    EmptyObject,   // {}
  };
  void SetPageForm(PageForm form);

  /// What the sign-in page sends back to the redirect address.
  enum class Outcome {
    Success,          // success=true, the token, its type, platform and key name, and state=
    StateInPath,      // as Success without state= (the state is the redirect path's last part)
    WrongState,       // as Success with a state= that is not the sign-in's
    ErrorWithSuccess, // error=access_denied and success=true
    CodeOnly,         // code= and state=
    SuccessNoToken,   // success=TRUE and a code, no token
  };
  void SetOutcome(Outcome outcome);

  /// The token that a successful sign-in hands out; the platform accepts it from then on.
  void SetToken(const std::string& token);
  std::string Token() const;

  /// The redirect addresses that the endpoint was asked for, in order.
  std::vector<std::string> Redirects() const;

 private:
  AIPlatform& platform_;
  mutable std::mutex mu_;
  PageForm form_ = PageForm::Envelope;
  Outcome outcome_ = Outcome::Success;
  std::string token_ = "token-from-signin-page";
  std::vector<std::string> redirects_;
};

}  // namespace fakes
