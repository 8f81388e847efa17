// What the helper decides about a plan from its text alone, before it looks at the disk: the
// fields, the ids, the stage folder's place and name and the install root. The path form is given
// (cleanPath in the program), so the rules build and are tried without Windows.
// Pure code: no Windows headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/uninstall/items.h"

namespace uninstall {

/// A path trimmed, in absolute form and cleaned with backslashes; "" for a blank path (cleanPath).
using CleanPathFn = std::function<std::string(std::string_view path)>;

/// isWithin and isStageFolder with the path form given.
bool isWithinBy(std::string_view path, std::string_view root, const CleanPathFn& clean);
bool isStageFolderBy(std::string_view dir, std::string_view tempDir, const CleanPathFn& clean);

/// The checks of validatePlan that need no file system, in its order and with its errors:
/// "invalid uninstall plan" unless the schema is 1, the parent's process id fits 32 bits (1 to
/// 0xFFFFFFFF) and neither the original executable nor the stage is blank; validateIDs of the
/// normalised ids; "refusing an uninstall plan outside the temporary directory" unless the plan
/// file lies in the stage and the stage is a stage folder directly in `tempDir`; "invalid
/// Quillmere data path" unless the install root is `<localAppData>\Quillmere` (case ignored).
core::Status checkPlanText(std::string_view planPath, const Plan& plan, std::string_view tempDir,
                           std::string_view localAppData, const CleanPathFn& clean);

}  // namespace uninstall
