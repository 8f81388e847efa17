// Deleting a project folder from the project list: only a listed project with a readable manifest,
// never a folder that holds the user's or the program's own folders, and never while another
// program holds it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"
#include "internal/projects/list.h"

namespace projects {

/// A time as nanoseconds since 1970 in base 36, lower case: the name part of the probe.
std::string strconvFormatUnixNano(core::Clock::time_point t);

/// Renames the folder to <folder>.quillmere-delete-probe-<time> and back, which fails while any
/// program has a file or the folder itself open. When the way back fails, the error names the
/// probe name the folder now has.
core::Status ProbeDirectoryDeleteAccess(std::string_view folder, core::Clock::time_point now);

struct DeleteInputs {
  LoadInputs List;  // the merged list the project must be in, reloaded and written after
  /// Folders a deletion must neither be nor contain besides the list's own (install root, home,
  /// working folder, scan roots): the local and roaming application data folders.
  std::vector<std::string> ProtectedFolders;
  std::function<void(std::string_view line)> Log;
  std::function<core::Clock::time_point()> Now;
  /// Removes the folder with everything in it; ownedtree::RemoveAll when empty (a seam for tests).
  std::function<core::Status(std::string_view path)> RemoveAll;
};

/// The empty text on success, else a message for the user. Takes no lock of its own beyond the
/// list's.
std::string DeleteProject(const DeleteInputs& in, std::string_view path);

/// The folders that a project folder must neither be nor contain, since the files a project gets
/// there would be the user's or the program's own: the home folder, the install root and the scan
/// roots of the list's inputs (the executable's among them), then `more`.
std::vector<std::string> GuardedFolders(const LoadInputs& li, const std::vector<std::string>& more);

/// The first of `guarded` that the folder is or contains, compared as the system resolves both
/// sides and as written: a short 8.3 name, another letter case, a ".." or a link on the way are all
/// other spellings of one folder. "" when none; blank and relative entries of `guarded` are
/// skipped. A relative folder is taken against the working folder.
std::string GuardedFolderHeldBy(std::string_view folder, const std::vector<std::string>& guarded);

}  // namespace projects
