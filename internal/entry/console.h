// The standard handles of a Windows-subsystem program: it has no console of its own, so it uses
// the parent's where there is one, and otherwise whatever handles its parent handed over.
#pragma once

#include <string_view>

namespace entry {

/// Attaches to the parent's console when the parent has one. Handles the parent handed over
/// (pipes, files) stay as they are; only missing ones are pointed at the console.
void AttachParentConsole();

/// Writes the bytes (UTF-8) to standard output or standard error. Nothing happens when the
/// handle is missing; a console gets the text as UTF-16 so non-ASCII messages read correctly.
void WriteStandardOutput(std::string_view bytes);
void WriteStandardError(std::string_view bytes);

}  // namespace entry
