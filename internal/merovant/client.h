// The AI platform client: the one place that talks to the account interface of the Merovant AI
// platform. It chooses the platform's base address, names the credential entry of that address and
// performs every account request through one routine that adds the sign-in token, limits time and
// size and unwraps the platform's answer envelope. A second routine reads the platform's
// OpenAI-compatible model list with an API key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"
#include "internal/platform/httpclient/httpclient.h"

namespace merovant {

/// A JSON value decoded from the platform (objects keep their members sorted by name).
using Value = nlohmann::json;

/// The production address of the build (QUILLMERE_AI_PLATFORM_URL), without a final "/".
std::string ProductionBaseURL();
/// The maker's test endpoint of the build (plain HTTP on port 8081), without a final "/".
std::string TestEndpointURL();

/// The base address, read from the environment afresh on every call: a valid
/// QUILLMERE_MEROVANT_TEST_BASE_URL, else the test endpoint when QUILLMERE_MEROVANT_TEST is set,
/// else the production address.
std::string merovantAIBaseURLCurrent();
/// The same; what the workspace overview asks for.
std::string CurrentBaseURL();
/// The credential target of the sign-in token for the current address.
std::string merovantCredentialServiceCurrent();
/// Whether an address (trimmed, final "/" cut) is the production or the current address, ignoring
/// letter case.
bool isMerovantAIBaseURL(const std::string& address);

/// A failure reported by the platform. Carried as the payload of the error it makes, so that it is
/// found along any cause chain (FindAPIError).
struct APIError {
  int StatusCode = 0;
  int64_t Code = 0;
  std::string Message;
};

/// The error of an APIError; its text is "Calverion AI 请求失败：<message>", or
/// "Calverion AI 请求失败（HTTP <status>）" without a message.
core::Error MakeAPIError(int status, int64_t code, std::string message);
/// The platform's failure inside an error or anything it wraps; null when there is none.
const APIError* FindAPIError(const core::Error& e);

/// The listing of API keys: the key records and the total the platform reported.
struct KeyListing {
  std::vector<Value> Items;
  double Total = 0;
};

struct Client {
  std::string BaseURL;
  /// The client to send with; absent means a default one without a limit of its own.
  std::optional<httpclient::Client> HTTP;
  /// The limit on each whole exchange (shortened by tests).
  std::chrono::milliseconds Timeout{15'000};

  core::Result<Value> Profile(const std::string& token) const;
  core::Result<Value> AuthMe(const std::string& token, const std::string& timezone) const;
  core::Result<Value> PlatformQuotas(const std::string& token) const;
  core::Result<Value> Dashboard(const std::string& token) const;
  /// "data" as it came (a list or an object).
  core::Result<Value> Subscriptions(const std::string& token, const std::string& timezone) const;
  core::Result<Value> AvailableGroups(const std::string& token) const;
  core::Result<KeyListing> ListAPIKeys(const std::string& token, const std::string& search,
                                       const std::string& groupID) const;
  /// `groupID` is a text or a number taken from an earlier answer (see NormalizeAPIGroupIDForPayload).
  core::Result<Value> CreateAPIKey(const std::string& token, const std::string& name, const Value& groupID,
                                   const std::string& idempotencyKey) const;
  core::Result<Value> UpdateAPIKeyGroup(const std::string& token, const std::string& keyID, const Value& groupID) const;

  /// The request routine with the caller's path (query included), body and extra headers; "data"
  /// goes to `out` when it is given.
  core::Status Get(const std::string& path, const std::string& token, Value* out) const;
  core::Status Post(const std::string& path, const std::string& token, const Value& body,
                    const std::vector<httpclient::Header>& headers, Value* out) const;
  core::Status Put(const std::string& path, const std::string& token, const Value& body,
                   const std::vector<httpclient::Header>& headers, Value* out) const;

  /// The ids of GET /v1/models read with an API key (not the sign-in token): trimmed, blanks left
  /// out, duplicates and the platform's order kept.
  core::Result<std::vector<std::string>> ListOpenAIModels(const std::string& apiKey) const;

  /// What the request routine hands back: "data" undecoded, absent when the envelope had none.
  struct Envelope {
    std::optional<Value> data;
  };
  core::Result<Envelope> Request(const std::string& method, const std::string& path, const std::string& token,
                                 const Value* body, const std::vector<httpclient::Header>& headers) const;
};

/// The group id of a create or move body: the value's text form, trimmed, goes as a JSON number when
/// it is a base-10 signed 64-bit integer; otherwise the value goes unchanged (absent becomes null).
Value normalizeAPIGroupIDForPayload(const Value& groupID);

// The readers of the platform's answers (invalid UTF-8 in a body is replaced before it is parsed).

/// An account answer of the request routine: a status outside 200 to 299 is the platform's
/// failure (the "message" of a JSON object body, else the status text); otherwise the body must be
/// a JSON object whose "code" (letter case ignored) is absent, null or 0, else that refusal with
/// its "message"; "data" comes back undecoded.
core::Result<Client::Envelope> DecodeEnvelope(int status, std::string_view statusText, std::string_view body);
/// "data" that must be an object: absent or null is the empty object.
core::Result<Value> DecodeObject(const std::optional<Value>& data);
/// "data" of the key listing: its "items" (objects; null counts as an empty one) and "total".
core::Result<KeyListing> DecodeKeyListing(const std::optional<Value>& data);
/// The ids of a model list body ({"data":[{"id":…},…]}), as ListOpenAIModels gives them.
core::Result<std::vector<std::string>> DecodeModelList(std::string_view body);

/// Sends a request that carries a credential: redirects are followed only while they stay on the
/// request's own scheme, host and port (at most 10); a redirect elsewhere is handed back as the
/// answer it is, so another host never receives the credential.
core::Result<httpclient::Response> SendWithoutForeignRedirects(const httpclient::Client& http, const core::Ctx& ctx,
                                                               httpclient::Request req);

/// The canonical form of a header name: each letter that begins the name or follows a "-" in
/// upper case, every other letter in lower case: "idempotency-key" reads "Idempotency-Key".
std::string CanonicalHeaderKey(const std::string& name);

}  // namespace merovant
