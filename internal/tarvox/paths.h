// Where the chip configuration tool's series are installed.
#pragma once

#include <string>

namespace tarvox {

/// <LOCALAPPDATA>\Quillmere\Tarvox; APPDATA and then the system temporary folder stand in for an
/// empty LOCALAPPDATA. Computed afresh, creates nothing.
std::string InstallRoot();

}  // namespace tarvox
