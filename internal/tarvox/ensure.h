// The command-line mode `--ensure-tarvox <series>`: installs the newest published version of one
// series and prints one JSON line, which the editor extension reads through a pipe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvox {

struct EnsureCommandOutcome {
  bool handled = false;
  int exitCode = 0;
};

struct EnsureCommandOptions {
  /// Where the line goes; empty writes the bytes to the process's standard output handle.
  std::function<void(std::string_view bytes)> writeStdout;
  /// The chip tool folder on the update server; empty takes the service's default.
  std::string updateBaseURL;
};

/// Handles exactly ["--ensure-tarvox", series]; anything else is not this mode. The series must
/// pass IsSafeSeriesName (paths.h).
EnsureCommandOutcome HandleEnsureSeriesCommand(const std::vector<std::string>& args,
                                               const EnsureCommandOptions& opts = {});

}  // namespace tarvox
