// Whole-file reads and writes. A write goes to a temporary file in the target's folder and is then
// moved over the target in one step, so a failed or interrupted write never leaves a torn file.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace core {

/// The whole file as bytes. A missing file gives an error for which IsNotFound holds.
Result<std::string> ReadFile(std::string_view path);

/// Replaces `path` with `bytes`: writes and flushes a temporary file beside it, then moves it over
/// the target. The temporary file is removed when anything fails.
Status WriteFileAtomic(std::string_view path, std::string_view bytes);
/// As WriteFileAtomic, through the temporary file the caller names (in the target's folder, so
/// the final move stays on one volume).
Status WriteFileVia(std::string_view path, std::string_view bytes, std::string_view tempPath);

/// Removes the file, or the folder with everything in it. A path that does not exist is success.
/// The walk never descends through a reparse point: a junction or symbolic link inside is removed
/// as a link, and what it points to stays. Read-only files and folders are made writable first.
/// The first error ends the walk.
Status RemoveAll(std::string_view path);

/// Creates the folder and every missing ancestor. An existing folder is success.
Status MakeDirs(std::string_view path);

}  // namespace core
