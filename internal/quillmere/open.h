// Handing a project folder to VS Code or the Explorer, and the environment a started VS Code gets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/process/process.h"

namespace quillmere {

/// Sets NAME=value in the entries: the first entry whose name (the part before its first "=")
/// equals the trimmed name ignoring case is replaced in place; else the entry is appended.
std::vector<std::string> upsertProcessEnv(std::vector<std::string> entries, std::string_view name,
                                          std::string_view value);
/// An empty map leaves the child with this process's environment; otherwise the child gets this
/// process's whole environment with every entry of the map (blank names skipped) set in it.
void applyProcessEnvironment(process::Command* cmd, const std::map<std::string, std::string>& env);

/// The command that opens VS Code. Code.exe (any program that is not a script) is started itself
/// with its own window, so a folder named "R&D" or "x%PATH%" reaches it as one argument untouched;
/// the code.cmd fallback runs hidden through the command shell with its arguments quoted for it,
/// and an argument the shell would still expand is refused when the line is built.
process::Command vscodeProjectCommand(const std::string& executable, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env);
/// Starts that command and returns at once; the child is not waited for.
core::Status launchVSCodeProject(const std::string& executable, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env);

/// A text list the way the log writes it: ["a" "b\\c"].
std::string QuoteList(const std::vector<std::string>& list);

}  // namespace quillmere
