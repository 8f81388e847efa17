// The VS Code extensions the program manages: the fixed tables (install order, the unwanted pair,
// the health bundles), the look-ups from health item ids to extension ids, and the installed
// extension folders below the user's home.
#pragma once

#include <cstdint>
#include <map>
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

// ---- Installed extension folders ----

/// Lower-cased folder name -> full path, for the folders (not files) in <home>\.vscode\extensions
/// and then <home>\.vscode-insiders\extensions (a name in both maps to the Insiders folder). A
/// place that cannot be read adds nothing.
std::map<std::string, std::string> InstalledExtensions(std::string_view home);

/// The version numbers a folder name carries after "<id>-": each "."-separated part's leading
/// digits, up to the first part without any (or too large for 64 bits). Empty when the name does
/// not begin with "<id>-". Case is ignored.
std::vector<int64_t> ExtensionDirectoryVersion(std::string_view folderName, std::string_view extensionID);

/// -1, 0 or 1 as the first differing number of a and b is smaller or greater; a missing number
/// counts as 0 (so 0.1 and 0.1.0 are equal).
int CompareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

/// Whether a folder name is an installed version of the extension: "<id>-" followed by a version
/// digit, or the bare id. A folder of another extension whose id merely begins with this one
/// (ms-vscode.cpptools-extension-pack-1.3.0 for ms-vscode.cpptools) is not.
bool ExtensionFolderMatches(std::string_view folderName, std::string_view extensionID);

/// The installed folder of the id with the highest version; equal versions go to the greater
/// lower-cased name, so the answer does not depend on the map's order. For the id "codex" alone,
/// every name containing "codex" or "openai" is a candidate. "" when none matches.
std::string FindInstalledExtension(const std::map<std::string, std::string>& installed, std::string_view extensionID);

}  // namespace vscode
