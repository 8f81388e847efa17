#include "internal/merovant/client.h"

#include <algorithm>
#include <mutex>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"

namespace merovant {
namespace {

constexpr size_t kAnswerLimit = 4u << 20;
constexpr size_t kModelListLimit = 2u << 20;

std::string CutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The test address in force is logged when it comes into force, without a user name or password
// it may carry ("http://user:pass@host").
void NoteTestAddress(const std::string& address) {
  static std::mutex mu;
  static std::string noted;
  std::lock_guard lock(mu);
  if (address == noted) return;
  noted = address;
  applog::Logf("[Calverion] using a test AI platform address: {}", core::WithoutUserinfo(address));
}

// Whether a redirect target stays on the origin of the request it answers; the target when it does.
std::optional<std::string> SameOriginTarget(const std::string& from, const std::string& location) {
  auto base = core::ParseURL(from);
  auto target = core::ParseURL(location);
  if (!base || !target || location.empty()) return std::nullopt;
  if (target->scheme.empty() && target->host.empty()) {
    if (location[0] != '/' || core::HasPrefix(location, "//")) return std::nullopt;
    return base->Origin() + location;
  }
  const std::string scheme = target->scheme.empty() ? base->scheme : target->scheme;
  if (scheme != base->scheme || !core::EqualFold(target->host, base->host)) return std::nullopt;
  return target->scheme.empty() ? scheme + ":" + location : location;
}

}  // namespace

std::string ProductionBaseURL() { return CutTrailingSlashes(QUILLMERE_AI_PLATFORM_URL); }
std::string TestEndpointURL() { return CutTrailingSlashes(QUILLMERE_AI_PLATFORM_TEST_URL); }

std::string merovantAIBaseURLCurrent() {
  const std::string raw = CutTrailingSlashes(core::TrimSpace(core::Getenv("QUILLMERE_MEROVANT_TEST_BASE_URL")));
  if (!raw.empty()) {
    auto u = core::ParseURL(raw);
    if (u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty()) {
      if (raw != ProductionBaseURL()) NoteTestAddress(raw);
      return raw;
    }
  }
  if (!core::TrimSpace(core::Getenv("QUILLMERE_MEROVANT_TEST")).empty()) {
    NoteTestAddress(TestEndpointURL());
    return TestEndpointURL();
  }
  return ProductionBaseURL();
}

std::string CurrentBaseURL() { return merovantAIBaseURLCurrent(); }

std::string merovantCredentialServiceCurrent() {
  return merovantAIBaseURLCurrent() == ProductionBaseURL() ? "Quillmere/MerovantAI/login"
                                                           : "Quillmere/MerovantAI/login/test";
}

bool isMerovantAIBaseURL(const std::string& address) {
  const std::string a = CutTrailingSlashes(core::TrimSpace(address));
  return core::EqualFold(a, ProductionBaseURL()) || core::EqualFold(a, merovantAIBaseURLCurrent());
}

std::string CanonicalHeaderKey(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

core::Result<httpclient::Response> SendWithoutForeignRedirects(const httpclient::Client& http, const core::Ctx& ctx,
                                                               httpclient::Request req) {
  httpclient::Options o = http.options();
  o.followRedirects = false;
  const httpclient::Client client(o);
  for (int hop = 0;; ++hop) {
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    const int st = resp->StatusCode();
    if (hop >= 10 || (st != 301 && st != 302 && st != 303 && st != 307 && st != 308)) return resp;
    auto next = SameOriginTarget(req.url, resp->HeaderValue("Location"));
    if (!next) return resp;  // another host never receives the request's credentials
    resp->Close();
    const std::string method = core::ToUpperASCII(req.method);
    if (st == 303 ? method != "HEAD" : (st == 301 || st == 302) && method != "GET" && method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      std::erase_if(req.headers, [](const httpclient::Header& h) { return core::EqualFold(h.name, "Content-Type"); });
    }
    req.url = *next;
  }
}

core::Result<Client::Envelope> Client::Request(const std::string& method, const std::string& path,
                                               const std::string& token, const Value* body,
                                               const std::vector<httpclient::Header>& extra) const {
  // 1. The body, compact, members sorted by name (the value type keeps them sorted).
  httpclient::Request req;
  req.method = method;
  if (body) req.body = core::DumpJSON(*body);
  // 2. The limit on the whole exchange.
  core::CancelContext cc = core::WithTimeout(core::Context::Background(), Timeout);
  core::ScopeExit release{[&] { cc.cancel(); }};
  // 3. The address.
  req.url = CutTrailingSlashes(BaseURL) + path;
  // 4. Headers; a caller's header replaces an earlier one of the same name.
  std::vector<httpclient::Header> headers{{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (body) headers.push_back({"Content-Type", "application/json"});
  for (const auto& h : extra) {
    const std::string name = CanonicalHeaderKey(h.name);
    std::erase_if(headers, [&](const httpclient::Header& x) { return core::EqualFold(x.name, name); });
    headers.push_back({name, h.value});
  }
  req.headers = std::move(headers);
  // 5. Send.
  auto resp = SendWithoutForeignRedirects(HTTP ? *HTTP : httpclient::Client(), cc.ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  core::ScopeExit closeBody{[&] { resp->Close(); }};
  // 6. At most 4 MiB of the answer; the rest stays unread.
  auto text = resp->ReadAll(kAnswerLimit);
  if (!text) return core::Fail(core::Wrapf(text.error(), "读取 Calverion AI 响应失败：{}"));
  // 7-10. A failed status, the envelope, a refusal inside it; the caller decodes "data".
  return DecodeEnvelope(resp->StatusCode(), resp->Status(), *text);
}

core::Status Client::Get(const std::string& path, const std::string& token, Value* out) const {
  auto env = Request("GET", path, token, nullptr, {});
  if (!env) return core::Fail(env.error());
  if (out) *out = env->data.value_or(Value());
  return {};
}

core::Status Client::Post(const std::string& path, const std::string& token, const Value& body,
                          const std::vector<httpclient::Header>& headers, Value* out) const {
  auto env = Request("POST", path, token, &body, headers);
  if (!env) return core::Fail(env.error());
  if (out) *out = env->data.value_or(Value());
  return {};
}

core::Status Client::Put(const std::string& path, const std::string& token, const Value& body,
                         const std::vector<httpclient::Header>& headers, Value* out) const {
  auto env = Request("PUT", path, token, &body, headers);
  if (!env) return core::Fail(env.error());
  if (out) *out = env->data.value_or(Value());
  return {};
}

namespace {

std::string ZoneQuery(const std::string& timezone) {
  return timezone.empty() ? "" : "?timezone=" + core::QueryEscape(timezone);
}

core::Result<Value> ObjectOf(core::Result<Client::Envelope> env) {
  if (!env) return core::Fail(env.error());
  return DecodeObject(env->data);
}

core::Result<Value> AnyOf(core::Result<Client::Envelope> env) {
  if (!env) return core::Fail(env.error());
  return env->data.value_or(Value());
}

}  // namespace

core::Result<Value> Client::Profile(const std::string& token) const {
  return ObjectOf(Request("GET", "/api/v1/user/profile", token, nullptr, {}));
}

core::Result<Value> Client::AuthMe(const std::string& token, const std::string& timezone) const {
  return ObjectOf(Request("GET", "/api/v1/auth/me" + ZoneQuery(timezone), token, nullptr, {}));
}

core::Result<Value> Client::PlatformQuotas(const std::string& token) const {
  return ObjectOf(Request("GET", "/api/v1/user/platform-quotas", token, nullptr, {}));
}

core::Result<Value> Client::Dashboard(const std::string& token) const {
  return ObjectOf(Request("GET", "/api/v1/usage/dashboard/stats", token, nullptr, {}));
}

core::Result<Value> Client::Subscriptions(const std::string& token, const std::string& timezone) const {
  return AnyOf(Request("GET", "/api/v1/subscriptions" + ZoneQuery(timezone), token, nullptr, {}));
}

core::Result<Value> Client::AvailableGroups(const std::string& token) const {
  return AnyOf(Request("GET", "/api/v1/groups/available", token, nullptr, {}));
}

core::Result<KeyListing> Client::ListAPIKeys(const std::string& token, const std::string& search,
                                             const std::string& groupID) const {
  // Pairs in ascending order of their names.
  std::string query;
  const std::string group = core::TrimSpace(groupID);
  if (!group.empty()) query += "group_id=" + core::QueryEscape(group) + "&";
  query += "page=1&page_size=100&search=" + core::QueryEscape(search) + "&status=active";
  auto env = Request("GET", "/api/v1/keys?" + query, token, nullptr, {});
  if (!env) return core::Fail(env.error());
  return DecodeKeyListing(env->data);
}

core::Result<Value> Client::CreateAPIKey(const std::string& token, const std::string& name, const Value& groupID,
                                         const std::string& idempotencyKey) const {
  const Value body = {{"group_id", normalizeAPIGroupIDForPayload(groupID)}, {"name", name}};
  return ObjectOf(Request("POST", "/api/v1/keys", token, &body, {{"Idempotency-Key", idempotencyKey}}));
}

core::Result<Value> Client::UpdateAPIKeyGroup(const std::string& token, const std::string& keyID,
                                              const Value& groupID) const {
  const std::string id = core::TrimSpace(keyID);
  if (id.empty()) return core::Fail(core::NewError("API Key ID 为空"));
  const Value body = {{"group_id", normalizeAPIGroupIDForPayload(groupID)}};
  return ObjectOf(Request("PUT", "/api/v1/keys/" + core::PathEscape(id), token, &body, {}));
}

core::Result<std::vector<std::string>> Client::ListOpenAIModels(const std::string& apiKey) const {
  core::CancelContext cc = core::WithTimeout(core::Context::Background(), Timeout);
  core::ScopeExit release{[&] { cc.cancel(); }};
  httpclient::Request req;
  req.url = CutTrailingSlashes(BaseURL) + "/v1/models";
  req.headers = {{"Authorization", "Bearer " + apiKey}, {"Accept", "application/json"}};
  auto resp = SendWithoutForeignRedirects(HTTP ? *HTTP : httpclient::Client(), cc.ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  core::ScopeExit closeBody{[&] { resp->Close(); }};
  const int status = resp->StatusCode();
  if (status < 200 || status > 299) return core::Fail(MakeAPIError(status, 0, resp->Status()));
  const auto invalid = [](core::Error cause) {
    return core::Fail(core::Wrapf(std::move(cause), "模型列表响应格式无效：{}"));
  };
  auto text = resp->ReadAll(kModelListLimit);
  if (!text) return invalid(text.error());
  auto ids = DecodeModelList(*text);
  if (!ids) return invalid(ids.error());
  return ids;
}

}  // namespace merovant
