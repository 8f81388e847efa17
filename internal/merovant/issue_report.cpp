// Issue reports: a ticket from the platform's issue centre, whose report page opens in the browser.
// The ticket has an envelope of its own ("code" is a text there), so the account interface's
// request routine is not used.
#include "internal/merovant/issue_report.h"

#include <cctype>

#include "internal/merovant/service.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"

namespace merovant {
namespace {

// Counted in bytes, not characters: 512 bytes hold 170 whole characters of three bytes each.
constexpr size_t kValueLimit = 512;
constexpr size_t kAnswerLimit = 1u << 20;

// The name must arrive trimmed, since a blank inside or around it fails the check, and the length
// counts bytes. The loop reads unsigned char because std::isalnum is undefined for negative
// values; the test against 0x80 keeps out letters that a locale might add, so "ä" is refused.
bool SafeName(const std::string& trimmed, size_t maxLength) {
  if (trimmed.empty() || trimmed.size() > maxLength) return false;
  for (unsigned char c : trimmed)
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

std::string MakerMailDomain() { return QUILLMERE_MAKER_MAIL_DOMAIN; }

// The secret names are compared as whole names in lower case: "SECRET" is refused, "Token2"
// passes.
bool safeIssueReportEnvironmentKey(const std::string& key) {
  const std::string k = core::TrimSpace(key);
  if (!SafeName(k, 64)) return false;
  const std::string lower = core::ToLowerASCII(k);
  for (const char* secret : {"token", "secret", "ticket", "password", "user_token", "access_token"})
    if (lower == secret) return false;
  return true;
}

bool safeIssueReportComponentName(const std::string& name) { return SafeName(core::TrimSpace(name), 48); }

// A refused key or a blank value leaves the map as it was, without an error; a key that is already
// there gets the new value.
void setIssueReportEnvironment(std::map<std::string, std::string>& env, const std::string& key,
                               const std::string& value) {
  if (!safeIssueReportEnvironmentKey(key)) return;
  std::string v = core::TrimSpace(value);
  if (v.empty()) return;
  // v[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (10xxxxxx), the
  // cut would fall inside a character and moves back. With 200 three-byte characters, byte 512 is
  // the last one of the 171st, so the cut goes to 510 and 170 characters stay.
  if (v.size() > kValueLimit) {
    // Cut before a character that would not fit whole, so the value stays valid text.
    size_t cut = kValueLimit;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    v.resize(cut);
  }
  env[core::TrimSpace(key)] = std::move(v);
}

bool isCalverionInternalAccount(const AccountState& account) {
  const std::string domain = core::ToLowerASCII(MakerMailDomain());
  // Without this an empty e-mail or username would equal the empty domain and count as internal.
  if (domain.empty()) return false;
  for (const std::string* who : {&account.Email, &account.Username}) {
    const std::string v = core::ToLowerASCII(core::TrimSpace(*who));
    if (v == domain || core::HasSuffix(v, "@" + domain) || core::HasSuffix(v, "." + domain)) return true;
  }
  return false;
}

std::map<std::string, std::string> Service::issueReportEnvironment(const AccountState& account) {
  // The callback may be unset; the empty facts then leave only the fallbacks below and what the
  // account adds.
  const IssueReportEnvironment e = reportEnvironment ? reportEnvironment() : IssueReportEnvironment{};
  std::map<std::string, std::string> env;
  const std::string version = core::IsBlank(e.QuillmereVersion) ? e.AppBuild : e.QuillmereVersion;
  setIssueReportEnvironment(env, "quillmere_ver", core::TrimSpace(version));
  setIssueReportEnvironment(env, "tarvox_ver", e.TarvoxVersion);
  setIssueReportEnvironment(env, "tarvox_chip", e.TarvoxChip);
  setIssueReportEnvironment(env, "app_build", e.AppBuild);
  setIssueReportEnvironment(env, "os", core::IsBlank(e.OS) ? "windows" : e.OS);
  setIssueReportEnvironment(env, "arch", core::IsBlank(e.Arch) ? "amd64" : e.Arch);
  setIssueReportEnvironment(env, "locale", e.Locale);
  setIssueReportEnvironment(env, "timezone", core::IsBlank(e.Timezone) ? timezone() : e.Timezone);
  if (isCalverionInternalAccount(account)) setIssueReportEnvironment(env, "reporter_kind", "internal_tester");
  // The bare name is checked first because the prefix would turn an empty name into the valid key
  // "component_". The longest name gives 10 + 48 = 58 characters, within the 64 of a key.
  for (const auto& [name, version] : e.Components)
    if (safeIssueReportComponentName(name)) setIssueReportEnvironment(env, "component_" + core::TrimSpace(name), version);
  return env;
}

core::Result<std::string> Service::requestIssueReportURL(const std::string& token,
                                                         const std::map<std::string, std::string>& environment) {
  // 1. The whole exchange has its limit.
  core::CancelContext cc = core::WithTimeout(core::Context::Background(), issueReportTimeout);
  // Declared before the response, so it runs after the body has been read and closed.
  core::ScopeExit release{[&] { cc.cancel(); }};
  // 2. The request; the map keeps its keys in ascending order.
  std::string base = baseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.method = "POST";
  req.url = base + "/issuecenter/api/v1/report-tickets";
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"}};
  req.body = core::DumpJSON(nlohmann::json{{"environment", environment}});
  auto resp = SendWithoutForeignRedirects(httpClient, cc.ctx, std::move(req));
  if (!resp) {
    if (resp.error().Is(httpclient::ErrInvalidRequest()))
      return core::Fail(core::Wrapf(resp.error(), "创建问题反馈请求失败：{}"));
    return core::Fail(core::Wrapf(resp.error(), "申请问题反馈票据失败：{}"));
  }
  // Set only once resp is known to hold a response, as the closing dereferences it.
  core::ScopeExit closeBody{[&] { resp->Close(); }};
  // 3. At most 1 MiB, the rest cut off; what does not decode stays empty.
  auto body = resp->ReadAll(kAnswerLimit);
  if (!body) return core::Fail(core::Wrapf(body.error(), "读取问题反馈响应失败：{}"));
  return decodeIssueReportAnswer(resp->StatusCode(), resp->Status(), *body);
}

// The steps stop at the first failure: without a token no request is sent, and a refused ticket is
// reported before a missing openURL is. Success means that the address was handed to openURL,
// whose outcome is not looked at.
core::Status Service::OpenIssueReport() {
  // 1.
  auto token = merovantAccessToken();
  if (!token) return core::Fail(core::NewError("请先登录 Calverion AI 后再反馈问题"));
  // 2, 3.
  auto url = requestIssueReportURL(*token, issueReportEnvironment(ReadState()));
  if (!url) return core::Fail(url.error());
  // 4.
  if (!openURL) return core::Fail(core::NewError("无法打开问题反馈页面"));
  openURL(*url);
  return {};
}

}  // namespace merovant
