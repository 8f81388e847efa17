// The managed key's approval in Claude Code's state file (see claude.h for why it is given).
#pragma once

#include <string>
#include <vector>

#include "internal/platform/core/error.h"

namespace merovant {

/// Marks the key approved in <home>\.claude.json, creating the file when it is missing; true when
/// it did. An error when the file cannot be read, is not a JSON object or cannot be written; then
/// nothing changed.
core::Result<bool> approveClaudeCodeKey(const std::string& key);
/// Takes the keys' approvals out again, leaving the file as it was without them; `made`: the
/// approvals made the file, which then goes again when nothing else has come into it. A failure is
/// logged, not returned (see the definition).
void withdrawClaudeCodeKeyApprovals(const std::vector<std::string>& keys, bool made);

}  // namespace merovant
