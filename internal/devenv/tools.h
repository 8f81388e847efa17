// Tool detection: every part of the development environment as one record, in a fixed order. The
// record ids are the health item ids that the pages send back for a repair, and the ids that name
// the retry points of a setup. Detection only reads; nothing is cached.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vscode/profile.h"

namespace devenv {

/// One detected item. Status: one of the four kStatus texts.
struct ToolStatus {
  std::string ID;
  std::string Name;
  std::string Category;
  std::string Status;
  std::string Version;  // detection leaves it empty
  std::string Path;     // file or folder where the item was found
  std::string Message;
  bool Required = true;

  bool operator==(const ToolStatus&) const = default;
};

inline constexpr std::string_view kStatusOK = "OK";
inline constexpr std::string_view kStatusMissing = "MISSING";
inline constexpr std::string_view kStatusError = "ERROR";
inline constexpr std::string_view kStatusWarning = "WARNING";

// Health item ids that DetectTools produces, in list order. The four extension bundles follow
// kHealthVSCodeProfile; their ids are vscode::ExtensionHealthItemID of the bundle's lead id:
// kHealthCppTools, kHealthCortexDebug, kHealthClaudeCode, kHealthQuillmereExtension.
inline constexpr std::string_view kHealthArmGCC = "arm-gcc";
inline constexpr std::string_view kHealthMake = "make";
inline constexpr std::string_view kHealthOpenOCD = "openocd";
inline constexpr std::string_view kHealthJLink = "jlink";
inline constexpr std::string_view kHealthJLinkMerovant = "jlink-merovant";
inline constexpr std::string_view kHealthVSCode = "vscode";
inline constexpr std::string_view kHealthFileAssociation = "file-association";
/// Left out when neither VS Code nor the product's own extension is installed.
inline constexpr std::string_view kHealthVSCodeProfile = "vscode-profile";
inline constexpr std::string_view kHealthCppTools = "vscode-ms-vscode-cpptools";
inline constexpr std::string_view kHealthCortexDebug = "vscode-marus25-cortex-debug";
inline constexpr std::string_view kHealthClaudeCode = "vscode-anthropic-claude-code";
inline constexpr std::string_view kHealthQuillmereExtension = "vscode-quillmere-quillmere-vscode";

/// Items 1 to 4: the first existing file of (the executable on the configured PATH, then the
/// candidates in order) gives "OK" with that path, else "MISSING".
ToolStatus toolFromPathCandidates(std::string_view id, std::string_view name, std::string_view category,
                                  std::string_view executable, bool required, const std::vector<std::string>& candidates);
/// JLink.exe in both Program Files folders (read from the environment now) and in
/// <toolchain>\SEGGER\J-Link.
std::vector<std::string> jlinkCandidates(std::string_view toolchainDir);
/// Item 5: the Vesk chip support inside the J-Link folder that `jlinkDir` names ("" when none was
/// found).
ToolStatus jlinkMerovantDevicesTool(const std::string& jlinkDir);

/// What the VS Code side answers for detection, with the profile service present. Each field may
/// be empty; detection then uses the default named here.
struct VSCodeDetectionQueries {
  /// The managed profile's state (profile name, the managed extension ids). Empty: the profile
  /// service's ProfileHealth.
  std::function<vscode::ProfileHealth(const std::string& profile, const std::vector<std::string>& ids)> profileHealth;
  /// Lower-case id -> version of the extensions enabled in the profile (VS Code command, profile
  /// name). Empty: the profile service's ListExtensionVersionsForProfile, without a deadline.
  std::function<std::map<std::string, std::string>(const std::string& command, const std::string& profile)>
      enabledExtensions;
  /// The version of the extension package the program carries. Empty: "".
  std::function<std::string()> carriedQuillmereVersion;
  /// Whether an installed version of the product's extension is at least the carried one. Empty:
  /// the version numbers are compared with the carried version's.
  std::function<bool(const std::string& version)> quillmereExtensionIsCurrent;
};

}  // namespace devenv
