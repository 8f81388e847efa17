// Version texts of the application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

/// Trimmed; empty becomes "v0.0.0.0"; a leading "v" or "V" becomes "v" followed by the rest,
/// trimmed again; any other text gets "v" in front. Case and separators stay as they are.
std::string NormalizeVersion(std::string_view version);

/// The numbers of a version text: its maximal runs of ASCII digits, in order, each read as a
/// decimal number; a run too large for a signed 64-bit integer counts as 0, and a text without
/// digits has the single number 0. "v1.2-beta3" gives 1, 2, 3.
std::vector<int64_t> VersionNumbers(std::string_view version);

/// 1 when a is the newer version, -1 when b is, 0 when they are equal: the numbers are compared
/// in order, the shorter list padded with zeros ("1.10" > "1.9", "1.2" == "1.2.0").
int CompareVersions(std::string_view a, std::string_view b);

/// Whether two texts name exactly the same version, as the update reminder needs it: both are
/// non-blank, they compare equal, and their normalised texts are identical ("1.2" and "v1.2" are
/// the same version, "1.2" and "1.2.0" are not).
bool SameVersion(std::string_view a, std::string_view b);

}  // namespace settings
