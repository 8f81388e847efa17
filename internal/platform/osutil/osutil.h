// Free helpers over the file system, the environment and the executable search path. Every error
// folds into the plain result.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace osutil {

/// The trimmed, cleaned USERPROFILE; else the profile folder the system reports; else "".
std::string UserHomeDir();
/// True when the path is non-empty, exists and is not a folder.
bool FileExists(std::string_view path);
/// True when the path exists and is a folder.
bool DirExists(std::string_view path);
/// The nearest existing folder of two candidates, each tried and then walked up in turn; a
/// candidate that is a folder comes back trimmed but not cleaned. "" when neither yields one.
std::string ExistingDirectoryOrParent(std::string_view first, std::string_view second);
/// Whether the name can serve as one folder or file name below a root.
bool SafePathName(std::string_view name);
/// The system's temporary folder (the TMP, TEMP, ... rules of GetTempPathW), cleaned; "" when the
/// system reports none.
std::string TempDir();
/// The current working folder, or ".".
std::string WorkingDirOrDot();
/// Whether the command is found on PATH with one of the PATHEXT extensions. Nothing else is
/// searched: not the program's folder, not the working folder, not the system folders.
bool CommandExists(std::string_view name);
/// The file CommandExists finds: the first PATH folder (in order) holding the name with one of the
/// PATHEXT extensions, or the name itself when it already carries one; "" when none does. A name
/// with a folder part is only tried as it stands.
std::string LookPath(std::string_view name);
/// <system folder>\<name> (System32), so a tool of the system is never taken from the search path
/// or the working folder.
std::string SystemExecutable(std::string_view name);
/// The absolute, cleaned form of a path, as the system resolves it against the working folder.
core::Result<std::string> AbsPath(std::string_view path);
/// The path of an existing file or folder with every link and junction on the way resolved (the
/// name the system finally opens), without the "\\?\" prefix.
core::Result<std::string> FinalPath(std::string_view path);
/// <WINDIR or SystemRoot>\explorer.exe where that file exists, else "explorer.exe".
std::string WindowsExplorerExecutable();

}  // namespace osutil
