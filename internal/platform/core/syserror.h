// Win32 error codes as errors with the system's own message text.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/core/error.h"

namespace core {

/// The system's message for a Win32 error code, with its trailing line breaks removed. Falls
/// back to "Errno N" when the system has no text for the code.
std::string SysErrorText(uint32_t code);

/// An error for a Win32 code whose text is the system's message.
Error Win32Error(uint32_t code);

/// ERROR_INVALID_PARAMETER, the error Windows calls use for texts that hold a NUL character.
Error InvalidArgumentError();

/// True for the Win32 codes that mean "nothing there" (file, path, registry value, credential).
bool IsNotFound(const Error& e);

}  // namespace core
