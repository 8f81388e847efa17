// Bytes from the system's cryptographic random source (tokens, states, idempotency keys).
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/core/error.h"

namespace core {

/// `n` random bytes; an error when the system's source fails.
Result<std::string> RandomBytes(size_t n);
/// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);

}  // namespace core
