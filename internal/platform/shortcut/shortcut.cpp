/*
 * Builds one fixed path below the home folder, deletes it with a single call and sorts the outcome
 * into success or a Win32 error that carries the path.
 */
#include "internal/platform/shortcut/shortcut.h"

#include <windows.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace shortcut {

core::Status RemoveQuillmereDesktopShortcut() {
  const std::string home = core::TrimSpace(core::Getenv("USERPROFILE"));
  if (home.empty()) return {};
  const std::string link = winpath::Join(home, "Desktop", "Quillmere.lnk");
  if (!::DeleteFileW(core::FilePathW(link).c_str())) {
    const DWORD gle = ::GetLastError();
    // The first code means the file is missing, the second that a folder on the way to it is, so a
    // repeated call succeeds too.
    if (gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND) return {};
    return core::Fail(core::Wrapf(core::Win32Error(gle), "remove {}: {}", link));
  }
  return {};
}

}  // namespace shortcut
