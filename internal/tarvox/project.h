// The chip tool's .drom project file: the MCU model and code-generation IDE it records, the series
// that the model belongs to, the check of a path given for one, and starting the chip tool on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/error.h"

namespace tarvox {

inline constexpr const char* kLastLoadProjectEntry = "LastLoadProject.dat";
inline constexpr uint64_t kLastLoadProjectLimit = 1048576;

struct LastLoadProject {
  std::string mcuModel;  // mcuName_packg, trimmed
  int64_t projectIDE = 0;
};

/// Reads LastLoadProject.dat (the first file entry of that base name in any folder, any letter
/// case; at most 1 MiB) and the first JSON value in it.
core::Result<LastLoadProject> ReadLastLoadProject(const std::string& path);

/// The two reads of a zip archive ReadLastLoadProject needs: its entries, and one entry's bytes
/// up to a limit (nothing when there is no such file entry), as archive::ListEntries and
/// archive::ReadEntry give them.
struct DromArchive {
  std::function<core::Result<std::vector<archive::EntryInfo>>()> list;
  std::function<core::Result<std::optional<std::string>>(const std::string& name, uint64_t limit)> read;
};
/// ReadLastLoadProject over an archive given by its reads (on disk or in memory).
core::Result<LastLoadProject> ReadLastLoadProjectFrom(const DromArchive& zip);

/// The three characters after the family prefix ("M71" for VeskM717KA), or "".
std::string MCUFamily(std::string_view model);
/// The family followed by "x" ("M71x").
core::Result<std::string> SeriesForMCU(std::string_view model);

std::string ProjectIDELabel(int64_t value);
/// True for the two VS Code types (3 and 4).
bool ProjectUsesVSCode(int64_t value);

/// The absolute path of an existing .drom file (extension in any letter case).
core::Result<std::string> ValidateProjectPath(std::string_view path);

/// Starts the chip tool on the project, in the project's folder, without waiting.
core::Status LaunchProject(const std::string& executable, const std::string& projectFile, const std::string& series);

}  // namespace tarvox
