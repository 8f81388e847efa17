// Opening a chip tool project file (.drom): a VS Code-type project becomes a project of this
// program and opens in VS Code, then the chip tool of its series (installed when missing) starts
// on it; any other project only starts the chip tool.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/core/error.h"

namespace projectassoc {

/// The collaborators of the opening, passed by value.
struct DromService {
  /// Makes the folder of a .drom file a project (folder, file name with extension, MCU model,
  /// series).
  std::function<core::Status(const std::string& folder, const std::string& fileName, const std::string& model,
                             const std::string& series)>
      EnsureProjectFiles;
  /// Opens the folder in VS Code: "" on success, else the reason of the failure.
  std::function<std::string(const std::string& folder)> OpenProjectFolder;
  /// Installs the series' chip tool.
  std::function<core::Status(const std::string& series)> EnsureSeries;
  /// Starts the chip tool on the project (executable, project file, series); tarvox::LaunchProject
  /// when empty.
  std::function<core::Status(const std::string& executable, const std::string& projectFile, const std::string& series)>
      LaunchProject;
  /// Whether the folder may be a project at all (the projects service's CheckProjectFolder): asked
  /// before a missing series is installed for a VS Code-type project, so a .drom saved in the home
  /// folder is refused before anything is downloaded. Not asked when empty.
  std::function<core::Status(const std::string& folder)> CheckProjectFolder;

  /// Opens the project file. A VS Code-type project: its folder is checked, its series is
  /// installed when missing (the project files need its chip tool's instructions), then the
  /// project files are written, VS Code opens the folder and the chip tool starts. Any other type: the series is installed
  /// when missing and the chip tool starts; nothing is written and VS Code is not opened.
  core::Status OpenProjectFile(const std::string& path) const;

  struct Prepared {
    std::string series;
    std::string executable;
  };
  /// The series' Drom.exe, installed first when it is missing.
  core::Result<Prepared> PrepareTarvoxExecutable(const std::string& series, const std::string& projectFile) const;
};

}  // namespace projectassoc
