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

/// The series names the mode accepts: not empty, only A-Z, a-z, 0-9, ".", "_" and "-".
bool ValidEnsureSeriesName(std::string_view series);

/// Handles exactly ["--ensure-tarvox", series]; anything else is not this mode.
EnsureCommandOutcome HandleEnsureSeriesCommand(const std::vector<std::string>& args,
                                               const EnsureCommandOptions& opts = {});

}  // namespace tarvox
