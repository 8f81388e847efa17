// The managed VS Code profile's registration: the folders the `location` forms of VS Code's profile
// storage name (text below the profiles folder, or a file URI object), and the folder a profile
// registered here gets. Input: the storage's text, then (after NUL bytes) the stable location's
// hex digits (none: the program's own profile's) and the names of folders that exist in the
// profiles folder, one a line. Beside no crash: a registered folder the program accepts lies
// strictly inside the profiles folder; the folder chosen for a new registration lies strictly
// inside it, is owned by no profile of the storage, and is the first free candidate; and the
// search asks at most once per candidate whether its folder exists, over no more candidates than
// there are profiles and existing folders, so its time is linear in the number of profiles. A
// folder written as a file URI reads back as that folder.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/profile.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kProfilesDir = "C:\\Users\\dev\\AppData\\Roaming\\Code\\User\\profiles";

// A folder as winpath::Equal compares it in a native build (cleaned, ASCII letters folded).
std::string Key(std::string_view path) { return core::ToLowerASCII(winpath::Clean(path)); }

std::string Stable(std::string_view digits) {
  if (digits.empty()) return "-da0d49a8";  // the location of the profile named Quillmere
  std::string hex;
  for (char c : digits) {
    const char l = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    if ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f')) hex += l;
  }
  hex.resize(8, '0');
  return "-" + hex.substr(0, 8);
}

// The folders of the storage's profiles, as the program reads their locations.
std::vector<std::string> OwnedFolders(const nlohmann::json& storage) {
  std::vector<std::string> out;
  const auto profiles = storage.find("userDataProfiles");
  if (profiles == storage.end() || !profiles->is_array()) return out;
  for (const auto& entry : *profiles) {
    if (!entry.is_object()) continue;
    const std::string dir = vscode::ProfileEntryFolder(entry, kProfilesDir);
    if (dir.empty()) continue;
    // A folder the program takes for a registered profile is inside the profiles folder, every
    // element of it below that folder one the system opens as written.
    if (vscode::StrictlyInsideFolder(dir, kProfilesDir)) {
      const std::string clean = winpath::Clean(dir);
      FUZZ_CHECK(winpath::Within(clean, kProfilesDir) && !winpath::Equal(clean, kProfilesDir), dir);
      for (const std::string& e : core::Split(clean.substr(kProfilesDir.size() + 1), "\\"))
        FUZZ_CHECK(!e.empty() && e != "." && e != "..", dir);
    }
    out.push_back(dir);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  auto parsed = core::ParseJSON(parts[0]);
  if (!parsed || !parsed->is_object()) return 0;  // the registration stops at such a storage
  const nlohmann::json& storage = *parsed;
  const std::vector<std::string> owned = OwnedFolders(storage);

  // The file-URI conversion: a folder written into a `location` URI (an absolute path with a drive
  // or a share, as the input's lines give it) reads back as that folder.
  for (const std::string& line : core::Split(parts[2], "\n")) {
    const bool drive = line.size() > 2 && ((line[0] | 0x20) >= 'a' && (line[0] | 0x20) <= 'z') && line[1] == ':';
    if (!winpath::IsAbs(line) || !(drive || winpath::VolumeName(line).size() > 2)) continue;
    const std::string uri = vscode::windowsPathToVSCodeURIPath(line);
    const std::string back = vscode::FileURIPathToWindows("", uri);
    FUZZ_CHECK(winpath::Equal(back, line), core::Quote(line) + " -> " + uri + " -> " + back);
  }

  std::unordered_set<std::string> existing, ownedKeys;
  for (const std::string& name : core::Split(parts[2], "\n"))
    if (!name.empty()) existing.insert(Key(winpath::Join(kProfilesDir, name)));
  for (const std::string& o : owned) ownedKeys.insert(Key(o));
  const std::string stable = Stable(parts[1]);
  std::vector<std::string> asked;
  const std::string chosen =
      vscode::FreeProfileLocation(storage, stable, kProfilesDir, [&](const std::string& dir) {
        asked.push_back(dir);
        return existing.count(Key(dir)) > 0;
      });

  // The stable location, or the first "<stable>-<n>" (n = 2, 3, ...) that is free.
  int n = 1;
  if (chosen != stable) {
    FUZZ_CHECK(core::HasPrefix(chosen, stable + "-"), chosen);
    const std::string digits = chosen.substr(stable.size() + 1);
    FUZZ_CHECK(!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos &&
                   digits[0] != '0',
               chosen);
    n = std::stoi(digits);
    FUZZ_CHECK(n >= 2, chosen);
  }
  const std::string dir = winpath::Join(kProfilesDir, chosen);
  FUZZ_CHECK(vscode::StrictlyInsideFolder(dir, kProfilesDir) && winpath::Equal(winpath::Dir(dir), kProfilesDir), dir);
  for (const std::string& o : owned) FUZZ_CHECK(!winpath::Equal(o, dir), chosen + " is " + o);
  if (n >= 2) FUZZ_CHECK(!asked.empty() && asked.back() == dir && !existing.count(Key(dir)), chosen);

  // Every candidate before it was taken: the stable one by a profile, a later one by a profile or
  // an existing folder.
  for (int m = 1; m < n; ++m) {
    const std::string c = m == 1 ? stable : stable + "-" + std::to_string(m);
    const std::string k = Key(winpath::Join(kProfilesDir, c));
    FUZZ_CHECK(ownedKeys.count(k) || (m >= 2 && existing.count(k)), "skipped " + c + " for " + chosen);
  }

  // Linear: one look at the disk per candidate at most, never the same folder twice, and no more
  // candidates than there are folders that can take one.
  std::unordered_set<std::string> seen;
  for (const std::string& a : asked) FUZZ_CHECK(seen.insert(Key(a)).second, a);
  FUZZ_CHECK(asked.size() <= static_cast<size_t>(n), std::to_string(asked.size()) + " looks for candidate " + std::to_string(n));
  FUZZ_CHECK(static_cast<size_t>(n) <= owned.size() + existing.size() + 1,
             std::to_string(n) + " candidates for " + std::to_string(owned.size()) + " profiles");
  return 0;
}
