/*
 * Keeps API key records in memory as JSON and serves them over routes registered with the
 * platform. The key management routes ask for a sign-in token, while the model list asks for the
 * secret of a stored active key, so a key created through one can be used on the other. Tests
 * reach the same records through the direct methods. One mutex guards all of this state, since
 * requests and test code may run on different threads.
 */
#include "tests/fakes/aiplatform/keys.h"

#include <winsock2.h>

#include <httplib.h>

#include <algorithm>

#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "tests/fakes/aiplatform/ai_platform.h"

namespace fakes {
namespace {

// A JSON id as text: numbers in plain decimal, texts as they are.
std::string IDText(const nlohmann::json& v) {
  // Makes ids comparable whichever JSON type they have: the number 8 and the text "8" both give
  // "8". Null or a missing id gives "".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return core::FormatFloat(v.get<double>());
  return "";
}

}  // namespace

KeysArea::KeysArea(AIPlatform& platform) {
  models_ = {"claude-sonnet-4", "deepseek-chat"};
  AIPlatform* p = &platform;

  // The handlers keep raw pointers to this area and the platform, so both must outlive the serving
  // of requests.
  platform.Route("GET", "/api/v1/keys", [this, p](const AIRequest& r) {
    if (!p->SignedIn(r)) return RefusalAnswer(401, "登录已过期，请重新登录");
    const std::string search = r.Query("search"), group = r.Query("group_id"), status = r.Query("status");
    size_t pageSize = 100;
    if (auto n = core::ParseDecimal(r.Query("page_size")); n && *n > 0) pageSize = static_cast<size_t>(*n);
    nlohmann::json items = nlohmann::json::array();
    size_t total = 0;
    std::lock_guard lock(mu_);
    for (const auto& k : keys_) {
      if (!search.empty() && k.value("name", "").find(search) == std::string::npos) continue;
      // Tests for the parameter's presence, not its value: "group_id=" with nothing after it
      // selects the keys without a group, whose null id also reads as "".
      if (r.HasQuery("group_id") && IDText(k.value("group_id", nlohmann::json())) != group) continue;
      if (!status.empty() && k.value("status", "") != status) continue;
      // Counted before the page is cut: three matches with page_size=2 give two items and a total
      // of 3.
      ++total;
      if (items.size() < pageSize) items.push_back(k);
    }
    return EnvelopeAnswer({{"items", items}, {"total", total}});
  });

  platform.Route("POST", "/api/v1/keys", [this, p](const AIRequest& r) {
    if (!p->SignedIn(r)) return RefusalAnswer(401, "登录已过期，请重新登录");
    // With exceptions off, broken JSON yields a discarded value, which is no object and so gets
    // the 400.
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return RefusalAnswer(400, "bad body");
    std::lock_guard lock(mu_);
    // Comes before the replay lookup, so while a failure is set even a repeated Idempotency-Key is
    // refused, and nothing is stored.
    if (failCreateStatus_ != 0) return RefusalAnswer(failCreateStatus_, failCreateMessage_);
    const std::string idem = r.Header("Idempotency-Key");
    nlohmann::json created;
    // A repeated key answers the record as first created, whatever the new body says, and adds
    // nothing. It is a copy of its own, so a later move to another group does not show in it.
    if (auto it = byIdempotencyKey_.find(idem); !idem.empty() && it != byIdempotencyKey_.end()) {
      created = it->second;
    } else {
      created = AddLocked({{"name", body.value("name", "")}, {"group_id", body.value("group_id", nlohmann::json())}});
      if (!idem.empty()) byIdempotencyKey_[idem] = created;
    }
    // Erases only from the answer's copy; the stored record and the replay copy keep the secret.
    if (createWithoutSecret_) created.erase("key");
    return EnvelopeAnswer(created);
  });

  platform.Route("PUT", "/api/v1/keys/*", [this, p](const AIRequest& r) {
    if (!p->SignedIn(r)) return RefusalAnswer(401, "登录已过期，请重新登录");
    // The "*" part of the route is the id. It is unescaped before comparing, and false leaves a
    // "+" as it is.
    const std::string id = httplib::detail::decode_url(r.path.substr(std::string("/api/v1/keys/").size()), false);
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("group_id")) return RefusalAnswer(400, "bad body");
    std::lock_guard lock(mu_);
    for (auto& k : keys_) {
      if (IDText(k.value("id", nlohmann::json())) != id) continue;
      k["group_id"] = body["group_id"];
      return EnvelopeAnswer(k);
    }
    return RefusalAnswer(404, "API Key 不存在");
  });

  platform.Route("GET", "/v1/models", [this](const AIRequest& r) {
    // ActiveSecret takes mu_ itself, so it has to run before this handler locks the mutex, which
    // is not recursive.
    if (!ActiveSecret(r.Bearer())) {
      AIAnswer a;
      a.status = 401;
      a.body = R"({"error":{"message":"invalid api key","type":"authentication_error"}})";
      return a;
    }
    nlohmann::json data = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& m : models_) data.push_back({{"id", m}, {"object", "model"}, {"owned_by", "calverion"}});
    AIAnswer a;
    a.body = nlohmann::json{{"object", "list"}, {"data", data}}.dump();
    return a;
  });
}

// The caller must hold mu_. Only missing fields are filled in, so a test can preset any of them; a
// record that brings its own id leaves the counter alone, and the next one without an id still
// gets 101 if none was numbered before.
nlohmann::json KeysArea::AddLocked(nlohmann::json record) {
  if (!record.contains("id")) record["id"] = nextID_++;
  if (!record.contains("status")) record["status"] = "active";
  if (!record.contains("key")) record["key"] = "sk-qm-" + core::RandomHex(16).value_or("0000");
  for (const char* n : {"quota", "quota_used", "usage_5h", "usage_1d", "usage_7d"})
    if (!record.contains(n)) record[n] = 0;
  keys_.push_back(record);
  return record;
}

nlohmann::json KeysArea::AddKey(nlohmann::json record) {
  std::lock_guard lock(mu_);
  return AddLocked(std::move(record));
}

std::vector<nlohmann::json> KeysArea::Keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

nlohmann::json KeysArea::Key(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& k : keys_)
    if (IDText(k.value("id", nlohmann::json())) == id) return k;
  return nullptr;
}

void KeysArea::ClearKeys() {
  std::lock_guard lock(mu_);
  keys_.clear();
  // Without this, a repeated Idempotency-Key would answer a record that is no longer listed. The
  // id counter runs on, so numbers handed out earlier do not come back.
  byIdempotencyKey_.clear();
}

void KeysArea::FailCreate(int status, const std::string& message) {
  std::lock_guard lock(mu_);
  failCreateStatus_ = status;
  failCreateMessage_ = message;
}

void KeysArea::CreateWithoutSecret(bool yes) {
  std::lock_guard lock(mu_);
  createWithoutSecret_ = yes;
}

bool KeysArea::ActiveSecret(const std::string& secret) const {
  std::lock_guard lock(mu_);
  // The empty check keeps a request without a Bearer token, which arrives here as "", from
  // matching a record whose key is empty.
  return !secret.empty() && std::any_of(keys_.begin(), keys_.end(), [&](const nlohmann::json& k) {
    return k.value("key", "") == secret && k.value("status", "") == "active";
  });
}

void KeysArea::SetModels(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  models_ = std::move(ids);
}

}  // namespace fakes
