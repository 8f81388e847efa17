// Paths and the uninstall commands Windows keeps in its installed-program entries: the path form
// the whole uninstaller compares, and the splitting of a command into program and arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace uninstall {

/// The path trimmed; "" for a blank path; otherwise its absolute form (against the working folder,
/// or the trimmed text when that cannot be formed), cleaned, with backslashes.
std::string cleanPath(std::string_view path);

/// Whether `path` is `root` or lies below it: both cleaned, lower-cased and stripped of trailing
/// separators, then equal, or the path begins with the root and one backslash.
bool isWithin(std::string_view path, std::string_view root);

/// Whether `dir` is a stage folder of ours by place and name: directly in the temporary folder
/// `tempDir` (both cleaned, compared as isWithin compares), named as Start names its stages
/// (IsStageFolderName). Only such a folder is ever removed whole at the end of an uninstall.
bool isStageFolder(std::string_view dir, std::string_view tempDir);

/// The text split at blanks and tabs outside double quotes; quotes switch quoting and are dropped;
/// backslashes mean nothing; empty tokens (an empty pair of quotes included) are dropped.
std::vector<std::string> splitWindowsCommand(std::string_view text);

/// An unquoted program path with blanks in it: the first prefix of the command that ends in ".exe"
/// (any case) and names an existing file, trimmed of blanks and then of quotes, and the rest of the
/// command after it, trimmed.
struct ExecutablePrefix {
  bool found = false;
  std::string program;
  std::string rest;
};
ExecutablePrefix findUnquotedExecutablePrefix(std::string_view command);

struct SplitCommand {
  std::string program;
  std::vector<std::string> args;
};
/// "empty command" for a blank command, "invalid command" when it splits into nothing. When the
/// first token names no existing file, an unquoted program path with blanks is looked for;
/// otherwise the first token is the program and the others its arguments.
core::Result<SplitCommand> splitCommand(std::string_view command);

/// Whether a path names an existing file that is no folder (uninstallExecutableExists).
using FileExistsFn = std::function<bool(std::string_view path)>;
/// findUnquotedExecutablePrefix and splitCommand with the look at the disk given: the rules alone,
/// in command_split.cpp (pure code, no Windows headers).
ExecutablePrefix findUnquotedExecutablePrefixBy(std::string_view command, const FileExistsFn& exists);
core::Result<SplitCommand> splitCommandBy(std::string_view command, const FileExistsFn& exists);

/// The trimmed path exists and is not a folder.
bool uninstallExecutableExists(std::string_view path);
/// The command splits and its program exists.
bool uninstallerCommandAvailable(std::string_view command);

/// The arguments with the switches that keep the program's own uninstaller quiet added (an Inno
/// Setup "unins*.exe": /VERYSILENT /SUPPRESSMSGBOXES /NORESTART; msiexec.exe: /qn /norestart),
/// unless the entry's quiet command was used, which is quiet already.
std::vector<std::string> appendQuietArguments(std::string_view program, std::vector<std::string> args,
                                              bool quietCommandUsed);

}  // namespace uninstall
