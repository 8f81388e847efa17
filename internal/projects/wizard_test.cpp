// The wizard's choices from a real local chip tool scan: series folders with a Drom.exe under the
// test's own LOCALAPPDATA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/service.h"
#include "internal/projects/wizard.h"
#include "internal/tarvox/paths.h"
#include "tests/support/testutil.h"

namespace {

using Names = std::vector<std::string>;

// The local scan counts a series folder as installed when it holds Drom.exe as a file.
void InstallSeries(const std::string& series) {
  testutil::WriteTextFile(tarvox::ExePath(series), "x");
}

// Each option as "name:installed", which is what varies; the fixed fields are checked once.
Names Brief(const std::vector<projects::TarvoxSeriesOption>& options) {
  Names out;
  for (const auto& o : options) out.push_back(o.Name + (o.Installed ? ":installed" : ":missing"));
  return out;
}

TEST(ProjectsWizard, SeriesNamesAndOptionsFollowTheScanAndTheSupportedList) {
  // Folder order is name order: M71x before R90x before r91x.
  InstallSeries("R90x");
  InstallSeries("M71x");
  InstallSeries("r91x");
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("P50x")));  // no Drom.exe: not installed
  EXPECT_EQ(projects::InstalledSeriesNames(), (Names{"M71x", "R90x", "r91x"}));

  struct Case {
    const char* what;
    Names supported;
    Names names;    // LocalWizardSeriesNames
    Names options;  // the options made from those names
  };
  const Case cases[] = {
      {"installed first, then supported ones not installed in the given order",
       {"R90x", "Z10x", "A20x"},
       {"M71x", "R90x", "r91x", "Z10x", "A20x"},
       {"R90x:installed", "Z10x:missing", "A20x:missing"}},
      {"supported names are trimmed, blanks dropped, and compared ignoring case",
       {" r90x ", "", "  ", "M71X", " R91X", "Z10x", "z10X"},
       {"M71x", "R90x", "r91x", "Z10x"},
       {"M71x:installed", "R90x:installed", "r91x:installed", "Z10x:missing"}},
      {"an installed series the configuration does not support is not offered",
       {"Z10x"},
       {"M71x", "R90x", "r91x", "Z10x"},
       {"Z10x:missing"}},
      {"an empty supported list offers nothing", {}, {"M71x", "R90x", "r91x"}, {}},
      {"a supported name no folder or command can carry is not offered",
       {"CON", "R90x.", "a b", "R90x"},
       {"M71x", "R90x", "r91x", "CON", "R90x.", "a b"},
       {"R90x:installed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Names names = projects::LocalWizardSeriesNames(c.supported);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(Brief(projects::TarvoxSeriesOptionsFromNames(names, c.supported)), c.options);
  }

  // Without a list, R90x alone is supported.
  EXPECT_EQ(projects::LocalWizardSeriesNames(), (Names{"M71x", "R90x", "r91x"}));
  EXPECT_EQ(Brief(projects::TarvoxSeriesOptionsFromNames({"M71x", "R90x"})), (Names{"R90x:installed"}));

  // Names are trimmed and the first letter-case form wins; installed is looked up ignoring case.
  const auto options = projects::TarvoxSeriesOptionsFromNames({" m71x ", "M71X", "z10x", "Z10x"}, {"M71x", "Z10X"});
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0], (projects::TarvoxSeriesOption{"m71x", "m71x", "", true, true, "已安装"}));
  EXPECT_EQ(options[1], (projects::TarvoxSeriesOption{"z10x", "z10x", "", false, true, "首次创建工程时下载"}));
}

TEST(ProjectsWizard, ChipTableMarksRowsWhoseSeriesIsInstalled) {
  const auto none = projects::ChipOptionsWithInstallState();
  ASSERT_EQ(none.size(), 8u);
  for (const auto& c : none) EXPECT_FALSE(c.Installed) << c.ID;

  // None of these series is supported by default; the flags follow the scan all the same.
  InstallSeries("m71x");
  InstallSeries("P50x");
  ASSERT_TRUE(core::MakeDirs(tarvox::SeriesDir("M20x")));  // a folder without Drom.exe
  const auto chips = projects::ChipOptionsWithInstallState();
  ASSERT_EQ(chips.size(), 8u);
  Names installed;
  for (const auto& c : chips)
    if (c.Installed) installed.push_back(c.ID);
  EXPECT_EQ(installed, (Names{"VeskM717KA", "VeskM715KB", "VeskM712RB", "VeskP506RG"}));

  // Order and fields of the table, with the one board written and the empty ones left out.
  const nlohmann::ordered_json j = chips;
  EXPECT_EQ(j[0].dump(),
            R"({"id":"VeskM717KA","name":"VeskM717KA","series":"VeskM71x","tarvoxSeries":"M71x","core":"Cortex-M4","board":"VeskM717KA-STB","installed":true})");
  EXPECT_EQ(j[5].dump(),
            R"({"id":"VeskM201KE","name":"VeskM201KE","series":"VeskM20x","tarvoxSeries":"M20x","core":"Cortex-M0","installed":false})");
  Names ids;
  for (const auto& c : chips) ids.push_back(c.ID);
  EXPECT_EQ(ids, (Names{"VeskM717KA", "VeskM715KB", "VeskM712RB", "VeskM765RC", "VeskM760CD", "VeskM201KE", "VeskM200FF",
                        "VeskP506RG"}));
}

TEST(ProjectsWizard, FindChipOptionIgnoresCaseButNotBlanks) {
  struct Case {
    const char* text;
    const char* id;  // nullptr: not found
  };
  const Case cases[] = {
      {"VeskM717KA", "VeskM717KA"}, {"veskm765rc", "VeskM765RC"}, {"VESKP506RG", "VeskP506RG"},
      {" VeskM717KA", nullptr},     {"VeskM71x", nullptr},        {"", nullptr},
      {"R90x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = projects::FindChipOption(c.text);
    ASSERT_EQ(found.has_value(), c.id != nullptr);
    if (found) {
      EXPECT_EQ(found->ID, c.id);
    }
  }
  EXPECT_EQ(projects::FindChipOption("veskm717ka")->Board, "VeskM717KA-STB");
}

TEST(ProjectsService, WizardStateReadsItsDependenciesAtEachCall) {
  InstallSeries("M71x");
  InstallSeries("R90x");

  // Missing dependencies: no default root, R90x alone.
  const projects::Service bare = projects::NewService({});
  EXPECT_EQ(bare.aiSupportedSeries(), (Names{"R90x"}));
  projects::WizardState w = bare.WizardState();
  EXPECT_EQ(w.DefaultProjectRoot, "");
  EXPECT_EQ(Brief(w.Series), (Names{"R90x:installed"}));
  EXPECT_EQ(w.Chips.size(), 8u);
  ASSERT_EQ(w.DevelopmentEnvironments.size(), 1u);
  EXPECT_EQ(w.DevelopmentEnvironments[0], (projects::DevelopmentEnvironmentOption{"vscode_gcc", "VSCode+GCC"}));

  std::string root = "D:\\Work";
  Names supported;  // present but empty: nothing can be chosen
  projects::ServiceDependencies d;
  d.DefaultProjectRoot = [&] { return root; };
  d.AISupportedSeries = [&] { return supported; };
  const projects::Service svc = projects::NewService(std::move(d));
  w = svc.WizardState();
  EXPECT_EQ(w.DefaultProjectRoot, "D:\\Work");
  EXPECT_TRUE(w.Series.empty());
  EXPECT_EQ(nlohmann::ordered_json(w)["series"].dump(), "[]");

  root = "E:\\Projects";
  supported = {"Z10x", "m71x"};
  w = svc.WizardState();
  EXPECT_EQ(w.DefaultProjectRoot, "E:\\Projects");
  EXPECT_EQ(Brief(w.Series), (Names{"M71x:installed", "Z10x:missing"}));
}

}  // namespace
