/*
 * Turns the launcher, series and progress records into JSON objects, with keys kept in the order
 * they are assigned. Each overload first replaces its target with a fresh object, so no earlier
 * content survives. The launcher overload reaches the series one through push_back on each catalog
 * entry.
 */
#include "internal/tarvox/state.h"

namespace tarvox {

void to_json(nlohmann::ordered_json& j, const SeriesInfo& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.name;
  j["latestVersion"] = s.latestVersion;
  j["installedVersion"] = s.installedVersion;
  j["installed"] = s.installed;
  j["needsUpdate"] = s.needsUpdate;
  j["aiEnabled"] = s.aiEnabled;
  if (!s.installPath.empty()) j["installPath"] = s.installPath;
  if (!s.exePath.empty()) j["exePath"] = s.exePath;
}

void to_json(nlohmann::ordered_json& j, const LauncherState& s) {
  j = nlohmann::ordered_json::object();
  j["installRoot"] = s.installRoot;
  // A catalog that is present but empty becomes [], which a reader can tell from the null of a
  // failed listing.
  if (s.catalog) {
    j["catalog"] = nlohmann::ordered_json::array();
    for (const auto& e : *s.catalog) j["catalog"].push_back(e);
  } else {
    j["catalog"] = nullptr;
  }
  if (!s.error.empty()) j["error"] = s.error;
}

void to_json(nlohmann::ordered_json& j, const ProgressState& p) {
  j = nlohmann::ordered_json::object();
  j["running"] = p.running;
  if (!p.series.empty()) j["series"] = p.series;
  if (!p.stage.empty()) j["stage"] = p.stage;
  if (!p.currentFile.empty()) j["currentFile"] = p.currentFile;
  if (!p.message.empty()) j["message"] = p.message;
  j["progressPct"] = p.progressPct;
  // Tested against zero rather than for being positive, so a totalBytes of -1 is still written.
  if (p.downloadedBytes != 0) j["downloadedBytes"] = p.downloadedBytes;
  if (p.totalBytes != 0) j["totalBytes"] = p.totalBytes;
  if (p.speedBytesPerSecond != 0) j["speedBytesPerSecond"] = p.speedBytesPerSecond;
  if (!p.error.empty()) j["error"] = p.error;
}

}  // namespace tarvox
