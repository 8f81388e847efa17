// The issue centre's answer to a ticket request, whose address the program hands to the shell to
// open. Input: two bytes of the status code (little-endian, taken below 1000), the status as text,
// then (after a NUL byte) the body; the body's first bytes also build answers whose members hold
// values of every JSON kind, and the status text is their report address. Beside no crash: an
// address comes only from a 2xx answer whose code is blank, "created" or "ok" in any case, and it
// is a web address the shell cannot take for anything else: "http://" or "https://", a host, no
// control character before its fragment, the answer's own host, query and fragment, its path with
// "/bugsvr" moved to "/issuecenter"; every other answer gives the error for it: an invalid ticket,
// an invalid address, or for any other status the refusal with the answer's message trimmed (the
// status when it has none, the sign-in text for 401) and its request id.
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/merovant/issue_report.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "tests/fuzz/fuzz.h"

namespace {

struct Answer {
  std::string code, message, requestID, reportURL;
  bool codeOK = false;
};

std::string Member(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

Answer Read(std::string_view body) {
  Answer a;
  auto j = core::ParseJSON(body);
  if (j && j->is_object()) {
    a.code = Member(*j, "code");
    a.message = Member(*j, "message");
    a.requestID = Member(*j, "request_id");
    if (j->contains("data") && (*j)["data"].is_object()) a.reportURL = Member((*j)["data"], "report_url");
  }
  std::string code = core::TrimSpace(a.code);
  for (char& c : code)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  a.codeOK = code.empty() || code == "created" || code == "ok";
  return a;
}

std::string Path(const std::string& path) {
  if (path == "/bugsvr") return "/issuecenter";
  if (path.rfind("/bugsvr/", 0) == 0) return "/issuecenter/" + path.substr(8);
  return path;
}

void Check(int status, const std::string& statusText, std::string_view body) {
  const auto got = merovant::decodeIssueReportAnswer(status, statusText, body);
  const Answer a = Read(body);
  const std::string shown = std::to_string(status) + " " + core::Quote(body) + " -> " +
                            (got ? core::Quote(*got) : "error " + core::Quote(got.error().text));
  const bool ticket = status >= 200 && status <= 299;
  if (got) {
    FUZZ_CHECK(ticket && a.codeOK && !core::IsBlank(a.reportURL), shown);
    const std::string& address = *got;
    const size_t afterScheme = address.rfind("https://", 0) == 0 ? 8 : address.rfind("http://", 0) == 0 ? 7 : 0;
    FUZZ_CHECK(afterScheme > 0 && address.size() > afterScheme && address[afterScheme] != '/', shown);
    // (The address reader takes a fragment as it stands, control characters and all.)
    for (unsigned char c : address.substr(0, address.find('#'))) FUZZ_CHECK(c >= 0x20 && c != 0x7F, shown);
    auto from = core::ParseURL(a.reportURL);
    auto to = core::ParseURL(address);
    FUZZ_CHECK(from && to, shown);
    FUZZ_CHECK(to->scheme == from->scheme && to->host == from->host && !to->host.empty(), shown);
    FUZZ_CHECK(to->path == Path(from->path) && to->rawQuery == from->rawQuery && to->fragment == from->fragment, shown);
    return;
  }
  const std::string& text = got.error().text;
  if (ticket) {
    const bool ticketOK = a.codeOK && !core::IsBlank(a.reportURL);
    FUZZ_CHECK(text == (ticketOK ? "问题反馈服务返回无效地址" : "问题反馈服务返回无效票据"), shown);
    return;
  }
  std::string reason = core::TrimSpace(a.message);
  if (reason.empty()) reason = statusText;
  if (status == 401) reason = "登录已失效，请重新登录 Calverion AI";
  if (!a.requestID.empty()) reason += "（请求 ID：" + a.requestID + "）";
  FUZZ_CHECK(text == "申请问题反馈票据失败：" + reason, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t code = 0;
  if (size >= 2) std::memcpy(&code, data, 2);
  const int status = code % 1000;
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size).substr(std::min<size_t>(size, 2)), 2);
  Check(status, parts[0], parts[1]);

  // Answers of every kind in each member, the address among them at the place the answer has it.
  const std::string_view bytes = std::string_view(parts[1]).substr(0, 16);
  nlohmann::ordered_json answer = fuzz::MembersOfEveryKind(bytes.substr(0, 8), {"code", "message", "request_id", "data"});
  nlohmann::ordered_json inner = fuzz::MembersOfEveryKind(bytes.substr(std::min<size_t>(bytes.size(), 8)), {"report_url"});
  if (!inner.contains("report_url")) inner["report_url"] = core::ReplaceInvalidUTF8(parts[0]);
  if (!answer.contains("data") || answer["data"].is_object()) answer["data"] = inner;
  Check(status, parts[0], core::DumpJSON(answer));
  return 0;
}
