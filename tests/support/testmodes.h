// Command-line modes that test programs answer before running tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testmodes {

/// Runs the mode named by the arguments and returns its exit code; nothing when none matches.
std::optional<int> Dispatch(const std::vector<std::string>& args);

}  // namespace testmodes
