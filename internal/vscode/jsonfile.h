// Reading and writing VS Code's own JSON files: strict JSON in, the whole value out through the
// whole-file writer. Internal to the vscode package.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace vscode::jsonfile {

/// The parsed file; nothing when it is missing or blank after trimming. Text that is not strict
/// JSON (comments, trailing commas) gives the parser's error; other read errors are returned.
core::Result<std::optional<nlohmann::json>> Read(std::string_view path);

/// Strict JSON text to a value, or the parser's error.
core::Result<nlohmann::json> Parse(std::string_view text);

/// The text of the object's member; "" when the value is no object or the member no text.
std::string Text(const nlohmann::json& object, const char* key);

/// The lock of one file's read-modify-write, held from the read to the write so that two changes
/// made at once (the start-up maintenance beside the environment job) cannot lose one another.
/// Every file has a lock of its own and a change holds only the lock of the file it changes, so
/// no caller ever waits for a lock it holds itself.
std::unique_lock<std::mutex> LockFile(std::string_view path);

/// How many levels of a file are broken into indented lines; a container nested deeper is written
/// on one line. VS Code's own files nest less, so they keep VS Code's layout, while a file nested
/// near the reading limit, which four blanks at every level would make a thousand times its size,
/// keeps close to it: no line starts with more than 32 blanks.
inline constexpr int kIndentedLevels = 8;

/// The text WriteIndented writes: four blanks of indentation for the outer kIndentedLevels levels,
/// deeper containers compact on one line, members sorted by key, one final line feed.
std::string IndentedText(const nlohmann::json& value);

/// Writes IndentedText of the value.
core::Status WriteIndented(std::string_view path, const nlohmann::json& value);
/// No indentation, members sorted by key, no final line feed.
core::Status WriteCompact(std::string_view path, const nlohmann::json& value);

}  // namespace vscode::jsonfile
