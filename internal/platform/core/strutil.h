// Small text helpers whose exact rules the program's messages and files depend on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

/// Removes leading and trailing white space (blank, tab, line breaks, vertical tab, form feed, and
/// the Unicode white space: U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
/// U+205F and U+3000).
std::string TrimSpace(std::string_view s);
bool IsBlank(std::string_view s);
/// Removes from both ends every character (code point) that occurs in `cutset`.
std::string Trim(std::string_view s, std::string_view cutset);
/// ASCII lower and upper case; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
/// Lower case of every letter, not only ASCII (the system's invariant mapping); invalid UTF-8
/// becomes U+FFFD. Native builds of the pure code lower ASCII only.
std::string ToLower(std::string_view s);
/// The words of the text: the pieces between runs of white space (the set TrimSpace removes).
std::vector<std::string> Fields(std::string_view s);
/// Case-insensitive equality as Windows compares file and registry names: ordinal, ignoring case
/// (CompareStringOrdinal). Invalid UTF-8 compares as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
/// The text in double quotes, with backslashes, double quotes and control characters
/// escaped; invalid UTF-8 bytes written as \xNN.
std::string Quote(std::string_view s);
/// Whether the code point controls or breaks a line: the C0 controls (tab, CR and LF among them),
/// DEL, the C1 controls (NEL among them) and the Unicode line and paragraph separators.
bool IsLineControl(char32_t cp);
/// Outside text made fit for one line of a document or log: every IsLineControl character becomes
/// a blank and invalid UTF-8 becomes U+FFFD, so the text can never start a line of its own.
std::string SingleLine(std::string_view s);
/// Whether the text holds an IsLineControl character.
bool HasLineControl(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
/// A non-negative decimal integer of digits only (at most 18); nothing for a sign, a blank or
/// anything else.
std::optional<int64_t> ParseDecimal(std::string_view s);
/// A base-10 signed 64-bit integer with an optional sign ("-12", "+7"); nothing for anything else,
/// a blank or an overflow included.
std::optional<int64_t> ParseInt64(std::string_view s);
/// A decimal floating-point number ("12", "-0.5", "1e3", "+2", "inf", "NaN") taking the whole text;
/// nothing when the text holds anything else (blanks included).
std::optional<double> ParseFloat(std::string_view s);
/// The shortest decimal digits that read back as the same number, never with an exponent (12, 12.5,
/// 0.001, 1000000); "NaN", "+Inf" and "-Inf" for the values that have no digits.
std::string FormatFloat(double v);

}  // namespace core
