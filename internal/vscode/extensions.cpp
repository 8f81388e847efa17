/*
 * Holds the fixed extension tables and answers two kinds of question: which extensions an id or a
 * health item stands for, and which installed folder belongs to an extension. A folder query
 * starts in InstalledExtensions, which scans both places below the home, goes on to
 * FindInstalledExtension, which picks one folder from that map, and ends in the service methods,
 * which return its path or version text. The scan is not cached here, so each service query reads
 * the folders again. The tables are built on first use and shared as const references.
 */
#include "internal/vscode/extensions.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

std::string NormalID(std::string_view id) { return core::ToLowerASCII(core::TrimSpace(id)); }

}  // namespace

// The rows are in install order, with Cortex-Debug after its four companions. ManagedExtensionIDs
// has to give the same ids in the same order, so a new row needs a bundle member at the matching
// place.
const std::vector<vscodeExtensionSpec>& MCUExtensions() {
  static const std::vector<vscodeExtensionSpec> table = {
      {std::string(kCppToolsExtensionID), "C/C++", false},
      {"mcu-debug.debug-tracker-vscode", "Debug Tracker", false},
      {"mcu-debug.memory-view", "Memory View", false},
      {"mcu-debug.rtos-views", "RTOS Views", false},
      {"mcu-debug.peripheral-viewer", "Peripheral Viewer", false},
      {std::string(kCortexDebugExtensionID), "Cortex-Debug", false},
      {std::string(kClaudeCodeExtensionID), "Claude Code", false},
      {std::string(kQuillmereExtensionID), "Quillmere VS Code", true},
  };
  return table;
}

// Kept apart from the managed table, so ExtensionSpecForID finds no row for these ids and returns
// one with an empty name.
const std::vector<vscodeExtensionSpec>& UnwantedExtensions() {
  static const std::vector<vscodeExtensionSpec> table = {
      {"github.copilot", "GitHub Copilot", false},
      {"github.copilot-chat", "GitHub Copilot Chat", false},
  };
  return table;
}

// The lead id need not be the first member: Cortex-Debug names its bundle but stands last in it,
// as it does in the install order.
const std::vector<ManagedExtensionBundle>& ManagedExtensionBundles() {
  static const std::vector<ManagedExtensionBundle> bundles = {
      {std::string(kCppToolsExtensionID), "C/C++ 插件", {std::string(kCppToolsExtensionID)}},
      {std::string(kCortexDebugExtensionID),
       "Cortex-Debug 插件",
       {"mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view", "mcu-debug.rtos-views",
        "mcu-debug.peripheral-viewer", std::string(kCortexDebugExtensionID)}},
      {std::string(kClaudeCodeExtensionID), "Claude Code 插件", {std::string(kClaudeCodeExtensionID)}},
      {std::string(kQuillmereExtensionID), "Quillmere VS Code 插件", {std::string(kQuillmereExtensionID)}},
  };
  return bundles;
}

std::vector<std::string> ManagedExtensionIDs() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& b : ManagedExtensionBundles()) {
    for (const auto& id : b.IDs) {
      // The set compares trimmed lower-case ids, but the id is returned in the table's own
      // spelling.
      if (seen.insert(NormalID(id)).second) out.push_back(id);
    }
  }
  return out;
}

// The mapping cannot be undone, since a dot and a hyphen both end up as a hyphen.
// ExtensionIDsForHealthItem therefore converts each known id forward and compares the results.
std::string ExtensionHealthItemID(std::string_view extensionID) {
  std::string id = core::ToLowerASCII(extensionID);
  std::replace(id.begin(), id.end(), '.', '-');
  return "vscode-" + id;
}

std::vector<std::string> ExtensionIDsForHealthItem(std::string_view healthID) {
  const std::string want = NormalID(healthID);
  for (const auto& b : ManagedExtensionBundles()) {
    if (ExtensionHealthItemID(b.ID) == want) return b.IDs;
    for (const auto& member : b.IDs)
      if (ExtensionHealthItemID(member) == want) return b.IDs;
  }
  return {};
}

// A match returns the table's spelling of the id, otherwise the caller's spelling is kept.
vscodeExtensionSpec ExtensionSpecForID(std::string_view id) {
  for (const auto& spec : MCUExtensions())
    if (core::EqualFold(spec.ID, id)) return spec;
  return vscodeExtensionSpec{std::string(id), "", false};
}

std::string ExtensionsDirectory(std::string_view home) { return winpath::Join(home, ".vscode", "extensions"); }

std::map<std::string, std::string> InstalledExtensions(std::string_view home) {
  std::map<std::string, std::string> out;
  // The order matters: the assignment below overwrites, so the Insiders folder replaces a stable
  // one of the same name.
  for (const char* place : {".vscode", ".vscode-insiders"}) {
    const std::string dir = winpath::Join(home, place, "extensions");
    auto entries = core::ReadDir(dir);
    if (!entries) continue;  // a place that cannot be read adds nothing
    for (const auto& e : *entries)
      if (e.isDir) out[core::ToLowerASCII(e.name)] = winpath::Join(dir, e.name);
  }
  return out;
}

std::string FindInstalledExtension(const std::map<std::string, std::string>& installed, std::string_view extensionID) {
  const std::string id = core::ToLowerASCII(core::TrimSpace(extensionID));
  if (id.empty()) return "";
  const bool codex = id == "codex";
  // Points at a path inside the caller's map, which stays unchanged during the loop; the return
  // makes a copy.
  const std::string* best = nullptr;
  std::string bestName;
  std::vector<int64_t> bestVersion;
  for (const auto& [name, path] : installed) {
    const std::string lower = core::ToLowerASCII(name);
    const bool candidate = codex ? (lower.find("codex") != std::string::npos || lower.find("openai") != std::string::npos)
                                 : ExtensionFolderMatches(lower, id);
    if (!candidate) continue;
    // For "codex" only names that begin with "codex-" yield numbers. So codex-0.1.0 gives {0, 1,
    // 0} and beats openai.chatgpt-0.4.12, whose version is empty for this id.
    std::vector<int64_t> version = ExtensionDirectoryVersion(lower, id);
    // The first candidate counts as greater, so a folder without a readable version is still found
    // when it is the only one.
    const int cmp = best ? CompareVersions(version, bestVersion) : 1;
    if (cmp > 0 || (cmp == 0 && lower > bestName)) {
      best = &path;
      bestName = lower;
      bestVersion = std::move(version);
    }
  }
  return best ? *best : "";
}

// ---- Installed-extension queries of the profile service ----

std::string ProfileService::InstalledExtensionPath(std::string_view id) const {
  return FindInstalledExtension(InstalledExtensions(userHome()), id);
}

std::string ProfileService::InstalledExtensionVersion(std::string_view id) const {
  const std::string folder = InstalledExtensionPath(id);
  if (folder.empty()) return "";
  const std::string base = core::ToLowerASCII(winpath::Base(folder));
  const std::string prefix = core::ToLowerASCII(core::TrimSpace(id)) + "-";
  // A bare folder has no version text and gives "". So does a "codex" query answered by a folder
  // of another id, because the name does not begin with "codex-".
  return core::HasPrefix(base, prefix) ? base.substr(prefix.size()) : "";
}

}  // namespace vscode
