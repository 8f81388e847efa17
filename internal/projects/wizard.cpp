/*
 * Gathers the choices for creating a project (series, chips, development environments) and writes
 * them as ordered JSON. WizardStateFromSeriesNames puts the parts together: the series come from
 * the names passed in, filtered by the AI-supported list, while the chips come from a fixed table.
 * Install state is read from tarvox::InstalledSeriesFallback() on each call and not kept here, so
 * the series and chip parts of one state rest on separate scans. Series names are matched without
 * regard to case throughout.
 */
#include "internal/projects/wizard.h"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/strutil.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/version.h"

namespace projects {

namespace {

// The chips a project can be made for, with the chip tool series that configures each.
const ChipOption kChipTable[] = {
    {"VeskM717KA", "VeskM717KA", "VeskM71x", "M71x", "Cortex-M4", "VeskM717KA-STB", false},
    {"VeskM715KB", "VeskM715KB", "VeskM71x", "M71x", "Cortex-M4", "", false},
    {"VeskM712RB", "VeskM712RB", "VeskM71x", "M71x", "Cortex-M4", "", false},
    {"VeskM765RC", "VeskM765RC", "VeskM76x", "M76x", "Cortex-M4", "", false},
    {"VeskM760CD", "VeskM760CD", "VeskM76x", "M76x", "Cortex-M4", "", false},
    {"VeskM201KE", "VeskM201KE", "VeskM20x", "M20x", "Cortex-M0", "", false},
    {"VeskM200FF", "VeskM200FF", "VeskM20x", "M20x", "Cortex-M0", "", false},
    {"VeskP506RG", "VeskP506RG", "VeskP50x", "P50x", "Cortex-M4", "", false},
};

// The lower-cased names of the series the local scan finds installed.
std::set<std::string> InstalledLowerNames() {
  std::set<std::string> out;
  for (const tarvox::SeriesInfo& s : tarvox::InstalledSeriesFallback())
    if (s.installed) out.insert(core::ToLower(s.name));
  return out;
}

}  // namespace

// Both sides are trimmed and compared ignoring case, so " r90X " matches "R90x". An empty list
// supports nothing, which leaves TarvoxSeriesOptionsFromNames with no options.
bool IsSupportedTarvoxSeries(std::string_view series, const std::vector<std::string>& aiSupported) {
  const std::string want = core::TrimSpace(series);
  for (const std::string& entry : aiSupported)
    if (core::EqualFold(want, core::TrimSpace(entry))) return true;
  return false;
}

// Ignores case but does not trim: a name with surrounding spaces is compared with them.
bool IsTarvoxSeriesInstalled(std::string_view series) {
  for (const tarvox::SeriesInfo& s : tarvox::InstalledSeriesFallback())
    if (s.installed && core::EqualFold(s.name, series)) return true;
  return false;
}

std::vector<std::string> DefaultAISupportedSeries() { return {"R90x"}; }

// Takes the name of each scanned entry without looking at its installed flag. Whether a series is
// installed is decided separately, through InstalledLowerNames.
std::vector<std::string> InstalledSeriesNames() {
  std::vector<std::string> out;
  for (const tarvox::SeriesInfo& s : tarvox::InstalledSeriesFallback()) out.push_back(s.name);
  return out;
}

// Scanned names come first and unchanged, then the supported names not among them. With "M71x"
// scanned and " m71X ", "R90x" supported, the result is "M71x", "R90x". Repeats within the scan
// stay in; TarvoxSeriesOptionsFromNames drops them later.
std::vector<std::string> LocalWizardSeriesNames(const std::vector<std::string>& aiSupported) {
  std::vector<std::string> names = InstalledSeriesNames();
  std::set<std::string> seen;
  for (const std::string& n : names) seen.insert(core::ToLower(core::TrimSpace(n)));
  for (const std::string& entry : aiSupported) {
    std::string name = core::TrimSpace(entry);
    // The insert both tests and records the name, so a repeat within aiSupported is skipped too.
    if (name.empty() || !seen.insert(core::ToLower(name)).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<TarvoxSeriesOption> TarvoxSeriesOptionsFromNames(const std::vector<std::string>& names,
                                                            const std::vector<std::string>& aiSupported) {
  // Scanned once before the loop, so all options of this call share one view of what is installed.
  const std::set<std::string> installed = InstalledLowerNames();
  std::vector<TarvoxSeriesOption> out;
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    const std::string name = core::TrimSpace(raw);
    // The choice comes back as the series to install and run: only names the chip tool manager
    // can use as a folder and a command are offered.
    if (!tarvox::IsSafeSeriesName(name) || !IsSupportedTarvoxSeries(name, aiSupported)) continue;
    const std::string lower = core::ToLower(name);
    // The first spelling wins and sets the ID and the order: "R90x", "r90X" yields one option,
    // "R90x".
    if (!seen.insert(lower).second) continue;
    TarvoxSeriesOption o;
    o.ID = name;
    o.Name = name;
    o.Installed = installed.count(lower) > 0;
    // Holds for each option made here, since unsupported names were skipped above.
    o.AIEnabled = true;
    o.Message = o.Installed ? "已安装" : "首次创建工程时下载";
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<ChipOption> ChipOptionsWithInstallState() {
  const std::set<std::string> installed = InstalledLowerNames();
  // Works on a copy, as the table is constant and shared with FindChipOption.
  std::vector<ChipOption> out(std::begin(kChipTable), std::end(kChipTable));
  // The lookup uses TarvoxSeries, not Series: VeskM717KA counts as installed when the scan has
  // "m71x".
  for (ChipOption& c : out) c.Installed = installed.count(core::ToLower(c.TarvoxSeries)) > 0;
  return out;
}

// Matches the ID or the name, ignoring case but not spaces. The copy returned carries the table's
// Installed value, which is false whatever the scan finds; ChipOptionsWithInstallState gives the
// real state.
std::optional<ChipOption> FindChipOption(std::string_view text) {
  for (const ChipOption& c : kChipTable)
    if (core::EqualFold(c.ID, text) || core::EqualFold(c.Name, text)) return c;
  return std::nullopt;
}

std::vector<DevelopmentEnvironmentOption> DevelopmentEnvironmentOptions() { return {{"vscode_gcc", "VSCode+GCC"}}; }

WizardState WizardStateFromSeriesNames(const std::string& defaultRoot, const std::vector<std::string>& names,
                                       const std::vector<std::string>& aiSupported) {
  WizardState w;
  w.DefaultProjectRoot = defaultRoot;
  w.Series = TarvoxSeriesOptionsFromNames(names, aiSupported);
  // The chips are not filtered by aiSupported, so a chip can be listed while its series is missing
  // from Series.
  w.Chips = ChipOptionsWithInstallState();
  w.DevelopmentEnvironments = DevelopmentEnvironmentOptions();
  return w;
}

void to_json(nlohmann::ordered_json& j, const TarvoxSeriesOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID},           {"name", o.Name},           {"core", o.Core},
                             {"installed", o.Installed}, {"aiEnabled", o.AIEnabled}, {"message", o.Message}};
}

void to_json(nlohmann::ordered_json& j, const ChipOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID}, {"name", o.Name}, {"series", o.Series}, {"tarvoxSeries", o.TarvoxSeries},
                             {"core", o.Core}};
  // The key is left out for a chip without a board, so a reader must allow for its absence. Adding
  // "installed" afterwards keeps it last, as ordered_json preserves insertion order.
  if (!o.Board.empty()) j["board"] = o.Board;
  j["installed"] = o.Installed;
}

void to_json(nlohmann::ordered_json& j, const DevelopmentEnvironmentOption& o) {
  j = nlohmann::ordered_json{{"id", o.ID}, {"name", o.Name}};
}

void to_json(nlohmann::ordered_json& j, const WizardState& w) {
  j = nlohmann::ordered_json::object();
  j["defaultProjectRoot"] = w.DefaultProjectRoot;
  // The vectors are converted element by element through the to_json overloads above; an empty one
  // becomes [].
  j["series"] = w.Series;
  j["chips"] = w.Chips;
  j["developmentEnvironments"] = w.DevelopmentEnvironments;
}

}  // namespace projects
