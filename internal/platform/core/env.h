// The process environment, read and written through the wide-character Win32 calls (the C run
// time keeps a copy of its own that other code would not see).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

/// The variable's value; empty when it is not set.
std::string Getenv(std::string_view name);
/// Sets the variable; an empty value removes it.
void Setenv(std::string_view name, std::string_view value);
/// The whole environment as NAME=value entries.
std::vector<std::string> Environ();

}  // namespace core
