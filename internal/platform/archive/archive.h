// Extracting a downloaded zip file into a folder without letting any entry land outside it, and
// looking inside one (its entry names, one entry's bytes), on disk or in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ownedtree {
class Folder;  // internal/platform/ownedtree (this header stays free of the system's headers)
}

namespace archive {

/// The path an entry of the given name extracts to below `destination` (an absolute folder): the
/// two joined, separators normalised, "." and ".." resolved. Refused with "zip contains invalid
/// path: <name>" when that leads outside the destination, when the name holds a ":" (a drive
/// prefix such as "C:/x", or a stream name) or a control character (NUL included), or when an
/// element of it is a device name (winpath::IsDeviceName) or ends in "." or a blank.
core::Result<std::string> EntryTarget(std::string_view destination, std::string_view name);

/// Extracts every entry of the zip file below `destination` (created when missing), in the order
/// of the archive's directory: UnzipInto the destination, opened as a tree of its own (a
/// destination that is itself a link is refused).
core::Status Unzip(const std::string& zipPath, const std::string& destination);
/// As Unzip; the end of the context stops the extraction between two reads with its error.
core::Status Unzip(const core::Ctx& ctx, const std::string& zipPath, const std::string& destination);

/// Told of each entry, by its place in the archive's directory (from 0), just before it is
/// extracted.
using EntryHook = std::function<void(size_t index)>;
/// Extracts every entry of the zip file into the held folder `destination`, in the order of the
/// archive's directory, through held folders only: each folder an entry needs is made from its
/// held parent (or opened, when it is there) and held until the extraction ends, and each file is
/// created new in its held folder and written through its own handle, just after that folder was
/// found still where its path leads. Whatever a name on the way leads to meanwhile, nothing is
/// written outside the folders the extraction holds. A file already at an entry's name (a second
/// entry of that name) is replaced whole (also a read-only one); a link at an entry's name, or on
/// its way, stops the extraction, and nothing is written through it. An entry that EntryTarget
/// refuses stops the extraction with its error. An entry without write permission becomes a
/// read-only file, and each file's CRC-32 and size are checked. The end of the context stops the
/// extraction between two reads. The first error ends the extraction; what was extracted before
/// it stays.
core::Status UnzipInto(const core::Ctx& ctx, const std::string& zipPath, const ownedtree::Folder& destination,
                       const EntryHook& beforeEntry = {});

/// The names of the zip file's entries as stored, in the order of the archive's directory.
core::Result<std::vector<std::string>> EntryNames(const std::string& zipPath);

/// One entry of the archive's directory: its name as stored, and whether it is a folder, decided
/// as the extraction and ReadEntry decide it (a final "/" or the folder attribute of the system
/// that made the archive).
struct EntryInfo {
  std::string name;
  bool isDir = false;
};
/// The entries in the order of the archive's directory.
core::Result<std::vector<EntryInfo>> ListEntries(const std::string& zipPath);

/// Matches (Error::Is) the error of ReadEntry for an entry above its limit.
const core::Error& ErrEntryTooLarge();
/// The bytes of the file entry stored under exactly this name (its CRC-32 checked); nothing when
/// there is none. An entry whose recorded size is above `limit` bytes is ErrEntryTooLarge; no more
/// than `limit` bytes are read whatever the header says.
core::Result<std::optional<std::string>> ReadEntry(const std::string& zipPath, const std::string& name,
                                                   uint64_t limit = 16u << 20);
/// ReadEntry of an archive held in memory.
core::Result<std::optional<std::string>> ReadEntryFromBytes(std::string_view zipBytes, const std::string& name,
                                                            uint64_t limit = 16u << 20);
/// ListEntries of an archive held in memory.
core::Result<std::vector<EntryInfo>> ListEntriesFromBytes(std::string_view zipBytes);

}  // namespace archive
