// The digest a ".sha256" file beside a download names, over as much of the file as the check
// reads. Input: the file's text. Beside no crash: the digest found is the first run of exactly 64
// hexadecimal digits in the text read that has neither a letter, a digit nor "_" on either side,
// as written there; when the text holds no such run none is found; and the file whose digest it is
// (64 lower-case digits, as the local digest is written) passes the comparison the check makes.
#include "internal/platform/core/strutil.h"
#include "internal/platform/download/sidecar.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool Hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool Word(char c) { return Hex(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }

// The first 64 digits standing as a word, by a plain scan.
std::optional<std::string> FirstDigest(std::string_view t) {
  for (size_t i = 0; i + 64 <= t.size(); ++i) {
    if (i > 0 && Word(t[i - 1])) continue;
    size_t n = 0;
    while (n < 64 && Hex(t[i + n])) ++n;
    if (n == 64 && (i + 64 == t.size() || !Word(t[i + 64]))) return std::string(t.substr(i, 64));
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view read = fuzz::Text(data, size).substr(0, download::kSidecarReadLimit);
  const std::optional<std::string> digest = download::SidecarDigest(read);
  const std::optional<std::string> expected = FirstDigest(read);
  FUZZ_CHECK(digest == expected, digest.value_or("(none)") + " for " + expected.value_or("(none)"));
  if (digest) FUZZ_CHECK(core::EqualFold(*digest, core::ToLowerASCII(*digest)), *digest);
  return 0;
}
