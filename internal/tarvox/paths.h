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

inline constexpr const char* kExecutableName = "Drom.exe";

/// Whether a series name may name a folder below the install root and be handed to a command as
/// it stands. It must be what Windows keeps as written in every path form: one or more of A-Z,
/// a-z, 0-9, ".", "_" and "-" (so no blank, separator, colon or control character); no "." at
/// its start or end (so neither "." nor "..", no name that a path would lose its trailing dots in,
/// and none of the install's own dot-named work folders); and no device name (CON, PRN, AUX, NUL,
/// COM0-COM9, LPT0-LPT9, in any case) before its first ".". Every place where a series names a
/// folder or a command checks this one rule.
bool IsSafeSeriesName(std::string_view name);

}  // namespace tarvox
