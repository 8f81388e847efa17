// UTF-8 inside the program, UTF-16 only at Win32 calls. Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
/// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);
/// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);
/// The bytes with every invalid UTF-8 sequence removed.
std::string DropInvalidUTF8(std::string_view s);
/// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
/// Appends the UTF-8 form of one code point.
void AppendUTF8(std::string& out, char32_t cp);
/// Appends the UTF-16 form of one code point (a surrogate pair above the basic plane).
void AppendUTF16(std::wstring& out, char32_t cp);

/// Decodes one code point at `i`; returns its length (0 when the sequence at `i` is invalid).
size_t DecodeUTF8At(std::string_view s, size_t i, char32_t& cp);

}  // namespace core
