// The overview's AI center: the three provider cards (Codex, Claude Code, the Calverion AI
// platform) from what is installed and configured on the machine, and the check of Codex's model
// API configuration that the Codex card reports.
#pragma once

#include <string>
#include <string_view>

#include "internal/devenv/tools.h"
#include "internal/quillmere/state.h"

namespace quillmere {

/// The chip tool path handed to the environment detection, relative to the working folder.
inline constexpr std::string_view kChipToolRelativePath = "tools\\veskexe\\Drom.exe";

/// The AI platform's host name (of its current base address), lower-case; what a Codex
/// configuration must name to count as set up for the platform.
std::string PlatformHostName();

/// The cards in their fixed order and the default provider (Codex's current service mode).
AICenterState BuildAICenter(std::string_view home, std::string_view toolchainRoot, std::string_view appData,
                            bool codexCommandFound, bool claudeCommandFound);

/// The "codex-api" item: where Codex's model API is configured and whether it names the platform.
/// Only its message reaches the pages. The configured value may hold keys: it is read, never kept,
/// logged or shown.
devenv::ToolStatus DetectCodexAPIConfig(std::string_view home, std::string_view appData);

}  // namespace quillmere
