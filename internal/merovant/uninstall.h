// What the uninstaller removes of the AI account subsystem outside the install folder.
#pragma once

#include "internal/platform/core/error.h"

namespace merovant {

/// Deletes the sign-in entries of both platform addresses and an older Codex key backup from the
/// credential manager, in this order, stopping at the first failure. Missing entries count as
/// deleted.
core::Status DeleteLocalCredentialsForUninstall();

}  // namespace merovant
