// Whole-file reads and writes. A write goes to a temporary file in the target's folder and is then
// moved over the target in one step, so a failed or interrupted write never leaves a torn file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace core {

/// The whole file as bytes. A missing file gives an error for which IsNotFound holds.
Result<std::string> ReadFile(std::string_view path);

/// Replaces `path` with `bytes`: writes and flushes a temporary file beside it, then moves it over
/// the target. The temporary file is removed when anything fails.
Status WriteFileAtomic(std::string_view path, std::string_view bytes);

/// Creates the folder and every missing ancestor. An existing folder is success.
Status MakeDirs(std::string_view path);

/// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;  // a reparse point (symbolic link, junction): never to be walked into
};
/// The folder's entries without "." and "..", sorted by name (byte order, as a lexical walk goes).
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

/// Removes a file or a folder with everything in it. Read-only files are removed too. A link or
/// junction inside the tree is removed itself, never followed, so nothing outside the folder is
/// touched. A path that does not exist is success.
Status RemoveAll(std::string_view path);

/// Moves a file or folder to a new name on the same volume; an existing file at the target is
/// replaced, an existing folder is an error.
Status Rename(std::string_view from, std::string_view to);

}  // namespace core
