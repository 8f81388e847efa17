/*
 * Passes secret operations straight to the credentials package and returns its results unchanged,
 * so a failure there reaches the caller as it is and the adapter adds no checks of its own.
 */
#include "internal/merovant/credential_store.h"

#include "internal/platform/credentials/credentials.h"

namespace merovant {

core::Status CredentialManagerStore::Delete(const std::string& target, const std::string& user) {
  return credentials::Delete(target, user);
}
core::Result<std::string> CredentialManagerStore::Read(const std::string& target, const std::string& user) {
  return credentials::Read(target, user);
}
core::Status CredentialManagerStore::Write(const std::string& target, const std::string& user,
                                           const std::string& secret) {
  return credentials::Store(target, user, secret);
}

}  // namespace merovant
