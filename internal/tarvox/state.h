// The chip tool page's records: the launcher state with its series, and the install progress.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvox {

/// One series as the page lists it.
struct SeriesInfo {
  std::string name;
  int64_t latestVersion = 0;     // compact version of the newest published version; 0 when unknown
  int64_t installedVersion = 0;  // compact version of the installed Drom.exe; 0 when absent or unreadable
  bool installed = false;
  bool needsUpdate = false;
  bool aiEnabled = false;
  std::string installPath;  // left out of the JSON when empty
  std::string exePath;      // left out of the JSON when empty
};

struct LauncherState {
  std::string installRoot;
  /// Nothing (JSON null) when the operation failed before any listing.
  std::optional<std::vector<SeriesInfo>> catalog;
  std::string error;  // left out of the JSON when empty
};

/// The install progress the page polls. Keys other than running and progressPct are left out of
/// the JSON when zero or empty.
struct ProgressState {
  bool running = false;
  std::string series;
  std::string stage;
  std::string currentFile;
  std::string message;
  int progressPct = 0;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;  // -1 while the server announced no length
  int64_t speedBytesPerSecond = 0;
  std::string error;
};

/// A mutex together with the progress record it guards.
struct ProgressStateMutex {
  std::mutex mu;
  ProgressState state;
  void lock() { mu.lock(); }
  bool try_lock() { return mu.try_lock(); }
  void unlock() { mu.unlock(); }
};

void to_json(nlohmann::ordered_json& j, const SeriesInfo& s);
void to_json(nlohmann::ordered_json& j, const LauncherState& s);
void to_json(nlohmann::ordered_json& j, const ProgressState& p);

}  // namespace tarvox
