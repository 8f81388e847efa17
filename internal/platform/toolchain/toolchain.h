// The embedded toolchain's folders for the user's PATH and the terminal environment. Pure code.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace toolchain {

/// make, Arm GCC binaries, OpenOCD binaries, then the J-Link folder when it is not blank; each
/// folder listed once.
std::vector<std::string> PathEntries(std::string_view toolchainRoot, std::string_view jlinkDir);

/// PATH (the entries joined by ";" and ";${env:PATH}") and the QUILLMERE_ variables.
std::map<std::string, std::string> Environment(std::string_view toolchainRoot, std::string_view jlinkDir);

/// Trimmed entries, blanks dropped, later entries dropped when they name the same folder as an
/// earlier one (cleaned, case ignored). The first trimmed form is kept.
std::vector<std::string> uniquePaths(const std::vector<std::string>& entries);

}  // namespace toolchain
