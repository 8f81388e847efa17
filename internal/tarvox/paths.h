// Where the chip configuration tool's series are installed.
#pragma once

#include <string>
#include <string_view>

namespace tarvox {

/// <LOCALAPPDATA>\Quillmere\Tarvox; APPDATA and then the system temporary folder stand in for an
/// empty LOCALAPPDATA. Computed afresh, creates nothing.
std::string InstallRoot();
/// <install root>\<series>; the name is joined as given.
std::string SeriesDir(std::string_view series);
/// <install root>\<series>\Drom.exe, the one file an install leaves in the series folder.
std::string ExePath(std::string_view series);

/// Whether a series name may name a folder below the install root and stand in a command line: only
/// letters, digits, ".", "_" and "-", and neither "." nor "..". A series from a page, a manifest, the
/// AI configuration or a README is checked with this before it enters a path or a command.
bool SafeSeriesName(std::string_view name);

inline constexpr const char* kExecutableName = "Drom.exe";

}  // namespace tarvox
