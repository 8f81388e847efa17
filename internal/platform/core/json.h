// Reading and writing JSON: every tree read from outside goes through ParseJSON, which bounds its
// nesting; every text written goes through DumpJSON, which never throws on odd bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace core {

/// The deepest nesting of arrays and objects (or XML elements) accepted in a tree read from
/// outside. Far above any real file of the formats we read, and far below the depth at which
/// copying, comparing or printing the tree (all recursive) would exhaust a thread's stack.
inline constexpr int kMaxNestingDepth = 512;

/// The error of a text nested deeper than kMaxNestingDepth; compare with Is().
const Error& ErrTooDeep();

struct JSONReadOptions {
  /// Only the first value is read and whatever follows it is ignored, as a stream reader does.
  bool firstValueOnly = false;
  /// For files of other programs that are read, changed and written back: a number whose text the
  /// parsed value would not give back (1.5e999, 12345678901234567890123, -0, 1e2) is kept as its
  /// text, and DumpJSON writes that text again. Such a number is not a number to the reader (it
  /// holds a binary value); every other number is read as usual.
  bool keepNumberText = false;
  /// For files of other programs that read JSON as JavaScript does: an escape of an unpaired
  /// surrogate ("\ud83d", half of an emoji cut in two) is not an error but that code unit, held in
  /// the text as its three-byte form (ED A0 BD, which is not UTF-8), and DumpJSON writes it as the
  /// escape again. A pair of surrogate escapes is the one character as always.
  bool keepLoneSurrogates = false;
  /// For files of other programs that are read, changed and written back: an array or object that
  /// would nest deeper than kMaxNestingDepth is not refused; the outermost such one is kept whole
  /// as its text (checked to be JSON by the parser as it reads on), and DumpJSON writes that text
  /// again. Such a value is not an array or object to the reader (it holds a binary value), so no
  /// code walks the deep part. A deep text that is not JSON is still ErrTooDeep.
  bool keepDeepText = false;
};

/// Strict JSON (one value, no comments or trailing commas; a UTF-8 byte order mark in front is
/// skipped) with arrays and objects nested at most kMaxNestingDepth deep. The error's text is the
/// parser's message ("parse error at line 1, column 2: ..."), or ErrTooDeep's for a deeper text.
/// It never quotes the text read: the parser's "last read: '...'" (the text up to the fault, a
/// secret of a settings file perhaps) and the digits of a number too large are left out.
template <class Json = nlohmann::json>
Result<Json> ParseJSON(std::string_view text, JSONReadOptions options = {});

/// The value as JSON text, indented by `indent` blanks (-1: compact); invalid UTF-8 in strings is
/// replaced, not an error, except the three-byte form of a lone surrogate, which is written as its
/// escape ("\ud83d"). Numbers and deep members that a read kept as text are written as that text.
/// With `indentLevels` >= 0 only the outermost that many levels of arrays and objects are broken
/// into indented lines, and a container nested deeper is written compact on one line: indentation
/// at every level grows with the square of the depth, so a text read from outside, nested to the
/// reading limit, would otherwise come out a thousand times its size.
template <class Json>
std::string DumpJSON(const Json& j, int indent = -1, int indentLevels = -1);

/// Whether the value is a number a keepNumberText read kept as its text.
template <class Json>
bool IsNumberText(const Json& j);
/// Whether the value is a deep member a keepDeepText read kept as its text.
template <class Json>
bool IsDeepText(const Json& j);

}  // namespace core
