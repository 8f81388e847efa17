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

/// Deletes a file (clearing a read-only mark first); a file that is not there counts as deleted.
Status RemoveFile(std::string_view path);

/// Creates the folder and every missing ancestor. An existing folder is success.
Status MakeDirs(std::string_view path);

}  // namespace core
