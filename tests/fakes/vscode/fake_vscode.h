// Lays down the fake VS Code (tests/programs/fake_vscode.cpp) as a VS Code install folder:
//   <install>\Code.exe                 logs its calls (and can stay running)
//   <install>\bin\code.cmd             calls bin\fake-code-cli.exe with its arguments, as VS Code's
//                                      own script does, so calls go through cmd.exe
//   <install>\bin\fake-code-cli.exe    the scripted command line
// The scenario file and the call log live in the install folder (see fake_vscode.cpp).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace fakes {

struct FakeVSCode {
  std::string installDir;

  std::string CodeExe() const;
  std::string CodeCmd() const;
  std::string CLIExe() const;
  std::string ScenarioPath() const;
  std::string LogPath() const;

  /// Replaces the scenario (see fake_vscode.cpp for its keys).
  core::Status SetScenario(const nlohmann::json& scenario) const;
  /// Every call logged so far, oldest first.
  std::vector<nlohmann::json> Calls() const;
  /// The argument lists of the command-line calls (Code.exe's own calls left out).
  std::vector<std::vector<std::string>> CLICalls() const;
};

/// Copies fake_vscode.exe from `programsDir` (where the test programs are built) into
/// `installDir` and writes code.cmd. An existing install is replaced.
core::Result<FakeVSCode> InstallFakeVSCode(const std::string& installDir, const std::string& programsDir);

/// <LOCALAPPDATA>\Programs\Microsoft VS Code, where VS Code's user installer puts it.
std::string DefaultVSCodeInstallDir();

}  // namespace fakes
