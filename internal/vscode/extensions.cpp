#include "internal/vscode/extensions.h"

#include <algorithm>
#include <set>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace vscode {
namespace {

std::string NormalID(std::string_view id) { return core::ToLowerASCII(core::TrimSpace(id)); }

}  // namespace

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

const std::vector<vscodeExtensionSpec>& UnwantedExtensions() {
  static const std::vector<vscodeExtensionSpec> table = {
      {"github.copilot", "GitHub Copilot", false},
      {"github.copilot-chat", "GitHub Copilot Chat", false},
  };
  return table;
}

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
      if (seen.insert(NormalID(id)).second) out.push_back(id);
    }
  }
  return out;
}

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

vscodeExtensionSpec ExtensionSpecForID(std::string_view id) {
  for (const auto& spec : MCUExtensions())
    if (core::EqualFold(spec.ID, id)) return spec;
  return vscodeExtensionSpec{std::string(id), "", false};
}

std::string ExtensionsDirectory(std::string_view home) { return winpath::Join(home, ".vscode", "extensions"); }

}  // namespace vscode
