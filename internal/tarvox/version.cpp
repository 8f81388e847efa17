#include "internal/tarvox/version.h"

#include <charconv>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/peversion/peversion.h"
#include "internal/tarvox/paths.h"

namespace tarvox {

core::Result<int64_t> CompactVersionInt(std::string_view text) {
  // The prefixes go before the trim, so " v1.2" keeps its "v" and fails below.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (!text.empty() && text.front() == 'V') text.remove_prefix(1);
  const std::string trimmed = core::TrimSpace(text);
  if (trimmed.empty()) return core::Fail(core::NewError("version is empty"));

  std::vector<std::string> pieces;
  std::string cur;
  for (char c : trimmed) {
    if (c == ',' || c == '-' || c == '.' || c == '_' || c == ' ') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.empty()) return core::Fail(core::NewError("version is empty"));

  std::string digits;
  for (const std::string& p : pieces) {
    const std::string piece = core::TrimSpace(p);
    for (char c : piece)
      if (c < '0' || c > '9')
        return core::Fail(core::Errorf("version contains non-numeric part: {}", core::Quote(trimmed)));
    digits += piece;
  }
  if (digits.empty()) return core::Fail(core::NewError("version is empty"));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return core::Fail(core::Errorf("strconv.ParseInt: parsing {}: value out of range", core::Quote(digits)));
  return v;
}

bool NeedsUpdate(int64_t installedVersion, int64_t latestVersion) {
  return latestVersion > 0 && (installedVersion == 0 || installedVersion < latestVersion);
}

core::Result<InstalledVersion> InstalledExecutableVersion(std::string_view series) {
  auto text = peversion::ProductVersion(ExePath(series));
  if (!text) return core::Fail(text.error());
  auto compact = CompactVersionInt(*text);
  if (!compact) {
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
    if (auto v = InstalledExecutableVersion(e.name)) s.installedVersion = v->compact;
    s.installPath = winpath::Join(root, e.name);
    s.exePath = exe;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarvox
