// A small zip writer for the fakes and the tests: packages with stored or raw-deflated entries,
// and entries whose headers lie (CRC, size) for the reader's error paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

constexpr uint16_t kZipMadeByUnix = (3 << 8) | 20;
constexpr uint16_t kZipMadeByDos = (0 << 8) | 20;

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  uint16_t madeBy = kZipMadeByUnix;
  uint32_t externalAttrs = 0100644u << 16;  // a plain file, writable
  std::optional<uint32_t> crc;              // overrides the real CRC-32 (in both headers)
  std::optional<uint32_t> size;             // overrides the uncompressed size (in both headers)
};

/// A plain writable file entry, stored.
ZipEntry ZipFile(std::string name, std::string data);
/// A folder entry; its name should end in "/".
ZipEntry ZipDir(std::string name);

/// The bytes of a zip archive holding the entries in order, names flagged as UTF-8.
std::string BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace fakes
