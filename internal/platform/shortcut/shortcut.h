// The program's shortcut on the user's desktop, removed when the program is uninstalled.
#pragma once

#include "internal/platform/core/error.h"

namespace shortcut {

/// Removes <home>\Desktop\Quillmere.lnk, the home folder being USERPROFILE. A missing shortcut
/// or a blank home folder is success; a desktop redirected elsewhere is not looked up.
core::Status RemoveQuillmereDesktopShortcut();

}  // namespace shortcut
