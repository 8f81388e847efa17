/*
 * Answers signed-in GET requests with JSON documents that a test can swap while the platform runs.
 * The constructor fills in starting values and registers one route per document; a setter replaces
 * a document, and the next request for it gets the new value. Handlers and tests may run on
 * different threads, so once the routes exist mu_ is held for each read or write.
 */
#include "tests/fakes/aiplatform/account.h"

#include "tests/fakes/aiplatform/ai_platform.h"

namespace fakes {

AccountArea::AccountArea(AIPlatform& platform) {
  profile_ = {{"id", 1},          {"username", "tester"}, {"email", "tester@example.com"},
              {"role", "user"},   {"balance", 0},         {"frozen_balance", 0},
              {"concurrency", 1}, {"status", "active"}};
  authMe_ = nlohmann::json::object();
  quotas_ = {{"platform_quotas", nlohmann::json::array()}};
  dashboard_ = nlohmann::json::object();
  subscriptions_ = nlohmann::json::array();
  groups_ = nlohmann::json::array();
  AIPlatform* p = &platform;
  // Takes a pointer to member rather than a value, so the document is read when a request arrives,
  // not when the route is made. The token is checked before mu_ is taken, so mu_ is not held while
  // SignedIn takes the platform's own lock.
  const auto serve = [this, p](nlohmann::json AccountArea::*field) {
    return [this, p, field](const AIRequest& r) {
      if (!p->SignedIn(r)) return RefusalAnswer(401, "登录已过期，请重新登录");
      std::lock_guard lock(mu_);
      return EnvelopeAnswer(this->*field);
    };
  };
  platform.Route("GET", "/api/v1/user/profile", serve(&AccountArea::profile_));
  platform.Route("GET", "/api/v1/auth/me", serve(&AccountArea::authMe_));
  platform.Route("GET", "/api/v1/user/platform-quotas", serve(&AccountArea::quotas_));
  platform.Route("GET", "/api/v1/usage/dashboard/stats", serve(&AccountArea::dashboard_));
  platform.Route("GET", "/api/v1/subscriptions", serve(&AccountArea::subscriptions_));
  platform.Route("GET", "/api/v1/groups/available", serve(&AccountArea::groups_));
}

void AccountArea::SetProfile(nlohmann::json data) {
  std::lock_guard lock(mu_);
  profile_ = std::move(data);
}
void AccountArea::SetAuthMe(nlohmann::json data) {
  std::lock_guard lock(mu_);
  authMe_ = std::move(data);
}
void AccountArea::SetPlatformQuotas(nlohmann::json data) {
  std::lock_guard lock(mu_);
  quotas_ = std::move(data);
}
void AccountArea::SetDashboard(nlohmann::json data) {
  std::lock_guard lock(mu_);
  dashboard_ = std::move(data);
}
void AccountArea::SetSubscriptions(nlohmann::json data) {
  std::lock_guard lock(mu_);
  subscriptions_ = std::move(data);
}
void AccountArea::SetGroups(nlohmann::json data) {
  std::lock_guard lock(mu_);
  groups_ = std::move(data);
}
// Returns a copy, which the caller can go on reading after the lock is gone.
nlohmann::json AccountArea::Groups() const {
  std::lock_guard lock(mu_);
  return groups_;
}

}  // namespace fakes
