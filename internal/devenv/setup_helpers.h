// Pure planning over lists of health item ids: which steps a repair runs, which ids a retry repeats
// from a step on, and which VS Code extensions the ids stand for. Also the byte-count text of the
// download progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/devenv/service.h"

namespace devenv {

/// The 17 ids in the order that decides what a retry repeats (position 0 first).
const std::vector<std::string>& CanonicalRepairOrder();

/// Each id trimmed; blanks and exact duplicates (same case) dropped, the first kept; order kept.
std::vector<std::string> NormalizeRepairIDs(const std::vector<std::string>& ids);
/// The trimmed, lower-cased id is "make", "jlink", "arm-gcc" or "openocd".
bool isProfileEnvironmentTool(const std::string& id);
/// The normalised ids, with "vscode-profile" appended when it is not there and some id is "vscode"
/// or begins with "vscode-", or (only when VS Code is installed) is a toolchain tool: a toolchain
/// repair on a machine without VS Code must not bring in the profile and its extensions.
std::vector<std::string> includeVSCodeProfileRepair(const std::vector<std::string>& ids, bool vscodeInstalled);
/// The extension ids the list stands for, first appearance first, no duplicates (case ignored);
/// all managed extensions when none and the list holds "vscode-profile".
std::vector<std::string> RepairExtensionIDs(const std::vector<std::string>& ids);
/// Whether the repair of these ids touches VS Code's files (and so VS Code should be closed).
bool RepairNeedsVSCodeClosed(const std::vector<std::string>& ids, bool vscodeInstalled);
/// The list holds "arm-gcc", "make" or "openocd".
bool RepairNeedsVerify(const std::vector<std::string>& ids);
/// The plan of a repair: its steps in their fixed order, or the one step "无需修复".
std::vector<SetupStep> RepairStepsForIDs(const std::vector<std::string>& ids);
/// Steps with ids 1, 2, … and the given titles, all pending.
std::vector<SetupStep> stepsFromTitles(const std::vector<std::string>& titles);
/// The ids a retry repeats when the step of `id` failed: those at or after it in the canonical
/// order, in the list's order.
std::vector<std::string> repairIDsFrom(const std::vector<std::string>& ids, const std::string& id);
/// The normalised ids that begin with "vscode-" (exact lower-case prefix), in their order.
std::vector<std::string> repairVSCodeExtensionIDs(const std::vector<std::string>& ids);
/// The list holds "vscode-profile" and no other id that begins with "vscode-".
bool profileOnlySelection(const std::vector<std::string>& ids);
/// Whether `id` is in the list (case ignored).
bool RepairIDSelected(const std::vector<std::string>& ids, const std::string& id);

/// "1023 B", "1.5 KiB", "1.0 MiB", "1024.0 KiB" (for 1048575).
std::string FormatBytes(int64_t n);

}  // namespace devenv
