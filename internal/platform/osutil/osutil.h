// Free helpers over the file system, the environment and the executable search path. Every error
// folds into the plain result.
#pragma once

#include <string>
#include <string_view>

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
/// The current working folder, or ".".
std::string WorkingDirOrDot();
/// The first file the command names on PATH with one of the PATHEXT extensions (a name that
/// carries one of them is also tried as it is; a name with a folder is looked up there only).
/// Nothing else is searched: not the program's folder, not the working folder, not the system
/// folders. "" when nothing is found.
std::string LookPath(std::string_view name);
/// Whether LookPath finds the command.
bool CommandExists(std::string_view name);
/// <WINDIR or SystemRoot>\explorer.exe where that file exists, else "explorer.exe".
std::string WindowsExplorerExecutable();

}  // namespace osutil
