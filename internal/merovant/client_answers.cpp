// The AI platform's answers as the client reads them: the envelope of every account answer, the
// key listing and the model list. Pure code: no Windows headers.
#include "internal/merovant/account.h"
#include "internal/merovant/client.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"

namespace merovant {
namespace {

// A member matches a field ignoring letter case; of several that match, the last one wins.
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

std::optional<Value> ParseLenient(std::string_view body) {
  auto j = core::ParseJSON<Value>(core::ReplaceInvalidUTF8(body));
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace

core::Error MakeAPIError(int status, int64_t code, std::string message) {
  core::Error e = message.empty() ? core::Errorf("Calverion AI 请求失败（HTTP {}）", status)
                                  : core::Errorf("Calverion AI 请求失败：{}", message);
  e.payload = APIError{status, code, std::move(message)};
  return e;
}

const APIError* FindAPIError(const core::Error& e) { return core::FindPayload<APIError>(e); }

core::Result<Client::Envelope> DecodeEnvelope(int status, std::string_view statusText, std::string_view body) {
  // 7. A failed status.
  if (status < 200 || status > 299) {
    std::string message(statusText);
    if (auto j = ParseLenient(body); j && j->is_object()) {
      if (auto m = j->find("message"); m != j->end() && m->is_string() && !core::IsBlank(m->get<std::string>()))
        message = m->get<std::string>();
    }
    return core::Fail(MakeAPIError(status, 0, std::move(message)));
  }
  // 8. The envelope.
  const auto parseError = [](std::string why) {
    return core::Fail(core::Wrapf(core::NewError(std::move(why)), "解析 Calverion AI 响应失败：{}"));
  };
  auto j = ParseLenient(body);
  if (!j) return parseError(body.empty() ? "unexpected end of JSON input" : "invalid JSON");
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
  return Client::Envelope{std::move(data)};
}

core::Result<Value> DecodeObject(const std::optional<Value>& data) {
  if (!data || data->is_null()) return Value::object();
  if (!data->is_object())
    return core::Fail(DataError(core::Errorf("cannot decode {} into an object", KindName(*data))));
  return *data;
}

core::Result<KeyListing> DecodeKeyListing(const std::optional<Value>& answer) {
  KeyListing out;
  if (!answer || answer->is_null()) return out;
  const Value& data = *answer;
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

core::Result<std::vector<std::string>> DecodeModelList(std::string_view body) {
  auto j = ParseLenient(body);
  if (!j) return core::Fail(core::NewError(body.empty() ? "unexpected end of JSON input" : "invalid JSON"));
  if (!j->is_object()) return core::Fail(core::Errorf("cannot decode {} into the model list", KindName(*j)));
  std::vector<std::string> ids;
  const Value* data = FoldMember(*j, "data");
  if (!data || data->is_null()) return ids;
  if (!data->is_array()) return core::Fail(core::Errorf("\"data\" is a {}, not a list", KindName(*data)));
  for (const auto& m : *data) {
    if (m.is_null()) continue;
    if (!m.is_object()) return core::Fail(core::Errorf("a model is a {}, not an object", KindName(m)));
    const Value* id = FoldMember(m, "id");
    if (!id || id->is_null()) continue;
    if (!id->is_string()) return core::Fail(core::Errorf("a model id is a {}, not a text", KindName(*id)));
    std::string t = core::TrimSpace(id->get<std::string>());
    if (!t.empty()) ids.push_back(std::move(t));
  }
  return ids;
}

Value normalizeAPIGroupIDForPayload(const Value& groupID) {
  if (auto n = core::ParseInt64(core::TrimSpace(accountValueString(groupID)))) return *n;
  return groupID;
}

}  // namespace merovant
