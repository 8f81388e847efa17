#include "internal/projects/wizard.h"

#include <nlohmann/json.hpp>

namespace projects {

void to_json(nlohmann::ordered_json& j, const TarvoxSeriesOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID},           {"name", o.Name},           {"core", o.Core},
                             {"installed", o.Installed}, {"aiEnabled", o.AIEnabled}, {"message", o.Message}};
}

void to_json(nlohmann::ordered_json& j, const ChipOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID}, {"name", o.Name}, {"series", o.Series}, {"tarvoxSeries", o.TarvoxSeries},
                             {"core", o.Core}};
  if (!o.Board.empty()) j["board"] = o.Board;
  j["installed"] = o.Installed;
}

void to_json(nlohmann::ordered_json& j, const DevelopmentEnvironmentOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID}, {"name", o.Name}};
}

void to_json(nlohmann::ordered_json& j, const WizardState& w) {
  j = nlohmann::ordered_json::object();
  j["defaultProjectRoot"] = w.DefaultProjectRoot;
  j["series"] = w.Series;
  j["chips"] = w.Chips;
  j["developmentEnvironments"] = w.DevelopmentEnvironments;
}

}  // namespace projects
