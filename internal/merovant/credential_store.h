// Where the AI account service keeps the user's sign-in token. The service depends only on this
// interface; CredentialManagerStore adapts the platform's credential manager to it, and tests can
// hand in a store of their own.
#pragma once

#include <string>

#include "internal/platform/core/error.h"

namespace merovant {

/// Secrets kept by service (target) name and user name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  /// Removes the secret; a secret that is not there counts as removed.
  virtual core::Status Delete(const std::string& target, const std::string& user) = 0;
  /// The stored secret.
  virtual core::Result<std::string> Read(const std::string& target, const std::string& user) = 0;
  /// Creates or replaces the secret.
  virtual core::Status Write(const std::string& target, const std::string& user, const std::string& secret) = 0;
};

/// The Windows credential manager (the platform's credentials package) as the store. Holds
/// nothing; copies are alike.
struct CredentialManagerStore final : CredentialStore {
  core::Status Delete(const std::string& target, const std::string& user) override;
  core::Result<std::string> Read(const std::string& target, const std::string& user) override;
  core::Status Write(const std::string& target, const std::string& user, const std::string& secret) override;
};

}  // namespace merovant
