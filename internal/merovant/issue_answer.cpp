// The issue centre's answer to a ticket request: the report page's address, or why there is none.
// Pure code: no Windows headers.
#include "internal/merovant/issue_report.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

// A text member of the answer; anything else reads as empty.
std::string TextMember(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void normalizeIssueReportURL(core::URL& address) {
  if (address.path == "/bugsvr") address.path = "/issuecenter";
  else if (core::HasPrefix(address.path, "/bugsvr/")) address.path = "/issuecenter/" + address.path.substr(8);
}

core::Result<std::string> decodeIssueReportAnswer(int status, std::string_view statusText, std::string_view body) {
  std::string code, message, requestID, reportURL;
  if (const auto j = core::ParseJSON(body); j && j->is_object()) {
    code = TextMember(*j, "code");
    message = TextMember(*j, "message");
    requestID = TextMember(*j, "request_id");
    if (const auto data = j->find("data"); data != j->end() && data->is_object()) reportURL = TextMember(*data, "report_url");
  }
  // 4. A ticket.
  if (status >= 200 && status <= 299) {
    const std::string c = core::TrimSpace(code);
    if (core::IsBlank(reportURL) || !(c.empty() || core::EqualFold(c, "CREATED") || core::EqualFold(c, "OK")))
      return core::Fail(core::NewError("问题反馈服务返回无效票据"));
    // The address as received; only a web address is opened (the shell would start anything else).
    auto u = core::ParseURL(reportURL);
    if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https"))
      return core::Fail(core::NewError("问题反馈服务返回无效地址"));
    normalizeIssueReportURL(*u);
    return u->String();
  }
  // 5. A refusal.
  std::string reason = core::TrimSpace(message);
  if (reason.empty()) reason = std::string(statusText);
  if (status == 401) reason = "登录已失效，请重新登录 Calverion AI";
  if (!requestID.empty()) reason += "（请求 ID：" + requestID + "）";
  return core::Fail(core::Errorf("申请问题反馈票据失败：{}", reason));
}

}  // namespace merovant
