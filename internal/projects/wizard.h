// The new-project wizard's record: the default folder and the choices the wizard page offers, and
// the functions that fill the choices from the local chip tool scan. The workspace overview
// carries the record in its state; the projects service computes it per call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace projects {

/// One chip tool series the wizard offers.
struct TarvoxSeriesOption {
  std::string ID;       // id: the series name
  std::string Name;     // name: the series name
  std::string Core;     // core
  bool Installed = false;
  bool AIEnabled = false;
  std::string Message;  // "已安装" or "首次创建工程时下载"

  bool operator==(const TarvoxSeriesOption&) const = default;
};

/// One row of the chip table.
struct ChipOption {
  std::string ID;
  std::string Name;
  std::string Series;
  std::string TarvoxSeries;
  std::string Core;
  std::string Board;  // left out when empty
  bool Installed = false;

  bool operator==(const ChipOption&) const = default;
};

struct DevelopmentEnvironmentOption {
  std::string ID;
  std::string Name;

  bool operator==(const DevelopmentEnvironmentOption&) const = default;
};

/// Every list is written as [] when empty.
struct WizardState {
  std::string DefaultProjectRoot;                                        // defaultProjectRoot
  std::vector<TarvoxSeriesOption> Series;                                // series
  std::vector<ChipOption> Chips;                                         // chips
  std::vector<DevelopmentEnvironmentOption> DevelopmentEnvironments;     // developmentEnvironments

  bool operator==(const WizardState&) const = default;
};

/// What the wizard asks to create. The wizard page sends all but the chip.
struct CreateRequest {
  std::string Name;                    // name
  std::string Location;                // location
  std::string Series;                  // series
  std::string Chip;                    // chip
  std::string DevelopmentEnvironment;  // developmentEnvironment
  std::string AIProvider;              // aiProvider

  bool operator==(const CreateRequest&) const = default;
};

/// Read as a typed decoder reads a record: keys match ignoring case, unknown keys are skipped,
/// null leaves a field empty; a value of the wrong type throws (the call is refused).
void from_json(const nlohmann::ordered_json& j, CreateRequest& r);
/// name, location, series, chip, developmentEnvironment, aiProvider.
void to_json(nlohmann::ordered_json& j, const CreateRequest& r);

/// id, name, core, installed, aiEnabled, message.
void to_json(nlohmann::ordered_json& j, const TarvoxSeriesOption& o);
/// id, name, series, tarvoxSeries, core, board (left out when empty), installed.
void to_json(nlohmann::ordered_json& j, const ChipOption& o);
/// id, name.
void to_json(nlohmann::ordered_json& j, const DevelopmentEnvironmentOption& o);
/// defaultProjectRoot, series, chips, developmentEnvironments.
void to_json(nlohmann::ordered_json& j, const WizardState& w);

/// The series the AI configuration supports when nothing says otherwise: R90x alone.
std::vector<std::string> DefaultAISupportedSeries();

/// The names of the locally installed chip tool series, in the scan's folder order.
std::vector<std::string> InstalledSeriesNames();
/// The installed series names, then each trimmed, non-blank AI-supported name not yet among them
/// (compared trimmed, ignoring case).
std::vector<std::string> LocalWizardSeriesNames(const std::vector<std::string>& aiSupported = DefaultAISupportedSeries());
/// One option per AI-supported name, in the order given, trimmed; a name met again in another
/// letter case is skipped (the first form wins). `installed` comes from the local scan.
std::vector<TarvoxSeriesOption> TarvoxSeriesOptionsFromNames(
    const std::vector<std::string>& names, const std::vector<std::string>& aiSupported = DefaultAISupportedSeries());
/// Whether the trimmed series equals a trimmed entry of the list, ignoring case.
bool IsSupportedTarvoxSeries(std::string_view series,
                             const std::vector<std::string>& aiSupported = DefaultAISupportedSeries());
/// Whether the local scan finds the series installed (name compared ignoring case).
bool IsTarvoxSeriesInstalled(std::string_view series);
/// The fixed chip table, each row's `installed` from the local scan of its chip tool series.
std::vector<ChipOption> ChipOptionsWithInstallState();
/// The first chip table row whose id or name equals the text ignoring case (not trimmed).
std::optional<ChipOption> FindChipOption(std::string_view text);
/// The wizard's one development environment: VSCode+GCC.
std::vector<DevelopmentEnvironmentOption> DevelopmentEnvironmentOptions();
/// The whole wizard record from the default root and the candidate series names.
WizardState WizardStateFromSeriesNames(const std::string& defaultRoot, const std::vector<std::string>& names,
                                       const std::vector<std::string>& aiSupported = DefaultAISupportedSeries());

}  // namespace projects
