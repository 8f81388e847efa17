/*
 * Reads the versions of installed Drom.exe files and scans the install root for series. The
 * executable's version text is turned into a compact integer for comparing, while the text itself
 * is kept for display.
 */
#include "internal/tarvox/version.h"

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/peversion/peversion.h"
#include "internal/tarvox/paths.h"

namespace tarvox {

// With no published version (0 or below) even an unknown installed one gives false. 1007 against
// 1010 gives true, 1011 against 1010 false.
bool NeedsUpdate(int64_t installedVersion, int64_t latestVersion) {
  return latestVersion > 0 && (installedVersion == 0 || installedVersion < latestVersion);
}

core::Result<InstalledVersion> InstalledExecutableVersion(std::string_view series) {
  auto text = peversion::ProductVersion(ExePath(series));
  if (!text) return core::Fail(text.error());
  auto compact = CompactVersionInt(*text);
  if (!compact) {
    // The text was read even though it did not convert, so it travels with the error beside a
    // compact value of 0.
    core::Error e = compact.error();
    e.payload = InstalledVersion{0, *text};
    return core::Fail(std::move(e));
  }
  return InstalledVersion{*compact, *text};
}

std::string InstalledExecutableVersionText(std::string_view series) {
  auto v = InstalledExecutableVersion(series);
  return v ? core::TrimSpace(v->text) : std::string();
}

std::string FirstInstalledExecutableVersionText() {
  // The scan keeps only the compact number, so each executable is read again here for its text.
  for (const SeriesInfo& s : InstalledSeriesFallback())
    if (std::string text = InstalledExecutableVersionText(s.name); !text.empty()) return text;
  return "";
}

std::vector<SeriesInfo> InstalledSeriesFallback() {
  std::vector<SeriesInfo> out;
  const std::string root = InstallRoot();
  auto entries = core::ReadDir(root);
  if (!entries) return out;
  for (const core::DirEntry& e : *entries) {
    // Only folders an install of a series could have made: not the install's own dot-named work
    // folders, which hold a Drom.exe while a download runs or after one was cut short.
    if (!e.isDir || !IsSafeSeriesName(e.name)) continue;
    const std::string exe = winpath::Join(root, e.name, kExecutableName);
    if (!osutil::FileExists(exe)) continue;
    SeriesInfo s;
    s.name = e.name;
    s.installed = true;
    // A failed read leaves 0 but keeps the series listed as installed; NeedsUpdate then asks for
    // an update once a version is published.
    if (auto v = InstalledExecutableVersion(e.name)) s.installedVersion = v->compact;
    s.installPath = winpath::Join(root, e.name);
    s.exePath = exe;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarvox
