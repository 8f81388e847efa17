// Secrets kept in the Windows credential manager as generic credentials of the current user, kept
// on this machine and not roamed. An entry is found by its target name alone.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace credentials {

/// Creates or replaces the entry for `target`, storing the secret's UTF-8 bytes and the user name.
/// The system limits a secret to 2560 bytes.
core::Status Store(const std::string& target, const std::string& user, const std::string& secret);

/// The secret stored for `target` (the user name is not used). Secrets that older versions stored
/// as UTF-16 are read too.
core::Result<std::string> Read(const std::string& target, const std::string& user);

/// Removes the entry for `target` (the user name is not used); a missing entry is success.
core::Status Delete(const std::string& target, const std::string& user);

/// Whether a stored blob holds UTF-16LE text rather than UTF-8: an even size of at least 2 with
/// zero high bytes in at least half of its units.
bool LooksLikeLegacyUTF16Blob(std::string_view blob);

}  // namespace credentials
