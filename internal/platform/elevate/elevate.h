// Running one program with administrator rights through the shell's "runas" verb.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace elevate {

/// Starts the program elevated and waits for it, checking the context every 200 ms. Success only
/// for exit code 0; any other code fails with "elevated process exited with code N". When the
/// context ends first its error is returned and the program keeps running. A declined prompt
/// fails with the system's ERROR_CANCELLED (1223).
core::Status RunAndWait(const core::Ctx& ctx, const std::string& program, const std::vector<std::string>& args);

/// RunAndWait as a value, so callers can be handed a stand-in for the elevation prompt.
using RunAndWaitFunc =
    std::function<core::Status(const core::Ctx&, const std::string&, const std::vector<std::string>&)>;

/// Each argument quoted by quoteWindowsArg, joined by one blank.
std::string quoteWindowsArgs(const std::vector<std::string>& args);
/// One argument quoted so that the standard Windows command-line parsing gives it back unchanged.
std::string quoteWindowsArg(const std::string& arg);

}  // namespace elevate
