// The fake platform's issue centre: report tickets for a signed-in user, with the ticket's own
// envelope ("code" is a text there), and the report page that a ticket names.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class AIPlatform;

class TicketsArea {
 public:
  explicit TicketsArea(AIPlatform& platform);

  /// The "environment" object of every ticket request so far (null when a body was not JSON).
  std::vector<nlohmann::json> Environments() const;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> environments_;
  int next_ = 1;
};

}  // namespace fakes
