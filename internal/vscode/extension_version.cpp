// The version numbers of an installed extension's folder name, their order, and which extension
// a folder name is. Pure code: no Windows headers.
#include <algorithm>
#include <cstdint>

#include "internal/platform/core/strutil.h"
#include "internal/vscode/extensions.h"

namespace vscode {

std::vector<int64_t> ExtensionDirectoryVersion(std::string_view folderName, std::string_view extensionID) {
  const std::string name = core::ToLowerASCII(folderName);
  const std::string prefix = core::ToLowerASCII(extensionID) + "-";
  std::vector<int64_t> out;
  if (!core::HasPrefix(name, prefix)) return out;
  // For ms-vscode.cpptools-1.20.5-win32-x64 the parts are 1, 20 and 5-win32-x64, which give {1,
  // 20, 5}. An extension-pack folder passes the prefix test too, but its first part has no leading
  // digit, so the result is empty.
  for (const std::string& part : core::Split(std::string_view(name).substr(prefix.size()), ".")) {
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    if (digits == 0) break;
    int64_t v = 0;
    bool overflow = false;
    for (size_t i = 0; i < digits && !overflow; ++i) {
      const int d = part[i] - '0';
      // Tested before multiplying, since signed overflow is undefined. With v at
      // 922337203685477580 a final 7 still fits and gives INT64_MAX, while an 8 is refused.
      if (v > (INT64_MAX - d) / 10) overflow = true;
      else v = v * 10 + d;
    }
    // Numbers already read are kept; this one and all after it are dropped.
    if (overflow) break;
    out.push_back(v);
  }
  return out;
}

int CompareVersions(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool ExtensionFolderMatches(std::string_view folderName, std::string_view extensionID) {
  const std::string name = core::ToLowerASCII(core::TrimSpace(folderName));
  const std::string id = core::ToLowerASCII(core::TrimSpace(extensionID));
  if (id.empty()) return false;
  if (name == id) return true;
  // The size test comes first so that both indexed characters exist; "x.y-" with nothing after the
  // hyphen fails there.
  return name.size() > id.size() + 1 && core::HasPrefix(name, id) && name[id.size()] == '-' &&
         name[id.size() + 1] >= '0' && name[id.size() + 1] <= '9';
}

}  // namespace vscode
