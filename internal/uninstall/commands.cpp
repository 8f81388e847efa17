/*
 * Applies the command and path rules to the real file system by handing the shared By functions a
 * file check or a path cleaner. It also decides which silent switches an uninstaller receives.
 */
#include "internal/uninstall/commands.h"

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/uninstall/items.h"
#include "internal/uninstall/plan_check.h"

namespace uninstall {

std::string cleanPath(std::string_view path) {
  const std::string trimmed = core::TrimSpace(path);
  // Blank input stays empty instead of being resolved to some absolute path.
  if (trimmed.empty()) return "";
  auto abs = osutil::AbsPath(trimmed);
  // If no absolute path can be formed, the trimmed text is cleaned as it stands.
  return winpath::Clean(abs ? *abs : trimmed);
}

bool isWithin(std::string_view path, std::string_view root) { return isWithinBy(path, root, cleanPath); }

bool isStageFolder(std::string_view dir, std::string_view tempDir) { return isStageFolderBy(dir, tempDir, cleanPath); }

ExecutablePrefix findUnquotedExecutablePrefix(std::string_view command) {
  return findUnquotedExecutablePrefixBy(command, uninstallExecutableExists);
}

core::Result<SplitCommand> splitCommand(std::string_view command) {
  return splitCommandBy(command, uninstallExecutableExists);
}

bool uninstallExecutableExists(std::string_view path) {
  const std::string p = core::TrimSpace(path);
  if (p.empty()) return false;
  auto info = core::Stat(p);
  return info && !info->isDir;
}

bool uninstallerCommandAvailable(std::string_view command) {
  // A successful split does not prove that the program exists, since the first token is returned
  // even when no file was found.
  auto split = splitCommand(command);
  return split && uninstallExecutableExists(split->program);
}

// Chooses by file name: unins000.exe gets the three switches, msiexec.exe the two, and others keep
// their arguments unchanged. A command that was already the quiet one gets nothing added.
std::vector<std::string> appendQuietArguments(std::string_view program, std::vector<std::string> args,
                                              bool quietCommandUsed) {
  if (quietCommandUsed) return args;
  const std::string name = core::ToLowerASCII(winpath::Base(program));
  if (core::HasPrefix(name, "unins") && core::HasSuffix(name, ".exe")) {
    args.insert(args.end(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"});
  } else if (name == "msiexec.exe") {
    args.insert(args.end(), {"/qn", "/norestart"});
  }
  return args;
}

}  // namespace uninstall
