// What is installed on the machine outside the job's own bookkeeping: folders named in the PATH
// values, the J-Link and VS Code installations, the native tools of a toolchain folder, the
// agent extensions and the Codex API configuration. Nothing here fails: what cannot be read counts
// as not found.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"

namespace devenv {

/// Runs the system's reg.exe hidden with the arguments and gives its standard output (an error
/// when it cannot start or exits with a code other than 0).
using RegQueryRunner = std::function<core::Result<std::string>(const std::vector<std::string>& args)>;
core::Result<std::string> RunRegQuery(const std::vector<std::string>& args);

/// Keeps the order; entries compare trimmed and lower-cased; empty keys dropped; the first of each
/// key stays as written.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);
/// One PATH value: split at ";", each piece trimmed of blanks and then of double quotes, empty
/// pieces dropped, $NAME and ${NAME} replaced from the process environment (%NAME% stays), then
/// uniqueStrings.
std::vector<std::string> splitPathValue(std::string_view value);
/// A PATH value as stored, for writing back: split at the ";" outside double quotes (a quote that
/// no later quote closes ends at the next ";"), each piece trimmed of blanks, empty pieces and
/// later duplicates (compared without their quotes, in any letter case) dropped; no variable
/// reference is replaced and a quoted entry keeps its quotes. The entries joined with ";" split
/// into the same entries again.
std::vector<std::string> splitStoredPathValue(std::string_view value);
/// The folders of the process PATH, then the user's and the machine's stored PATH values.
std::vector<std::string> ConfiguredPathEntries();
/// The same from the three values given: each split, then the joined list made unique.
std::vector<std::string> configuredPathEntriesFrom(std::string_view processPath, std::string_view userPath,
                                                   std::string_view machinePath);
/// The first configured PATH folder holding a file of exactly that name; "" when none does.
std::string FindToolInConfiguredPath(std::string_view name);

/// The install folder of the first installed-program entry (searched with `reg query /f /d` in
/// the four Uninstall roots) whose `valueName` value names an existing path; "".
std::string findInstalledAppPath(std::string_view text, std::string_view valueName, const RegQueryRunner& run);
/// The value `valueName` of the registry key as a folder: quotes trimmed, for "DisplayIcon" the
/// ",0" cut and the folder of the file taken, trailing separators trimmed; "".
std::string registryPathValue(std::string_view key, std::string_view valueName, const RegQueryRunner& run);
/// The key lines ("HKEY_...") of `reg query /s` output.
std::vector<std::string> regQueryKeys(std::string_view output);
/// The value texts of the lines of `reg query /v` output that name `valueName` (case ignored), in
/// order, each as it stands after the type column (a path may hold two blanks in a row).
std::vector<std::string> regQueryValues(std::string_view output, std::string_view valueName);

/// The J-Link folder: the first of seven candidates (the installed-program entry's location and
/// icon, JLink.exe or JLink on the configured PATH, the two Program Files folders, the toolchain's
/// own SEGGER\J-Link) that is a folder holding JLink.exe or JLinkDevices.xml; "".
std::string FindJLinkInstallRoot(std::string_view toolchainDir, const RegQueryRunner& run = RunRegQuery);

/// The four places of Code.exe: the user and machine install folders and <base>\Microsoft VS Code.
std::vector<std::string> VSCodeCandidates(std::string_view base);
/// The VS Code folder: the installed-program entry, then `code` on the PATH (the folder above
/// bin), then the first candidate that exists; "".
std::string FindVSCodeInstallPath(std::string_view localAppData, std::string_view userHome);

/// What the setup run finds before it decides which steps to skip. Each "" when not found.
struct NativeEnv {
  std::string GCC, Make, OpenOCD;  // the executables, only inside the install folder
  std::string JLink;               // J-Link folder
  std::string VSCode;              // VS Code folder
};
NativeEnv DetectNativeEnv(std::string_view installDir, std::string_view localAppData, std::string_view userHome);

struct InstallStatus {
  bool Installed = false;
  std::string Path;
  std::string Message;
};
struct AgentStatus {
  InstallStatus ClaudeCode;
  InstallStatus Codex;
};
struct EnvironmentStatus {
  InstallStatus VSCode;
  AgentStatus Agents;
  InstallStatus ToolsDir;
};
/// VS Code, the agent extensions in <home>\.vscode\extensions, and the chip tool executable.
EnvironmentStatus DetectEnvironment(std::string_view home, std::string_view toolchainDir, std::string_view chipToolPath);

/// Where the Codex API base address is configured: (variable name, value) or (file path, file
/// text); ("", "") when nowhere. The value may hold keys: it is never logged or shown.
std::pair<std::string, std::string> FindCodexAPIConfig(std::string_view home, std::string_view appData);

}  // namespace devenv
