/*
 * Takes report tickets and serves a fixed report page. Each ticket request is recorded and
 * numbered under the mutex, then answered from local values, with the number in both the request
 * id and the report address. Tests read the recorded environments back in order of arrival.
 */
#include "tests/fakes/aiplatform/tickets.h"

#include <string>

#include "tests/fakes/aiplatform/ai_platform.h"

namespace fakes {

TicketsArea::TicketsArea(AIPlatform& platform) {
  AIPlatform* p = &platform;
  platform.Route("POST", "/issuecenter/api/v1/report-tickets", [this, p](const AIRequest& r) {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    int n;
    {
      std::lock_guard lock(mu_);
      // Runs before the sign-in check, so refused requests are recorded and use up a number too: a
      // 401 on the first gives "req-1", and the next request gets "req-2". An object without
      // "environment" also leaves null.
      environments_.push_back(body.is_object() && body.contains("environment") ? body["environment"] : nlohmann::json());
      n = next_++;
    }
    const std::string requestID = "req-" + std::to_string(n);
    AIAnswer a;
    if (!p->SignedIn(r)) {
      a.status = 401;
      a.body = nlohmann::json{{"message", "unauthorized"}, {"request_id", requestID}}.dump();
      return a;
    }
    a.status = 201;
    a.body = nlohmann::json{{"code", "CREATED"},
                            {"message", "created"},
                            {"request_id", requestID},
                            {"data", {{"report_url", p->URL() + "/bugsvr/report/" + std::to_string(n)}}}}
                 .dump();
    return a;
  });
  platform.Route("GET", "/issuecenter/report/*", [](const AIRequest&) {
    AIAnswer a;
    a.contentType = "text/html; charset=utf-8";
    a.body = "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>问题反馈</title></head>"
             "<body><h2>问题反馈</h2><p>请描述遇到的问题。</p></body></html>";
    return a;
  });
}

std::vector<nlohmann::json> TicketsArea::Environments() const {
  std::lock_guard lock(mu_);
  return environments_;
}

}  // namespace fakes
