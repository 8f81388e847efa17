// Where the profiles of VS Code's profile storage have their folders, and where a profile
// registered here gets its own. Pure code: no Windows headers; the storage is read, and the
// folders looked at, beside it.
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/profile.h"

namespace vscode {

std::string FileURIPathToWindows(std::string_view authority, std::string_view path) {
  std::string p = winpath::FromSlash(path);
  if (!authority.empty()) return winpath::Clean("\\\\" + std::string(authority) + p);
  // "/c:/..." is a drive; "//:x/..." (a share on a server named oddly) is not.
  if (!p.empty() && p[0] == '\\' && winpath::VolumeName(std::string_view(p).substr(1)).size() == 2) {
    p.erase(0, 1);
    if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');  // VS Code writes it in lower case
  }
  return winpath::Clean(p);
}

std::string ProfileEntryFolder(const nlohmann::json& entry, std::string_view profilesDir) {
  auto location = entry.find("location");
  if (location == entry.end()) return "";
  if (location->is_string()) {
    const std::string text = core::TrimSpace(location->get<std::string>());
    if (text.empty() || text == kDefaultProfileLocation) return "";
    // A ':' would name a stream of a folder ("-da0d49a8::$DATA"): another spelling of a folder,
    // never one of VS Code's own names.
    if (text.find(':') != std::string::npos) return "";
    return winpath::Join(profilesDir, winpath::FromSlash(text));
  }
  if (!location->is_object() || !core::EqualFold(jsonfile::Text(*location, "scheme"), "file")) return "";
  const std::string path = jsonfile::Text(*location, "path");
  if (core::IsBlank(path)) return "";
  std::string dir = FileURIPathToWindows(jsonfile::Text(*location, "authority"), path);
  // As in the text form: past the drive, a ':' names a stream of a folder ("…::$DATA",
  // "…:$I30:$INDEX_ALLOCATION" are the folder itself on NTFS).
  const std::string volume = winpath::VolumeName(dir);
  if (dir.find(':', volume.size() == 2 ? 2 : 0) != std::string::npos) return "";
  return dir;
}

bool StrictlyInsideFolder(std::string_view dir, std::string_view parent) {
  const std::string d = core::ToLowerASCII(winpath::Clean(dir));
  const std::string p = core::ToLowerASCII(winpath::Clean(parent));
  return d.size() > p.size() + 1 && core::HasPrefix(d, p) && d[p.size()] == '\\';
}

std::string FreeProfileLocation(const nlohmann::json& storage, std::string_view stable, std::string_view profilesDir,
                                const std::function<bool(const std::string& dir)>& occupied) {
  // Every candidate is a folder right inside the profiles folder, so a profile can take one only
  // when its folder's parent is the profiles folder; then its name decides. Names are compared in
  // ASCII lower case: a candidate is ASCII, and no other character folds to a hex digit, a digit
  // or "-". One pass over the entries and one look-up per candidate, however many profiles the
  // storage holds.
  std::unordered_set<std::string> taken;
  if (auto profiles = storage.find("userDataProfiles"); profiles != storage.end() && profiles->is_array()) {
    for (const auto& entry : *profiles) {
      if (!entry.is_object()) continue;
      const std::string dir = ProfileEntryFolder(entry, profilesDir);
      if (!dir.empty() && winpath::Equal(winpath::Dir(dir), profilesDir))
        taken.insert(core::ToLowerASCII(winpath::Base(dir)));
    }
  }
  const std::string first(stable);
  if (!taken.count(core::ToLowerASCII(first))) return first;
  for (int n = 2;; ++n) {
    const std::string candidate = fmt::format("{}-{}", first, n);
    if (!taken.count(core::ToLowerASCII(candidate)) && !occupied(winpath::Join(profilesDir, candidate))) return candidate;
  }
}

}  // namespace vscode
