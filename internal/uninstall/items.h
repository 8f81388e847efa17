// The uninstaller's vocabulary, shared by the running program (which lists the items and stages the
// helper) and the staged helper (which removes them): the thirteen items, the records the page
// reads, the plan file, and the rules that decide which vendor uninstaller may be run.
// Pure code: no Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/error.h"

namespace uninstall {

/// The helper's command-line switch; the plan's path follows it.
inline constexpr std::string_view kRunSwitch = "--uninstall-run";

inline constexpr std::string_view kApplication = "application";
inline constexpr std::string_view kLocalData = "local-data";
inline constexpr std::string_view kToolchain = "toolchain";
inline constexpr std::string_view kTarvox = "tarvox";
inline constexpr std::string_view kVSCodeProfile = "vscode-profile";
inline constexpr std::string_view kVSCodeQuillmere = "vscode-quillmere";
inline constexpr std::string_view kFileAssociation = "file-association";
inline constexpr std::string_view kCredentials = "credentials";
inline constexpr std::string_view kVSCodeCppTools = "vscode-cpptools";
inline constexpr std::string_view kVSCodeMCUDebug = "vscode-mcu-debug";
inline constexpr std::string_view kVSCodeClaudeCode = "vscode-claude-code";
inline constexpr std::string_view kVSCodeApp = "vscode-app";
inline constexpr std::string_view kJLinkApp = "jlink-app";

/// The managed VS Code profile the uninstaller removes.
inline constexpr std::string_view kProfileName = "Quillmere";

/// The stage folder's files.
inline constexpr std::string_view kStagedExecutable = "Quillmere.exe";
inline constexpr std::string_view kPlanFile = "plan.json";
inline constexpr std::string_view kReadyFile = "helper.ready";
inline constexpr std::string_view kCancelFile = "helper.cancel";
/// The stage folder's name in the temporary folder: this prefix and a random part of
/// kStageRandomBytes random bytes written as lower-case hexadecimal digits.
inline constexpr std::string_view kStagePrefix = "Quillmere-Uninstall-";
inline constexpr size_t kStageRandomBytes = 8;

/// Whether a folder name is one that Start gives a stage folder: the prefix, then exactly the
/// random part's number of lower-case hexadecimal digits. Another program's "Quillmere-Uninstall-x"
/// is no stage of ours.
bool IsStageFolderName(std::string_view name);

/// One removable item as the page shows it.
struct Item {
  std::string id;
  std::string title;
  std::string description;
  bool available = false;
  bool selectedByDefault = false;
  std::string warning;

  bool operator==(const Item&) const = default;
};

/// What both operations of the service answer. `items` is always written; the other keys only
/// when set.
struct State {
  std::vector<Item> items;
  bool started = false;
  std::string message;
  std::string error;
};

void to_json(nlohmann::ordered_json& j, const Item& item);
void to_json(nlohmann::ordered_json& j, const State& state);

/// The thirteen item ids, in the order the page lists them.
const std::vector<std::string>& ItemIDs();

/// The item with its title, default selection and warning; the description only where it is a
/// fixed text (the folder items and the application take theirs from the machine). `available`
/// is false. An unknown id gives an item with only the id.
Item ItemTemplate(std::string_view id);

/// The extensions an extension item stands for, in order; empty for the other items.
const std::vector<std::string>& ExtensionIDsOf(std::string_view itemID);

/// The items that change VS Code's own files and so need every VS Code window closed: the
/// managed profile and the four extension items. The vendor uninstaller of VS Code is not one.
bool NeedsVSCodeClosed(std::string_view itemID);

/// Each id trimmed of blanks; blank ids and repeats dropped; the first-seen order kept.
std::vector<std::string> normalizeIDs(const std::vector<std::string>& ids);
/// "无效的卸载项目：<id>" for the first id that is not one of the thirteen (case counts).
core::Status validateIDs(const std::vector<std::string>& ids);

/// A program the uninstaller hands over to its own uninstaller.
struct VendorProduct {
  /// The product's name as the texts and errors give it.
  std::string_view name;
  /// Whether its uninstaller runs with administrator rights.
  bool elevated = false;
  /// Whether only the machine-wide installed-program lists may name it. True for whatever runs
  /// elevated: a per-user entry can be written by any program of the user.
  bool machineOnly = false;
  /// Whether an installed program's display name is this product: exact names only, so neither
  /// another edition nor another product whose name merely contains this one is ever run.
  bool (*accepts)(std::string_view displayName) = nullptr;
};

/// "Microsoft Visual Studio Code" (the machine-wide setup) and "Microsoft Visual Studio Code
/// (User)" (the per-user setup), case ignored; not the Insiders edition.
bool isVSCodeDisplayName(std::string_view displayName);
/// "J-Link" with an optional "SEGGER " before it, an optional "Software and Documentation Pack"
/// and an optional version ("V7.94e") after it, case ignored; not J-Link's other tools.
bool isJLinkDisplayName(std::string_view displayName);

const VendorProduct& VSCodeVendor();
const VendorProduct& JLinkVendor();

/// The plan the program hands to the helper.
struct Plan {
  int64_t schema = 1;
  int64_t parentPid = 0;
  std::string originalExecutable;
  std::string installRoot;
  std::vector<std::string> itemIds;
  std::string stageDir;
};

/// One line of JSON, keys in the plan's order, no line feed at the end.
std::string EncodePlan(const Plan& plan);
/// The plan a file holds: a JSON object whose known keys have the right types (other keys are
/// ignored, missing ones stay empty). Anything else is an error.
core::Result<Plan> DecodePlan(std::string_view bytes);

}  // namespace uninstall
