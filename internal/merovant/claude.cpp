#include "internal/merovant/service.h"

namespace merovant {

// Until Claude Code's settings are read, Claude Code counts as using its official service and
// there is nothing to save or restore.
Service::ClaudeSource detectClaudeCodeSource() { return {"official", "Claude Code 使用官方或现有配置。", ""}; }
bool claudeCodeOtherSourceAvailable() { return false; }
core::Status restoreClaudeCodeSettings() { return {}; }
core::Status Service::captureClaudeCodeOtherSource() { return {}; }
core::Status Service::restoreClaudeCodeOtherSource() { return {}; }

}  // namespace merovant
