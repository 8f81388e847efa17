// How a child's console output becomes UTF-8 text: the GB18030 structure of its bytes, the
// characters of the supplementary planes by their formula, and U+FFFD for what forms no
// character. Pure code: no Windows headers; the code page itself is the caller's.
#include "internal/platform/core/utf.h"
#include "internal/platform/process/process.h"

namespace process {
namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the GB18030 character at i by its byte structure, 0 when the bytes form none.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) < 0x80) return 1;
  if (!InRange(b(i), 0x81, 0xFE) || i + 1 >= s.size()) return 0;
  if (InRange(b(i + 1), 0x40, 0x7E) || InRange(b(i + 1), 0x80, 0xFE)) return 2;
  if (InRange(b(i + 1), 0x30, 0x39) && i + 3 < s.size() && InRange(b(i + 2), 0x81, 0xFE) &&
      InRange(b(i + 3), 0x30, 0x39))
    return 4;
  return 0;
}

// Decodes one character that the code page refused: the supplementary planes by their formula,
// anything else becomes U+FFFD.
void DecodeOne(std::string_view seq, std::wstring& out, const CodePageDecoder& decode) {
  if (seq.size() == 4) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(seq[k]); };
    if (b(0) >= 0x90) {
      const uint32_t linear = (b(0) - 0x90) * 12600u + (b(1) - 0x30) * 1260u + (b(2) - 0x81) * 10u + (b(3) - 0x30);
      if (linear <= 0xFFFFF) {
        core::AppendUTF16(out, 0x10000 + linear);
        return;
      }
    }
  }
  if (!decode(seq, out)) out += L'\uFFFD';
}

}  // namespace

std::string DecodeCommandOutputWith(std::string_view bytes, const CodePageDecoder& decode) {
  if (bytes.empty()) return "";
  if (core::ValidUTF8(bytes)) return std::string(bytes);
  // Decode runs of well-formed characters in one call; a run the code page refuses is decoded
  // character by character so that only the bad ones become U+FFFD.
  std::wstring wide;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size()) {
      const size_t len = SequenceLength(bytes, j);
      if (len == 0) break;
      j += len;
    }
    if (j > i) {
      const std::string_view run = bytes.substr(i, j - i);
      if (!decode(run, wide)) {
        for (size_t k = i; k < j;) {
          const size_t len = SequenceLength(bytes, k);
          DecodeOne(bytes.substr(k, len), wide, decode);
          k += len;
        }
      }
      i = j;
    }
    if (i < bytes.size() && SequenceLength(bytes, i) == 0) {
      wide += L'\uFFFD';
      ++i;
    }
  }
  std::string text = core::Narrow(wide);
  if (!core::ValidUTF8(text)) return core::DropInvalidUTF8(bytes);
  return text;
}

}  // namespace process
