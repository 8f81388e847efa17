// Extracting a downloaded zip file into a folder without letting any entry land outside it.
#pragma once

#include <string>

#include "internal/platform/core/error.h"

namespace archive {

/// Extracts every entry of the zip file below `destination` (created when missing), in the order
/// of the archive's directory. An entry whose path leads outside the destination stops the
/// extraction with "zip contains invalid path: <name>". Existing files are overwritten (also
/// read-only ones), an entry without write permission becomes a read-only file, and each file's
/// CRC-32 and size are checked. The first error ends the extraction; what was extracted before
/// it stays.
core::Status Unzip(const std::string& zipPath, const std::string& destination);

}  // namespace archive
