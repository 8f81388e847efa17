#include "internal/merovant/client.h"

#include <algorithm>
#include <mutex>

#include "internal/merovant/account.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"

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

// Go's json.Unmarshal matches a member to a field ignoring letter case; the last such member wins.
const Value* FoldMember(const Value& obj, std::string_view name) {
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (core::EqualFold(it.key(), name)) found = &it.value();
  return found;
}

const char* KindName(const Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

core::Error DataError(core::Error cause) { return core::Wrapf(std::move(cause), "解析 Calverion AI 数据失败：{}"); }

core::Result<Value> DecodeObject(const std::optional<Value>& data) {
  if (!data || data->is_null()) return Value::object();
  if (!data->is_object())
    return core::Fail(DataError(core::Errorf("cannot decode {} into an object", KindName(*data))));
  return *data;
}

std::optional<Value> ParseLenient(const std::string& body) {
  auto j = core::ParseJSON<Value>(core::ReplaceInvalidUTF8(body));
  if (!j) return std::nullopt;
  return std::move(*j);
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

core::Error MakeAPIError(int status, int64_t code, std::string message) {
  core::Error e = message.empty() ? core::Errorf("Calverion AI 请求失败（HTTP {}）", status)
                                  : core::Errorf("Calverion AI 请求失败：{}", message);
  e.payload = APIError{status, code, std::move(message)};
  return e;
}

const APIError* FindAPIError(const core::Error& e) { return core::FindPayload<APIError>(e); }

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

Value normalizeAPIGroupIDForPayload(const Value& groupID) {
  if (auto n = core::ParseInt64(core::TrimSpace(accountValueString(groupID)))) return *n;
  return groupID;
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
    auto next = SameOriginTarget(req.url, resp->Header("Location"));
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
  // 7. A failed status.
  const int status = resp->StatusCode();
  if (status < 200 || status > 299) {
    std::string message = resp->Status();
    if (auto j = ParseLenient(*text); j && j->is_object()) {
      if (auto m = j->find("message"); m != j->end() && m->is_string() && !core::IsBlank(m->get<std::string>()))
        message = m->get<std::string>();
    }
    return core::Fail(MakeAPIError(status, 0, std::move(message)));
  }
  // 8. The envelope.
  const auto parseError = [](std::string why) {
    return core::Fail(core::Wrapf(core::NewError(std::move(why)), "解析 Calverion AI 响应失败：{}"));
  };
  auto j = ParseLenient(*text);
  if (!j) return parseError(text->empty() ? "unexpected end of JSON input" : "invalid JSON");
  if (!j->is_object()) return parseError(fmt::format("cannot decode {} into the answer envelope", KindName(*j)));
  int64_t code = 0;
  std::string message;
  std::optional<Value> data;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (core::EqualFold(it.key(), "code")) {
      if (it->is_null()) continue;
      if (!it->is_number_integer()) return parseError(fmt::format("\"code\" is a {}, not an integer", KindName(*it)));
      code = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
    } else if (core::EqualFold(it.key(), "message")) {
      if (it->is_null()) continue;
      if (!it->is_string()) return parseError(fmt::format("\"message\" is a {}, not a text", KindName(*it)));
      message = it->get<std::string>();
    } else if (core::EqualFold(it.key(), "data")) {
      data = *it;
    }
  }
  // 9. A refusal inside the envelope.
  if (code != 0) return core::Fail(MakeAPIError(status, code, std::move(message)));
  // 10. The caller decodes "data" (absent: an empty result).
  return Envelope{std::move(data)};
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
  KeyListing out;
  if (!env->data || env->data->is_null()) return out;
  const Value& data = *env->data;
  if (!data.is_object())
    return core::Fail(DataError(core::Errorf("cannot decode {} into the key listing", KindName(data))));
  if (const Value* items = FoldMember(data, "items"); items && !items->is_null()) {
    if (!items->is_array())
      return core::Fail(DataError(core::Errorf("\"items\" is a {}, not a list", KindName(*items))));
    for (const auto& item : *items) {
      if (!item.is_object() && !item.is_null())
        return core::Fail(DataError(core::Errorf("a key is a {}, not an object", KindName(item))));
      out.Items.push_back(item.is_null() ? Value::object() : item);
    }
  }
  if (const Value* total = FoldMember(data, "total"); total && !total->is_null()) {
    if (!total->is_number())
      return core::Fail(DataError(core::Errorf("\"total\" is a {}, not a number", KindName(*total))));
    out.Total = total->get<double>();
  }
  return out;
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
  auto j = ParseLenient(*text);
  if (!j) return invalid(core::NewError(text->empty() ? "unexpected end of JSON input" : "invalid JSON"));
  if (!j->is_object()) return invalid(core::Errorf("cannot decode {} into the model list", KindName(*j)));
  std::vector<std::string> ids;
  const Value* data = FoldMember(*j, "data");
  if (!data || data->is_null()) return ids;
  if (!data->is_array()) return invalid(core::Errorf("\"data\" is a {}, not a list", KindName(*data)));
  for (const auto& m : *data) {
    if (m.is_null()) continue;
    if (!m.is_object()) return invalid(core::Errorf("a model is a {}, not an object", KindName(m)));
    const Value* id = FoldMember(m, "id");
    if (!id || id->is_null()) continue;
    if (!id->is_string()) return invalid(core::Errorf("a model id is a {}, not a text", KindName(*id)));
    std::string t = core::TrimSpace(id->get<std::string>());
    if (!t.empty()) ids.push_back(std::move(t));
  }
  return ids;
}

}  // namespace merovant
