// Where the development environment's toolchain lives.
#pragma once

#include <string>
#include <string_view>

namespace devenv {

/// <localAppData>\Quillmere\Toolchain when the trimmed localAppData is not blank, else
/// <userHome>\Quillmere\Toolchain.
std::string DefaultInstallDir(std::string_view localAppData, std::string_view userHome);

}  // namespace devenv
