// A child's console output made text (process::DecodeCommandOutput's rules over a code page of
// the target's own, which refuses some characters as a system's code page may). Input: the
// output's bytes. Beside no crash: the text is valid UTF-8; valid UTF-8 comes back as it is;
// otherwise every GB18030 character is what the code page makes of it, a character it refuses is
// one U+FFFD (or, in the supplementary planes, the character their formula names), and every byte
// that starts no character is one U+FFFD, so decoding runs at once loses or merges nothing at
// their edges and no byte outside a refused character changes its meaning; and the work is linear
// in the output: the decoder's steps stay within a fixed number per byte, so a decoder that walks
// the bytes before each character or run again shows on an output of a few hundred bytes.
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/process/process.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The decoder's steps per byte of output at most, and beside them, counting all it runs: the code
// page's calls and the text it builds and converts as well (at most about 170 per byte and 3 500
// for a short output as it is; walking the output before each run again makes over 500 per byte
// on an output of a hundred bytes, and 1 300 on one of three hundred).
constexpr uint64_t kStepsPerByte = 256;
constexpr uint64_t kFixedSteps = 4096;

unsigned B(std::string_view s, size_t k) { return static_cast<unsigned char>(s[k]); }

// GB18030's byte structure: 1, 2 or 4 bytes, 0 where no character starts.
size_t Length(std::string_view s, size_t i) {
  if (B(s, i) < 0x80) return 1;
  if (B(s, i) < 0x81 || B(s, i) > 0xFE || i + 1 >= s.size()) return 0;
  const unsigned t = B(s, i + 1);
  if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) return 2;
  if (t >= 0x30 && t <= 0x39 && i + 3 < s.size() && B(s, i + 2) >= 0x81 && B(s, i + 2) <= 0xFE && B(s, i + 3) >= 0x30 &&
      B(s, i + 3) <= 0x39)
    return 4;
  return 0;
}

// The target's code page: one character of its own for each sequence, some refused.
std::optional<wchar_t> Char(std::string_view seq) {
  if (seq.size() == 1) return static_cast<wchar_t>(B(seq, 0));
  if (seq.size() == 2) {
    if (((B(seq, 0) ^ B(seq, 1)) & 7) == 0) return std::nullopt;
    return static_cast<wchar_t>(0x4E00 + ((B(seq, 0) - 0x81) * 191 + (B(seq, 1) - 0x40)) % 0x5000);
  }
  if (B(seq, 0) >= 0x90 || (B(seq, 3) & 1)) return std::nullopt;  // the planes beyond, and some more
  return static_cast<wchar_t>(0xE000 + (B(seq, 1) * 10 + B(seq, 3)) % 0x1000);
}

bool CodePage(std::string_view bytes, std::wstring& out) {
  std::wstring w;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = Length(bytes, i);
    if (n == 0) return false;
    auto c = Char(bytes.substr(i, n));
    if (!c) return false;
    w += *c;
    i += n;
  }
  out += w;
  return true;
}

// The text by the rules above, character by character.
std::string Expected(std::string_view in) {
  if (core::ValidUTF8(in)) return std::string(in);
  std::string out;
  for (size_t i = 0; i < in.size();) {
    const size_t n = Length(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view seq = in.substr(i, n);
    i += n;
    if (auto c = Char(seq)) {
      out += core::Narrow(std::wstring(1, *c));
      continue;
    }
    if (n == 4 && B(seq, 0) >= 0x90) {
      const uint32_t linear =
          (B(seq, 0) - 0x90) * 12600u + (B(seq, 1) - 0x30) * 1260u + (B(seq, 2) - 0x81) * 10u + (B(seq, 3) - 0x30);
      if (linear <= 0xFFFFF) {
        // U+10000 + linear, as its surrogate pair.
        out += core::Narrow(
            std::wstring{static_cast<wchar_t>(0xD800 + (linear >> 10)), static_cast<wchar_t>(0xDC00 + (linear & 0x3FF))});
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  const uint64_t before = fuzz::Steps();
  const std::string text = process::DecodeCommandOutputWith(in, CodePage);
  const uint64_t steps = fuzz::Steps() - before;
  FUZZ_CHECK(steps <= kStepsPerByte * size + kFixedSteps,
             std::to_string(steps) + " steps for " + std::to_string(size) + " bytes");
  FUZZ_CHECK(core::ValidUTF8(text), core::Quote(text));
  const std::string want = Expected(in);
  FUZZ_CHECK(text == want, core::Quote(text) + " for " + core::Quote(want));
  return 0;
}
