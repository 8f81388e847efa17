// Versions of the chip tool: the compact integer form in which the update server publishes them,
// the version of an installed series, and the scan of what is installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/tarvox/state.h"

namespace tarvox {

/// The numeric parts of a dotted version written one after the other: 1.2.3.4 is 1234, v2.0.10 is
/// 2010. One leading "v", then one leading "V", is dropped; the parts are separated by ",", "-",
/// ".", "_" and blanks. Note that the form does not keep the parts apart (1.0.1.0 is 1010, below
/// 1.0.0.10 at 10010); the server publishes and compares in it, so it is kept as it is.
core::Result<int64_t> CompactVersionInt(std::string_view text);

/// Whether an installed series is to be updated: a version is published and the installed one is
/// unknown (0) or older.
bool NeedsUpdate(int64_t installedVersion, int64_t latestVersion);

struct InstalledVersion {
  int64_t compact = 0;
  std::string text;
};
/// The ProductVersion of the series' Drom.exe and its compact form. A read error comes without a
/// text; a conversion error carries the text as the payload (InstalledVersion).
core::Result<InstalledVersion> InstalledExecutableVersion(std::string_view series);
/// The trimmed version text, or "" on any error.
std::string InstalledExecutableVersionText(std::string_view series);
/// The version text of the first series of the local scan that yields one, else "".
std::string FirstInstalledExecutableVersionText();

/// The local scan: every folder of the install root (in name order) that holds Drom.exe as a file.
std::vector<SeriesInfo> InstalledSeriesFallback();

}  // namespace tarvox
