#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/vscode/extensions.h"

namespace {

using Ids = std::vector<std::string>;

const Ids kCortexMembers = {"mcu-debug.debug-tracker-vscode", "mcu-debug.memory-view", "mcu-debug.rtos-views",
                            "mcu-debug.peripheral-viewer", "marus25.cortex-debug"};

TEST(ExtensionTables, OrderAndManagedIDs) {
  const Ids installOrder = {"ms-vscode.cpptools",          "mcu-debug.debug-tracker-vscode",
                            "mcu-debug.memory-view",       "mcu-debug.rtos-views",
                            "mcu-debug.peripheral-viewer", "marus25.cortex-debug",
                            "anthropic.claude-code",       "quillmere.quillmere-vscode"};
  Ids fromTable;
  for (const auto& spec : vscode::MCUExtensions()) {
    fromTable.push_back(spec.ID);
    EXPECT_EQ(spec.LocalVSIX, spec.ID == "quillmere.quillmere-vscode") << spec.ID;
  }
  EXPECT_EQ(fromTable, installOrder);
  // The bundles list the same eight ids, so walking them gives the install order back.
  EXPECT_EQ(vscode::ManagedExtensionIDs(), installOrder);

  ASSERT_EQ(vscode::UnwantedExtensions().size(), 2u);
  EXPECT_EQ(vscode::UnwantedExtensions()[0], (vscode::vscodeExtensionSpec{"github.copilot", "GitHub Copilot", false}));
  EXPECT_EQ(vscode::UnwantedExtensions()[1],
            (vscode::vscodeExtensionSpec{"github.copilot-chat", "GitHub Copilot Chat", false}));

  Ids bundleHealthIDs, bundleNames;
  for (const auto& b : vscode::ManagedExtensionBundles()) {
    bundleHealthIDs.push_back(vscode::ExtensionHealthItemID(b.ID));
    bundleNames.push_back(b.Name);
  }
  EXPECT_EQ(bundleHealthIDs, (Ids{"vscode-ms-vscode-cpptools", "vscode-marus25-cortex-debug",
                                  "vscode-anthropic-claude-code", "vscode-quillmere-quillmere-vscode"}));
  EXPECT_EQ(bundleNames, (Ids{"C/C++ 插件", "Cortex-Debug 插件", "Claude Code 插件", "Quillmere VS Code 插件"}));
}

TEST(ExtensionTables, HealthItemLookUp) {
  const struct {
    const char* healthID;
    Ids want;
  } cases[] = {
      {"vscode-ms-vscode-cpptools", {"ms-vscode.cpptools"}},
      {"  VSCODE-MS-VSCODE-CPPTOOLS ", {"ms-vscode.cpptools"}},
      {"vscode-marus25-cortex-debug", kCortexMembers},
      {"vscode-mcu-debug-memory-view", kCortexMembers},  // a member selects its whole bundle
      {"vscode-mcu-debug-peripheral-viewer", kCortexMembers},
      {"vscode-anthropic-claude-code", {"anthropic.claude-code"}},
      {"vscode-quillmere-quillmere-vscode", {"quillmere.quillmere-vscode"}},
      {"vscode-profile", {}},
      {"vscode-openai-chatgpt", {}},
      {"vscode-ms-vscode-cpptools-extension-pack", {}},
      {"ms-vscode.cpptools", {}},  // an extension id is not a health item id
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.healthID);
    EXPECT_EQ(vscode::ExtensionIDsForHealthItem(c.healthID), c.want);
  }
  EXPECT_EQ(vscode::ExtensionHealthItemID("MCU-Debug.RTOS-Views"), "vscode-mcu-debug-rtos-views");
}

TEST(ExtensionTables, SpecForID) {
  const struct {
    const char* id;
    vscode::vscodeExtensionSpec want;
  } cases[] = {
      {"ms-vscode.cpptools", {"ms-vscode.cpptools", "C/C++", false}},
      {"Marus25.Cortex-Debug", {"marus25.cortex-debug", "Cortex-Debug", false}},
      {"QUILLMERE.quillmere-vscode", {"quillmere.quillmere-vscode", "Quillmere VS Code", true}},
      {"openai.chatgpt", {"openai.chatgpt", "", false}},
      {"github.copilot", {"github.copilot", "", false}},  // unwanted, not managed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vscode::ExtensionSpecForID(c.id), c.want);
  }
  EXPECT_EQ(vscode::ExtensionsDirectory("C:\\Users\\u"), "C:\\Users\\u\\.vscode\\extensions");
}

}  // namespace
