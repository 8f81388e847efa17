/*
 * Default folders are built here from the values a caller passes in, blank ones giving way to the
 * next base, while the other functions reach the process environment, the file system or the
 * platform decoder. The PATH update leaves its list logic to PrependedPathList.
 */
#include "internal/devenv/paths.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"

namespace devenv {

std::string DefaultInstallDir(std::string_view localAppData, std::string_view userHome) {
  const std::string local = core::TrimSpace(localAppData);
  if (!local.empty()) return winpath::Join(local, "Quillmere", "Toolchain");
  return winpath::Join(userHome, "Quillmere", "Toolchain");
}

std::string DefaultVSCodeInstallDir(std::string_view localAppData, std::string_view userHome) {
  const std::string local = core::TrimSpace(localAppData);
  if (!local.empty()) return winpath::Join(local, "Programs", "Microsoft VS Code");
  return winpath::Join(userHome, "AppData", "Local", "Programs", "Microsoft VS Code");
}

std::string DownloadDir(std::string_view localAppData) {
  std::string base = core::TrimSpace(localAppData);
  // The system's per-user cache folder is the local application data folder of the environment.
  if (base.empty()) base = core::TrimSpace(core::Getenv("LOCALAPPDATA"));
  // Last resort, so a download still has a base folder when both the argument and the variable are
  // blank.
  if (base.empty()) base = osutil::TempDir();
  return winpath::Join(base, "Quillmere", "temp", "downloads");
}

bool SamePath(std::string_view a, std::string_view b) {
  // The fallback is chosen for each side separately: a path that cannot be made absolute is
  // compared in its cleaned form.
  const auto absolute = [](std::string_view p) {
    auto abs = osutil::AbsPath(p);
    return abs ? *abs : winpath::Clean(p);
  };
  return core::EqualFold(absolute(a), absolute(b));
}

void PrependProcessPath(const std::vector<std::string>& entries, std::string_view root) {
  // An entry already in PATH moves to the front instead of doubling: entries {A} with PATH B;A
  // give A;B.
  core::Setenv("PATH", core::Join(PrependedPathList(entries, core::Getenv("PATH"), root), ";"));
}

std::string DecodeCommandOutput(std::string_view bytes) { return process::DecodeCommandOutput(bytes); }

}  // namespace devenv
