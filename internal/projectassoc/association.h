// Opening the project file that the file association hands to the program: a manifest opens its
// folder in VS Code, a chip tool project file goes to the chip tool project opener.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/core/error.h"

namespace projectassoc {

/// Opens a folder in VS Code: "" on success, else the reason of the failure.
using OpenFolderFunc = std::function<std::string(const std::string& folder)>;
/// Opens a chip tool project file.
using OpenDromFunc = std::function<core::Status(const std::string& path)>;
/// Whether a folder may be a project at all: success, else the refusal as it is.
using CheckFolderFunc = std::function<core::Status(const std::string& folder)>;

/// Dispatches on the lower-cased extension of the trimmed path (.drom, .zkproj, .zkproject); the
/// handlers get the path as it was given. A manifest must exist as a file; its folder, as written
/// (not made absolute), is opened once `checkFolder` (when given) accepts it: a manifest lying in
/// the home folder never has the home opened, and its files brought up to date, as a project. Any
/// other extension: "不支持的工程文件类型：<path>".
core::Status Open(const std::string& path, const OpenFolderFunc& openFolder, const OpenDromFunc& openDrom,
                  const CheckFolderFunc& checkFolder = nullptr);

}  // namespace projectassoc
