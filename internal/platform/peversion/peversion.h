// The product version of an executable, read from its version resource.
#pragma once

#include <string>

#include "internal/platform/core/error.h"

namespace peversion {

/// The "ProductVersion" string of the first translation that has a non-blank one (trimmed);
/// otherwise the fixed product version as "a.b.c.d". Fails with the system's error for a file
/// without a version resource, and with "fixed version info is empty" when the resource lacks its
/// fixed part.
core::Result<std::string> ProductVersion(const std::string& executablePath);

}  // namespace peversion
