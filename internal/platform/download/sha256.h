// SHA-256 computed in-process, with the processor's SHA instructions where it has them: the
// program's one hasher (FileSHA256 reads files through it). The system's provider is as fast on
// Windows, but Wine's is plain C at a fraction of the speed, which made the digest a large part of
// a download's time there. No Windows headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace download {

class sha256Hasher {
 public:
  sha256Hasher();
  void Update(const void* data, size_t n);
  /// The digest as 64 lower-case hexadecimal digits. The hasher is spent afterwards.
  std::string HexDigest();
  /// Whether the processor's SHA instructions are used.
  static bool Accelerated();
  /// Forces the portable rounds (tests compare both).
  void UsePortable() { accelerated_ = false; }

 private:
  void Blocks(const uint8_t* p, size_t blocks);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buf_{};
  size_t bufLen_ = 0;
  uint64_t total_ = 0;
  bool accelerated_;
};

}  // namespace download
