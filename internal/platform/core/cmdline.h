// Command lines for Windows programs. Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core {

/// One argument quoted so that CommandLineToArgvW and the C run time give it back unchanged.
/// The empty argument becomes "", an argument without blank, tab, line feed, vertical tab and
/// double quote stays as it is.
std::string QuoteWindowsArg(std::string_view arg);
/// Every argument quoted, joined by single blanks.
std::string QuoteWindowsArgs(const std::vector<std::string>& args);

}  // namespace core
