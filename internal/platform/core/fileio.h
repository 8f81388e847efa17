// Whole-file reads and writes. A write goes to a temporary file in the target's folder and is then
// moved over the target in one step, so a failed or interrupted write never leaves a torn file.
#pragma once

#include <cstdint>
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
  /// A symbolic link, junction or other reparse point (isDir then tells what kind it stands for).
  bool isReparsePoint = false;
  /// Last write time in 100-nanosecond units since 1601-01-01 UTC.
  uint64_t modified = 0;
};

/// The entries of a folder without "." and "..", in the order the file system gives them. A
/// missing folder gives an error for which IsNotFound holds.
Result<std::vector<DirEntry>> ListDir(std::string_view path);

/// Removes the file or folder with everything inside. The walk never enters a symbolic link or
/// junction (the link itself is removed, never what it points at) and clears read-only bits on
/// the way. A path that does not exist is success. Stops at the first failure.
Status RemoveAll(std::string_view path);

}  // namespace core
