/*
 * Works on text as UTF-8 bytes, mostly by stepping through it with DecodeUTF8At, which yields a
 * code point and its length, or 0 at a byte that does not decode. Each loop settles for itself
 * what such a byte means: trimming stops there, Fields takes it as part of a word, Quote escapes
 * it. On Windows, full case mapping and folding go through UTF-16 and system calls; elsewhere they
 * cover ASCII only. The number parsers accept a text only when it matches as a whole. Nothing is
 * kept between calls.
 */
#include "internal/platform/core/strutil.h"

#include <charconv>
#include <cmath>

#include "internal/platform/core/utf.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace core {
namespace {

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths; the zero-width space U+200B lies just
      // outside and counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The text without the code points at either end for which `drop` holds; an invalid byte stops.
template <class Pred>
std::string TrimIf(std::string_view s, Pred drop) {
  // `start` and `end` are byte offsets around the part to keep. They move by whole code points
  // only, so the result never begins or ends inside a character that was dropped.
  size_t start = 0, end = s.size();
  while (start < end) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, start, cp);
    if (n == 0 || !drop(cp)) break;
    start += n;
  }
  while (end > start) {
    // UTF-8 cannot be decoded backwards, so this steps over continuation bytes (10xxxxxx) to the
    // byte that may lead the last character, but not past `start`.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    const size_t n = DecodeUTF8At(s, k, cp);
    // The decoded character must reach exactly to `end`. In "a" + blank + byte 0x80 the walk back
    // lands on the blank, whose length 1 stops short of `end`, so the stray byte protects the
    // blank before it.
    if (n == 0 || k + n != end || !drop(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

}  // namespace

std::string TrimSpace(std::string_view s) { return TrimIf(s, IsSpaceRune); }

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string Trim(std::string_view s, std::string_view cutset) {
  std::u32string set;
  for (size_t i = 0; i < cutset.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(cutset, i, cp);
    // An undecodable byte in the cutset is skipped and so matches nothing; TrimIf would stop at
    // such a byte in the text anyway.
    if (n == 0) {
      ++i;
      continue;
    }
    set.push_back(cp);
    i += n;
  }
  return TrimIf(s, [&set](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

// Bytes of multi-byte characters are 0x80 or above and never fall between 'A' and 'Z', so UTF-8
// text stays intact.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII needs no system call and no conversion to UTF-16 and back.
  if (ascii) return ToLowerASCII(s);
#ifdef _WIN32
  std::wstring w = Widen(s);
  if (w.empty()) return "";
  // The first call has no output buffer and only returns the length needed, in UTF-16 units. The
  // source length is given explicitly, so no terminating NUL is counted and `out` holds the text
  // alone.
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr,
                                0, nullptr, nullptr, 0);
  if (n <= 0) return Narrow(w);  // the text as it is rather than nothing
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                  nullptr, 0);
  return Narrow(out);
#else
  return ToLowerASCII(ReplaceInvalidUTF8(s));
#endif
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // `start` is the offset of the current word, or npos between words. For "a", two blanks, "b":
  // 'a' sets it to 0, the first blank emits "a", the second does nothing, and 'b' sets it to 3.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUTF8At(s, i, cp);
    const bool space = n != 0 && IsSpaceRune(cp);
    if (n == 0) n = 1;  // an invalid byte belongs to a word
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end has no white space after it to emit it in the loop.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // The system's own rule for file names, registry names and the like: ordinal, each UTF-16 unit
  // compared through the system's upper-case table.
  const std::wstring wa = Widen(a), wb = Widen(b);
  // Explicit lengths let embedded NULs take part in the comparison. A failed call returns 0, which
  // is not CSTR_EQUAL, so it reads as unequal.
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
#else
  // Native builds of the pure code (fuzzing, benchmarks) fold ASCII only.
  return ToLowerASCII(a) == ToLowerASCII(b);
#endif
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, i, cp);
    if (n == 0) {
      // Only this one byte is escaped, and decoding resumes at the next, so valid characters after
      // it are still recognised.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Controls without a short form are below 0x80 here, so two digits are enough: ESC becomes
        // \x1b.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
          // Invisible characters and line separators would be lost or break the line if copied
          // raw. All of them lie at or below U+FFFF, so four digits suffice, highest first: U+2028
          // is shifted by 12, 8, 4 and 0 to give 2, 0, 2, 8.
          char buf[12];
          static const char* hx = "0123456789abcdef";
          buf[0] = '\\', buf[1] = 'u';
          for (int k = 0; k < 4; ++k) buf[2 + k] = hx[(cp >> (12 - 4 * k)) & 15];
          out.append(buf, 6);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool IsLineControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

std::string SingleLine(std::string_view s) {
  const std::string valid = ReplaceInvalidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(valid, i, cp);  // never 0: the text is valid UTF-8 now
    // Characters are replaced one for one, so a CR LF pair leaves two blanks.
    out.append(IsLineControl(cp) ? std::string_view(" ") : std::string_view(valid).substr(i, n));
    i += n;
  }
  return out;
}

bool HasLineControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8At(s, i, cp);
    if (n != 0 && IsLineControl(cp)) return true;
    // An undecodable byte counts as no control character, but must still be stepped over or the
    // loop would not end.
    i += n == 0 ? 1 : n;
  }
  return false;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at `start` again and again without moving it, so the whole
  // text becomes the single part.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      // The rest after the last separator is added even when empty: "a,,b" gives "a", "", "b",
      // "a," gives "a", "", and an empty text gives one empty part.
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, k - start));
    start = k + sep.size();
  }
}

// Empty parts keep their separators, so this undoes Split with the same `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// substr stops at the end of `s`, so a longer prefix compares unequal rather than failing.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Eighteen nines are still below the int64 limit of about 9.22e18, so the loop needs no overflow
  // check. Leading zeros count towards the 18.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes a minus but no plus, so one plus is removed here; the next test refuses
  // a second sign, as in "++7" or "+-7".
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && s[0] == '+')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // `ec` catches overflow and a text without digits; the `end` test catches leftovers such as the
  // "a" in "12a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || (body[0] == '-' && s[0] == '+')) return std::nullopt;
  double v = 0;
  // from_chars ignores the locale, so the decimal mark is a point everywhere. The general format
  // knows no hexadecimal: "0x10" stops after "0" and fails the test for the end.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  // Out of range: the value rounds to infinity or zero, as a strict reader would report it.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Without a precision, to_chars writes the shortest digits that read back equal. Even the
  // smallest and largest doubles need fewer than 330 characters in fixed form, so the buffer is
  // large enough.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace core
