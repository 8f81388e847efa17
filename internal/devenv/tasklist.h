// The machine's processes as `tasklist /FO CSV /NH` prints them. Pure code: no Windows headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/process/process.h"

namespace devenv {

/// The image names of `tasklist /FO CSV /NH` output: the text before the first "," separator of
/// each line, trimmed of quotes and blanks, lower-cased.
std::vector<std::string> TasklistImageNames(std::string_view output);
/// The processes of that output: each line's image name (as TasklistImageNames gives it) and the
/// process id of its second field (0 when that is not a number).
std::vector<process::ProcessEntry> TasklistProcesses(std::string_view output);

}  // namespace devenv
