// The fake platform's account area: profile, auth/me, platform quotas, dashboard statistics,
// subscriptions and billing groups. Every answer needs an accepted sign-in token.
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

namespace fakes {

class AIPlatform;

class AccountArea {
 public:
  explicit AccountArea(AIPlatform& platform);

  // The "data" of each answer (any JSON value, so tests can send odd shapes).
  void SetProfile(nlohmann::json data);
  void SetAuthMe(nlohmann::json data);
  void SetPlatformQuotas(nlohmann::json data);
  void SetDashboard(nlohmann::json data);
  void SetSubscriptions(nlohmann::json data);
  void SetGroups(nlohmann::json data);
  nlohmann::json Groups() const;

 private:
  mutable std::mutex mu_;
  nlohmann::json profile_, authMe_, quotas_, dashboard_, subscriptions_, groups_;
};

}  // namespace fakes
