// The VS Code extensions the program manages: the fixed tables (install order, the unwanted pair,
// the health bundles), the look-ups from health item ids to extension ids, and the installed
// extension folders below the user's home.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vscode {

/// One managed extension.
struct vscodeExtensionSpec {
  std::string ID;          // marketplace id
  std::string Name;        // display name for logs, step titles and messages
  bool LocalVSIX = false;  // installed from the VSIX the program carries, never from a mirror

  bool operator==(const vscodeExtensionSpec&) const = default;
};

/// One health item covering one or more extensions.
struct ManagedExtensionBundle {
  std::string ID;                // lead extension id; gives the health item id
  std::string Name;              // label shown
  std::vector<std::string> IDs;  // member extension ids

  bool operator==(const ManagedExtensionBundle&) const = default;
};

inline constexpr std::string_view kCppToolsExtensionID = "ms-vscode.cpptools";
inline constexpr std::string_view kCortexDebugExtensionID = "marus25.cortex-debug";
inline constexpr std::string_view kClaudeCodeExtensionID = "anthropic.claude-code";
/// The product's own editor extension.
inline constexpr std::string_view kQuillmereExtensionID = "quillmere.quillmere-vscode";

/// The eight managed extensions in install order.
const std::vector<vscodeExtensionSpec>& MCUExtensions();
/// GitHub Copilot and GitHub Copilot Chat, in the order they are removed.
const std::vector<vscodeExtensionSpec>& UnwantedExtensions();
/// The four health bundles in detection order.
const std::vector<ManagedExtensionBundle>& ManagedExtensionBundles();

/// The member ids of the bundles in bundle order, each once (first trimmed lower-case occurrence);
/// equal to the ids of MCUExtensions in install order.
std::vector<std::string> ManagedExtensionIDs();
/// "vscode-" + the id lower-cased with every "." turned into "-" ("vscode-ms-vscode-cpptools").
std::string ExtensionHealthItemID(std::string_view extensionID);
/// The members of the bundle whose lead or any member has this health item id (trimmed, lower-
/// cased); empty when it names no bundle. "vscode-mcu-debug-memory-view" gives all five
/// Cortex-Debug members.
std::vector<std::string> ExtensionIDsForHealthItem(std::string_view healthID);
/// The table row whose ID equals the id ignoring case; otherwise a record with that id, an empty
/// Name and LocalVSIX false (callers then show the id).
vscodeExtensionSpec ExtensionSpecForID(std::string_view id);

/// <home>\.vscode\extensions, the common extension folder.
std::string ExtensionsDirectory(std::string_view home);

}  // namespace vscode
