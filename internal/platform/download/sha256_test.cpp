/*
 * Checks the hasher against fixed digests on both block paths, then against the system's provider
 * on pseudo-random data. The second test also writes each input to a file, so that FileSHA256 and
 * a hasher fed in uneven pieces must both give the provider's digest.
 */
#include "internal/platform/download/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "internal/platform/core/winpath.h"
#include "internal/platform/download/checksum.h"
#include "tests/support/testutil.h"

namespace {

// The system's provider, as an oracle for the program's own hasher.
std::string SystemSHA256(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  unsigned char digest[32] = {};
  EXPECT_EQ(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  // The cast is needed because the call takes a non-const input pointer.
  EXPECT_EQ(::BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                         static_cast<ULONG>(data.size()), digest, sizeof digest),
            0);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, want] : cases) {
    // false leaves the choice to the processor, so on one without SHA instructions both passes run
    // the portable rounds.
    for (bool portable : {false, true}) {
      SCOPED_TRACE(testing::Message() << input.size() << " bytes, portable=" << portable);
      download::sha256Hasher h;
      if (portable) h.UsePortable();
      h.Update(input.data(), input.size());
      EXPECT_EQ(h.HexDigest(), want);
    }
  }
}

TEST(Sha256, FilesMatchTheSystemProviderWhateverTheChunking) {
  // The system's provider is the oracle; lengths around the 64-byte block and its padding edge.
  std::mt19937 rng(7);
  const std::string dir = testutil::MakeTempSubdir("sha");
  // 55 bytes is the longest input whose padding fits in the same block, and 56 the first to need
  // another; 119 and 120 repeat that edge one block later.
  for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1'048'575u, 1'048'577u, 3'000'001u}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (char& ch : data) ch = static_cast<char>(rng());
    const std::string path = winpath::Join(dir, "f" + std::to_string(n));
    testutil::WriteTextFile(path, data);
    const std::string want = SystemSHA256(data);
    EXPECT_EQ(download::FileSHA256(path).value(), want);
    download::sha256Hasher uneven;
    // Pieces of 1, 4, 13, 40, 121 bytes and so on leave the buffer partly filled at varying points
    // and later span many blocks in one call. For n = 0 Update is not called before HexDigest.
    for (size_t i = 0, step = 1; i < n; i += step, step = step * 3 + 1)
      uneven.Update(data.data() + i, std::min(step, n - i));
    EXPECT_EQ(uneven.HexDigest(), want);
  }
  // A file that can't be opened must give an error, not the digest of empty input.
  EXPECT_FALSE(download::FileSHA256(winpath::Join(dir, "missing")).has_value());
}

}  // namespace
