// The new-project wizard's record: the default folder and the choices the wizard page offers. The
// workspace overview carries it in its state; the choices themselves are filled by the projects
// service.
#pragma once

#include <string>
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

/// id, name, core, installed, aiEnabled, message.
void to_json(nlohmann::ordered_json& j, const TarvoxSeriesOption& o);
/// id, name, series, tarvoxSeries, core, board (left out when empty), installed.
void to_json(nlohmann::ordered_json& j, const ChipOption& o);
/// id, name.
void to_json(nlohmann::ordered_json& j, const DevelopmentEnvironmentOption& o);
/// defaultProjectRoot, series, chips, developmentEnvironments.
void to_json(nlohmann::ordered_json& j, const WizardState& w);

}  // namespace projects
