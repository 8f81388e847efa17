/*
 * Pins the extension tables, the health item look-up and the choice among installed folders. The
 * table tests compare rows, bundles and id mappings with lists written out here, so a changed
 * order or spelling shows up at once. The folder tests lay out directories in a temporary home
 * through MakeHome, scan them with InstalledExtensions and pass the map to FindInstalledExtension.
 * Version parsing is tested separately on plain strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/extensions.h"
#include "tests/support/testutil.h"

namespace {

using Ids = std::vector<std::string>;

// In bundle order, with the lead id last. The look-up returns the members as a vector, so the
// order counts in the comparison.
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
    // Checks both directions: the own extension must carry the flag and no other row may.
    EXPECT_EQ(spec.LocalVSIX, spec.ID == "quillmere.quillmere-vscode") << spec.ID;
  }
  EXPECT_EQ(fromTable, installOrder);
  // The bundles list the same eight ids, so walking them gives the install order back.
  EXPECT_EQ(vscode::ManagedExtensionIDs(), installOrder);

  // Stops the test on a wrong size, since the two rows are indexed right after and reading past
  // the end is undefined.
  ASSERT_EQ(vscode::UnwantedExtensions().size(), 2u);
  EXPECT_EQ(vscode::UnwantedExtensions()[0], (vscode::vscodeExtensionSpec{"github.copilot", "GitHub Copilot", false}));
  EXPECT_EQ(vscode::UnwantedExtensions()[1],
            (vscode::vscodeExtensionSpec{"github.copilot-chat", "GitHub Copilot Chat", false}));

  Ids bundleHealthIDs, bundleNames;
  for (const auto& b : vscode::ManagedExtensionBundles()) {
    bundleHealthIDs.push_back(vscode::ExtensionHealthItemID(b.ID));
    bundleNames.push_back(b.Name);
  }
  // These ids are built from the lead id of each bundle, so Cortex-Debug gives the second one
  // although it is the last member there.
  EXPECT_EQ(bundleHealthIDs, (Ids{"vscode-ms-vscode-cpptools", "vscode-marus25-cortex-debug",
                                  "vscode-anthropic-claude-code", "vscode-quillmere-quillmere-vscode"}));
  EXPECT_EQ(bundleNames, (Ids{"C/C++ 插件", "Cortex-Debug 插件", "Claude Code 插件", "Quillmere VS Code 插件"}));
}

TEST(ExtensionTables, HealthItemLookUp) {
  // Health ids are compared whole, after trimming and lower-casing. The extension-pack id begins
  // with the C/C++ one and still selects nothing, and an empty id does not fall back to a bundle.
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
  // A known id comes back in the table's spelling, as Marus25.Cortex-Debug does in lower case. An
  // id outside the table comes back as given, with an empty name.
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

// Folders below a home of its own; a name ending in "/" is a folder, others are files.
std::string MakeHome(const std::string& name, const std::vector<std::string>& stable,
                     const std::vector<std::string>& insiders) {
  const std::string home = testutil::MakeTempSubdir(name);
  const auto lay = [&](const char* place, const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      const std::string path = winpath::Join(home, place, "extensions", e);
      // The empty test has to come first, because back() on an empty string is undefined.
      if (!e.empty() && e.back() == '/') (void)core::MakeDirs(path);
      else testutil::WriteTextFile(path, "[]");
    }
  };
  lay(".vscode", stable);
  lay(".vscode-insiders", insiders);
  return home;
}

TEST(InstalledExtensions, BestFolderPerID) {
  // The layout mixes rival versions, names that merely share a prefix, a plain file, a version too
  // large for 64 bits and a bare id. The folder shared.ext-1.0.0 exists in both places to show
  // which one wins.
  const std::string home = MakeHome(
      "home", {"anthropic.claude-code-2.0.1-win32-x64/", "anthropic.claude-code-2.0.10-win32-x64/", "x.y-1.2/",
               "x.y-1.2.0/", "openai.chatgpt-0.4.12-win32-x64/", "ms-vscode.cpptools-extension-pack-1.3.0/",
               "ms-vscode.cpptools-themes-2.0.0/", "A.Cased-3.0.0/", "extensions.json", "big.num-99999999999999999999.5/",
               "shared.ext-1.0.0/", "only.bare/"},
      {"shared.ext-1.0.0/", "codex-0.1.0/", "codex.other-9.0.0/"});
  const auto map = vscode::InstalledExtensions(home);
  const std::string stable = winpath::Join(home, ".vscode", "extensions");
  const std::string insiders = winpath::Join(home, ".vscode-insiders", "extensions");
  EXPECT_EQ(map.count("extensions.json"), 0u) << "files are not extensions";
  // The key is lower-cased for look-ups, while the path keeps the spelling on disk.
  EXPECT_EQ(map.at("a.cased-3.0.0"), winpath::Join(stable, "A.Cased-3.0.0"));
  // The Insiders place is scanned second and replaces the stable entry of the same name.
  EXPECT_EQ(map.at("shared.ext-1.0.0"), winpath::Join(insiders, "shared.ext-1.0.0"));

  // For x.y, {1, 2} and {1, 2, 0} compare equal, and x.y-1.2.0 wins as the greater name. The
  // big.num version overflows to an empty list, yet the folder is found as the only candidate. In
  // the codex case the 9 of codex.other-9.0.0 does not count, because that name does not begin
  // with "codex-".
  const struct {
    const char* id;
    std::string want;
  } cases[] = {
      {"anthropic.claude-code", winpath::Join(stable, "anthropic.claude-code-2.0.10-win32-x64")},  // 10 > 1
      {"x.y", winpath::Join(stable, "x.y-1.2.0")},        // equal versions: the greater name
      {"a.cased", winpath::Join(stable, "A.Cased-3.0.0")},
      // The pack and the themes are other extensions: C/C++ itself is not installed here.
      {"ms-vscode.cpptools", ""},
      {"ms-vscode.cpptools-extension-pack", winpath::Join(stable, "ms-vscode.cpptools-extension-pack-1.3.0")},
      {"big.num", winpath::Join(stable, "big.num-99999999999999999999.5")},
      {"codex", winpath::Join(insiders, "codex-0.1.0")},  // a codex- folder with a version outranks the rest
      {"only.bare", winpath::Join(stable, "only.bare")},
      {"y", ""},  // contained in other names, but not their id
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vscode::FindInstalledExtension(map, c.id), c.want);
  }
  // Without a versioned codex folder, the OpenAI extension stands in for Codex.
  auto noCodex = map;
  // Works on a copy, with both names that contain codex removed. The openai.chatgpt folder is then
  // the only candidate and is taken although its version is empty for this id.
  noCodex.erase("codex-0.1.0");
  noCodex.erase("codex.other-9.0.0");
  EXPECT_EQ(vscode::FindInstalledExtension(noCodex, "codex"), winpath::Join(stable, "openai.chatgpt-0.4.12-win32-x64"));
  // A home that does not exist gives an empty map, not a failure.
  EXPECT_TRUE(vscode::InstalledExtensions(winpath::Join(home, "nobody")).empty());
}

TEST(InstalledExtensions, FolderVersions) {
  using V = std::vector<int64_t>;
  // Text after the digits of a part does not stop the reading: 2beta counts as 2 and the 3 after
  // it is still read. A part without a leading digit does, so 1.beta.3 ends at {1}. INT64_MAX
  // itself is accepted, while twenty nines overflow in the first part and leave nothing, not even
  // the 1 that follows.
  const struct {
    const char* name;
    const char* id;
    V want;
  } cases[] = {
      {"ms-vscode.cpptools-1.20.5-win32-x64", "ms-vscode.cpptools", {1, 20, 5}},
      {"X.Y-1.2beta.3", "x.y", {1, 2, 3}},
      {"x.y-1.beta.3", "x.y", {1}},
      {"x.y-99999999999999999999.1", "x.y", {}},
      {"x.y-9223372036854775807.1", "x.y", {INT64_MAX, 1}},
      {"ms-vscode.cpptools-extension-pack-1.3.0", "ms-vscode.cpptools", {}},
      {"x.y", "x.y", {}},
      {"other-1.0", "x.y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vscode::ExtensionDirectoryVersion(c.name, c.id), c.want);
  }
}

}  // namespace
