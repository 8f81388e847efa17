// A small zip writer for tests and fakes: stored or raw-deflated entries with chosen attributes,
// and wrong CRC-32 or size values where a test wants a broken archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

inline constexpr uint16_t kMadeByUnix = (3 << 8) | 20;
inline constexpr uint16_t kMadeByDos = (0 << 8) | 20;

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  uint16_t madeBy = kMadeByUnix;
  uint32_t externalAttrs = 0100644u << 16;  // a plain file, writable
  std::optional<uint32_t> crc;              // overrides the real CRC-32 (in both headers)
  std::optional<uint32_t> size;             // overrides the uncompressed size (in both headers)
};

ZipEntry File(std::string name, std::string data);
ZipEntry Dir(std::string name);

/// The bytes of a zip archive holding the entries in order.
std::string BuildZip(const std::vector<ZipEntry>& entries);

}  // namespace fakes
