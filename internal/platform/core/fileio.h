// Whole-file reads and writes, folder creation, and the tree operations (copy, move) of the
// program; a recursive removal is ownedtree's, which works by handle. A write goes to a temporary
// file in the target's folder and is then moved over the target in one step, so a failed or
// interrupted write never leaves a torn file.
//
// Every path reaches the system through FilePathW, so paths longer than 260 characters work on
// Windows as well (a toolchain unpacked below the install root easily gets that long).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace core {

/// The UTF-16 path for a Win32 file function: absolute paths in their "\\?\" form
/// (winpath::ExtendedLength), others as they are. Every file-system call of ours takes its path
/// through this.
std::wstring FilePathW(std::string_view path);

/// The whole file as bytes. A missing file gives an error for which IsNotFound holds.
Result<std::string> ReadFile(std::string_view path);
/// The whole of an open file (opened for reading), read through its handle from its start;
/// `shown` names it in errors.
Result<std::string> ReadOpenFile(void* file, std::string_view shown);

/// Replaces `path` with `bytes`: writes and flushes a temporary file beside it, then moves it over
/// the target (a target another process holds open is tried again for about 0.3 s). The temporary
/// file is removed when anything fails. A `path` that is itself a link is followed: the file it
/// leads to is replaced, beside itself, and the link stays; a link to a file that does not exist is
/// refused with an error naming it. A file in a linked folder is replaced under the path as given.
Status WriteFileAtomic(std::string_view path, std::string_view bytes);
/// As WriteFileAtomic, through the temporary file the caller names (in the target's folder, so
/// the final move stays on one volume; for a link, that name in the folder of the file it leads to).
Status WriteFileVia(std::string_view path, std::string_view bytes, std::string_view tempPath);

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

/// What one path is, seen as itself (a link is not followed).
struct FileInfo {
  bool isDir = false;
  bool isLink = false;     // a reparse point (symbolic link, junction)
  bool isRegular = false;  // a plain file: no folder, link or device
  int64_t modTime = 0;     // last write time in 100-nanosecond units since 1601 UTC
  int64_t size = 0;        // bytes of a file
};
/// The path's kind and modification time. A missing path gives an error for which IsNotFound
/// holds.
Result<FileInfo> Stat(std::string_view path);

/// The path of an open file or folder as the system resolves it (links followed), without the
/// "\\?\" prefix; "" when the file system cannot say.
std::string FinalPathOfHandle(void* handle);

/// Moves a file or folder to a new name in one step (on the same volume); an existing file at the
/// new name is replaced, an existing folder is not.
Status Rename(std::string_view from, std::string_view to);

/// Moves a file or folder to a new name in one step (on the same volume), only while nothing has
/// that name: a file or folder that is there, or that appears there meanwhile, is never replaced.
Status RenameNoReplace(std::string_view from, std::string_view to);

/// Moves an open file to `to` through its own handle (opened with DELETE access), replacing a file
/// there, while the handle stays open: the name is never free for another process to take between
/// a close and a rename, and what moves is the file that handle wrote and checked, whatever name
/// it had meanwhile. `from` only names the file in the error.
Status RenameOpenFile(void* file, std::string_view from, std::string_view to);

/// Creates a new folder in `dir` named `prefix` followed by a random decimal number, trying
/// another number while the name is taken, and returns its path. `dir` must exist.
Result<std::string> MakeTempDir(std::string_view dir, std::string_view prefix);

/// Copies the bytes of one file into `to`, which is created or truncated (the source's attributes
/// are not copied, so a copy of a read-only file is writable).
Status CopyFileContents(std::string_view from, std::string_view to);

enum class CopyExisting { Overwrite, Skip };

/// Copies the folder tree `from` into `to` (created with its ancestors when missing), walking it in
/// lexical order with each folder made before what it holds. A file that exists at the target is
/// replaced, or with CopyExisting::Skip left as it is. Each file is written under a temporary name
/// and moved into place whole, so a failed or interrupted copy leaves no short file under its
/// name. Links (symbolic links, junctions) in the source are neither followed nor copied, and a
/// source `from` that is itself a link fails the copy before anything is written; a folder link
/// at the target, `to` itself included, is never copied through: the copy fails there. The first
/// failure ends the copy; what was copied stays.
Status CopyDir(std::string_view from, std::string_view to, CopyExisting existing = CopyExisting::Overwrite);

}  // namespace core
