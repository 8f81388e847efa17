/*
 * Converts text between UTF-8 and UTF-16 and checks or repairs UTF-8, keeping no state between
 * calls. DecodeUTF8At alone judges whether bytes are valid: Widen, ValidUTF8, DropInvalidUTF8 and
 * ReplaceInvalidUTF8 step through the text by the length it returns and take 0 as one bad byte.
 * Narrow goes the other way and joins surrogate pairs itself before AppendUTF8 writes the bytes.
 */
#include "internal/platform/core/utf.h"

namespace core {

// The caller must keep `i` below s.size(), since the lead byte is read unchecked. `cp` may hold a
// partial value when 0 is returned. E4 BD A0 gives 4, then 0x13D, then U+4F60 with length 3.
size_t DecodeUTF8At(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The bit patterns alone let through E0 80 80 (0, below min 0x800) and F4 90 80 80 (0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUTF16(std::wstring& out, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<wchar_t>(cp);
  }
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::wstring Widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8At(s, i, cp);
    if (n == 0) {
      // Advancing one byte gives each bad byte its own mark: a cut-off E4 BD becomes two U+FFFD.
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    AppendUTF16(out, cp);
  }
  return out;
}

std::string Narrow(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = static_cast<char16_t>(s[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUTF8(out, cp);
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, i, cp);
    if (n == 0) {
      AppendUTF8(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace core
