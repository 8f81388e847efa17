// The one application log: a per-user text file to which any part of the program appends lines.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace applog {

/// <local app data>\Quillmere\logs\quillmere.log, computed afresh on every call.
std::string Path();

/// Appends "<local RFC 3339 time> <message>\n" in one write, the message made one line
/// (core::SingleLine: line breaks and other controls become blanks). Never fails towards the caller.
void Write(std::string_view message);

/// Formats the message and appends it as one line. Callers begin it with their area tag ("[App]").
template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Write(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace applog
