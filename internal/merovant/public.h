// The subsystem's operations that other parts of the program call (the workspace overview, the
// projects service, the uninstaller).
#pragma once

#include "internal/merovant/account.h"
#include "internal/merovant/client.h"

namespace merovant {

/// The stored account state, as the workspace overview reads it.
AccountState DefaultAccountState();

}  // namespace merovant
