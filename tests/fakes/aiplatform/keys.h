// The fake platform's keys area: the user's API keys with their groups (list with search as a
// substring of the name and status=active, create with Idempotency-Key replay, move to another
// group) and the OpenAI-compatible model list read with a key's secret.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class AIPlatform;

class KeysArea {
 public:
  explicit KeysArea(AIPlatform& platform);

  /// Stores a key record; a missing "id" gets the next number, a missing "status" "active" and a
  /// missing "key" a fresh secret. Returns the stored record.
  nlohmann::json AddKey(nlohmann::json record);
  std::vector<nlohmann::json> Keys() const;
  /// The stored record of that id text, null when there is none.
  nlohmann::json Key(const std::string& id) const;
  void ClearKeys();

  /// Creates fail with this HTTP status and message (0: creates succeed).
  void FailCreate(int status, const std::string& message = "create failed");
  /// Creates answer the record without its "key" (the listing still shows it).
  void CreateWithoutSecret(bool yes);

  /// Whether the text is the secret of an active key.
  bool ActiveSecret(const std::string& secret) const;

  /// The ids that GET /v1/models lists for any active key's secret.
  void SetModels(std::vector<std::string> ids);

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> keys_;
  std::map<std::string, nlohmann::json> byIdempotencyKey_;
  int nextID_ = 101;
  int failCreateStatus_ = 0;
  std::string failCreateMessage_;
  bool createWithoutSecret_ = false;
  std::vector<std::string> models_;

  nlohmann::json AddLocked(nlohmann::json record);
};

}  // namespace fakes
