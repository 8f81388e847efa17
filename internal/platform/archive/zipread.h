// The zip reading that archives on disk and archives held in memory share: the entries of an open
// archive and the bytes of one. Internal to the package. Pure code: no Windows headers.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/archive/archive.h"

namespace archive {

core::Error ZipError(int code);

/// One entry of the archive's directory as the reader sees it.
struct Entry {
  std::string name;  // as stored
  bool isDir = false;
  bool writable = true;
  uint64_t size = 0;
};

/// The entry the archive is at.
core::Result<Entry> CurrentEntry(unzFile z);
/// Every entry, in the order of the archive's directory.
core::Result<std::vector<EntryInfo>> ListOpenEntries(unzFile zip);
/// ReadEntry over an open archive.
core::Result<std::optional<std::string>> ReadOpenEntry(unzFile zip, const std::string& name, uint64_t limit);

}  // namespace archive
