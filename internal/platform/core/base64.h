// Standard Base64 (RFC 4648: alphabet A-Z a-z 0-9 + /, "=" padding). Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace core {

std::string Base64Encode(std::string_view bytes);
/// Strict decoding: padded to a multiple of four, no blanks or line breaks, no other alphabet.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace core
