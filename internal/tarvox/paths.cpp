/*
 * Builds the install paths from the environment, all starting at InstallRoot, and separately
 * decides which series names may become folder names; the path functions do not run that check
 * themselves, so it has to come before them.
 */
#include "internal/tarvox/paths.h"

#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace tarvox {

bool IsSafeSeriesName(std::string_view name) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // Windows opens a device for these names, with any extension after them.
  const std::string stem = core::ToUpperASCII(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  // "com7.v2" has the stem "COM7" and is refused, while "COM10" has five characters and passes.
  // The size test also keeps stem[3] in range.
  if (stem.size() == 4 && (core::HasPrefix(stem, "COM") || core::HasPrefix(stem, "LPT")) && stem[3] >= '0' &&
      stem[3] <= '9')
    return false;
  return true;
}

std::string InstallRoot() {
  std::string base = core::Getenv("LOCALAPPDATA");
  if (base.empty()) base = core::Getenv("APPDATA");
  if (base.empty()) base = osutil::TempDir();
  return winpath::Join(base, "Quillmere", "Tarvox");
}

std::string SeriesDir(std::string_view series) { return winpath::Join(InstallRoot(), series); }

std::string ExePath(std::string_view series) { return winpath::Join(InstallRoot(), series, kExecutableName); }

}  // namespace tarvox
