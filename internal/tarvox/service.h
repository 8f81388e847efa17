// The chip tool manager's service: the catalog and update indexes on the update server, the
// install of a series with its progress record, and the chip tool page's operations (launcher
// state, delete, launch, open folder). Built once by the application object; the ensure-series
// command builds a short-lived one of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/process/process.h"
#include "internal/tarvox/catalog.h"
#include "internal/tarvox/state.h"

namespace tarvox {

/// The most a small text of the update server (series.json, the index page, an UpdateIndex.txt)
/// may hold; a longer answer is refused as too large instead of being read into memory.
inline constexpr size_t kSmallTextLimit = 4u << 20;

/// The update server's chip tool folder below the build's update server address.
std::string DefaultUpdateBaseURL();

using LogFunc = std::function<void(std::string_view line)>;
using ClockFunc = std::function<core::Clock::time_point()>;
using SeriesListFunc = std::function<std::vector<std::string>()>;
/// Starts a child without waiting (the chip tool, Explorer).
using StartFunc = std::function<core::Status(const process::Command& cmd)>;

struct IndexRead {
  UpdateIndex index;
  std::string source;  // the source that served it
};

struct Service {
  /// Every request of the catalog, the indexes and the digests.
  httpclient::Client http;
  /// The chip tool folder on the update server, never ending in "/".
  std::string updateBaseURL;
  LogFunc log;
  ClockFunc now;
  SeriesListFunc aiSupportedSeries;
  ProgressStateMutex progressMu;
  std::mutex installMu;

  /// Package downloads have no overall limit: a large package on a slow line may take minutes.
  /// They end when no data arrives for this long (on the wait for the answer or on any read).
  std::chrono::milliseconds noProgressTimeout{20'000};
  /// How the chip tool and Explorer are started.
  StartFunc start;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The install (install.cpp).
  core::Status EnsureSeries(std::string_view series);
  LauncherState InstallSeries(std::string_view series);
  ProgressState Progress();

  // The catalog and the update indexes.
  core::Result<Catalog> ReadCatalog();
  /// series.json read afresh: its series and mirror; on any failure (after a log line) neither, so
  /// that files come from the update server itself under the name asked for.
  Catalog ReadSeriesFile();
  core::Result<IndexRead> ReadUpdateIndex(std::string_view series, const std::string& mirror);

  // The page's operations; none of them fails at the bridge.
  LauncherState GetLauncherState();
  /// The launcher state over a catalog already read (a failed read shows the local scan).
  LauncherState LauncherStateFrom(const core::Result<Catalog>& catalog);
  LauncherState DeleteSeries(std::string_view series);
  std::string LaunchSeries(std::string_view series);
  std::string OpenInstallFolder(std::string_view series);

  /// GET of a small text: the whole body of a 2xx answer.
  core::Result<std::string> FetchText(const std::string& url);
  /// Changes the progress record under its lock, then clamps progressPct into 0..100.
  void UpdateProgress(const std::function<void(ProgressState&)>& change);
};

/// Builds the service. The address is trimmed of blanks and of every trailing "/"; empty arguments
/// get defaults: a client with a 60-second limit, DefaultUpdateBaseURL(), a log that discards, the
/// system clock and the one AI-supported series "R90x".
std::unique_ptr<Service> NewService(std::optional<httpclient::Client> client, std::string_view updateBaseURL,
                                    SeriesListFunc aiSupportedSeries, LogFunc log, ClockFunc now);

/// Puts `newFile` in place of `target`, keeping the old target as a backup until the new one is in
/// place and putting it back when the final rename fails.
core::Status ReplaceExecutable(const std::string& newFile, const std::string& target);
/// Removes the backups ".<name>.quillmere-backup-*" earlier swaps left beside `target` because the
/// old executable was still running; one that still runs stays for a later attempt.
void RemoveStaleBackups(const std::string& target);
/// When `target` is missing and backups of it are there (a swap ended between its two renames),
/// renames the newest of them (by the time it was last written; of equal times, the one of the
/// newer version resource, then the later name) back to `target`. True when it put one back.
bool RecoverInterruptedSwap(const std::string& target);

/// The progress span of file i of n: 5 + 75·i/n to 5 + 75·(i+1)/n.
std::pair<int, int> FileSpan(size_t i, size_t n);

}  // namespace tarvox
