// The account state file and the token file of the editor extension.
#pragma once

#include <string>
#include <string_view>

#include "internal/merovant/account.h"
#include "internal/platform/core/error.h"

namespace merovant {

/// The logged-out default with the file's JSON decoded over it; a missing, unreadable, malformed
/// or mistyped file leaves the default, and keys the file lacks keep their default. Never fails.
AccountState ReadAccountState(const std::string& path);
/// The state as JSON indented by two blanks, without a final line feed.
std::string AccountStateFileText(const AccountState& s);
/// Creates the folder and replaces the file whole.
core::Status WriteAccountState(const std::string& path, const AccountState& s);

/// Writes the trimmed token and one line feed to the token file; a token that is blank after
/// trimming removes the file instead.
core::Status WriteAgentAccessToken(const std::string& token);
/// Removes the token file; a missing file counts as removed.
core::Status RemoveAgentAccessToken();

/// Creates the file's folder and replaces the file whole with `bytes`.
core::Status WriteWholeFile(const std::string& path, std::string_view bytes);

}  // namespace merovant
