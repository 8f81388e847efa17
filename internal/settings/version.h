// Version texts of the application.
#pragma once

#include <string>
#include <string_view>

namespace settings {

/// Trimmed; empty becomes "v0.0.0.0"; a leading "v" or "V" becomes "v" followed by the rest,
/// trimmed again; any other text gets "v" in front. Case and separators stay as they are.
std::string NormalizeVersion(std::string_view version);

}  // namespace settings
