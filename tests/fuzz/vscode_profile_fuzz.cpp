// The managed VS Code profile's registration: the folders the `location` forms of VS Code's profile
// storage name (text below the profiles folder, or a file URI object), and the folder a profile
// registered here gets. Input: the storage's text, then (after NUL bytes) the stable location's
// hex digits (none: the program's own profile's) and the names of folders that exist in the
// profiles folder, one a line. Beside no crash: a registered folder the program accepts lies
// strictly inside the profiles folder; the folder chosen for a new registration lies strictly
// inside it, is owned by no profile of the storage, and is the first free candidate; the search
// asks at most once per candidate whether its folder exists, over no more candidates than there
// are profiles and existing folders; and its work is linear in the number of profiles: the heap
// allocations it makes (every comparison of two folders cleans both, so a search that compares
// each candidate with each profile makes a number that grows with their product) stay within a
// fixed number per profile, per candidate and per 16 bytes of input, and the steps it takes from
// one look at the disk to the next do not grow with the number of profiles: with 64 more
// profiles that take no candidate, each stretch between two looks takes at most a few steps more
// per candidate (a search that compares each candidate with every profile, even one that
// allocates nothing to do so, takes steps that grow with them). The search runs three times: over
// the storage as given; with a crowd of profiles appended that takes the first candidates in
// every location form, so a search whose work grows with the square of the profiles shows on any
// input; and with the crowd among bystanders, profiles whose folders no candidate names, where it
// must look at the same folders in turn. A folder written as a file URI reads back as that
// folder.
#include <sanitizer/allocator_interface.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/profile.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kProfilesDir = "C:\\Users\\dev\\AppData\\Roaming\\Code\\User\\profiles";

// The profiles appended for the second search, and the allocations the search may make per
// profile, per candidate and for the input's size (a long location takes a few more as it is
// cleaned and joined). A search that compares each candidate with each profile makes several
// times the bound over the crowd alone (46 292 allocations against at most 10 948).
constexpr int kCrowd = 96;
constexpr size_t kAllocationsPerItem = 64;
constexpr size_t kInputBytesPerAllocation = 16;
// The profiles put around the crowd's for the third search (twice this many), and the steps per
// candidate that a stretch between two looks at the disk may take beyond the same stretch of the
// search without them: a look-up in a larger table walks a longer or shorter chain of its bucket
// now and then (at most 20 steps more per candidate seen). Comparing each candidate with each of
// the bystanders it passes instead takes over 300 more.
constexpr int kBystanders = 32;
constexpr uint64_t kStepsPerCandidateWithBystanders = 64;

// The heap allocations made while `g_counting` is set (the sanitizer's allocator calls the hook on
// every one, operator new's too).
size_t g_allocations = 0;
bool g_counting = false;
void CountAllocation(const volatile void*, size_t) {
  if (g_counting) ++g_allocations;
}
void IgnoreFree(const volatile void*) {}

// A folder as winpath::Equal compares it in a native build (cleaned, ASCII letters folded).
std::string Key(std::string_view path) { return core::ToLowerASCII(winpath::Clean(path)); }

// n of a candidate "<stable>-<n>", 0 for any other name.
int CandidateNumber(std::string_view name, std::string_view stable) {
  if (name.size() <= stable.size() + 1 || name.size() > stable.size() + 10 || name.substr(0, stable.size()) != stable ||
      name[stable.size()] != '-')
    return 0;
  int n = 0;
  for (char c : name.substr(stable.size() + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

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

// The steps of a search from one look at the disk to the next, and the candidates they cover.
struct Stretch {
  int candidates = 0;
  uint64_t steps = 0;
  std::string upTo;  // the folder of the look that ends it
};

// A search's answer, the folders it looked at in turn, its stretches between two looks and the
// heap allocations it made.
struct Search {
  std::string chosen;
  std::vector<std::string> asked;
  std::vector<Stretch> stretches;
  size_t allocations = 0;
};

// The search over one storage and the folders that exist, measured.
Search RunSearch(const nlohmann::json& storage, const std::string& stable, const std::unordered_set<std::string>& existing) {
  Search search;
  // The steps at the end of the last look, and its candidate.
  uint64_t lastSteps = 0;
  int lastCandidate = 0;
  g_allocations = 0;
  g_counting = true;
  search.chosen = vscode::FreeProfileLocation(storage, stable, kProfilesDir, [&](const std::string& dir) {
    const uint64_t steps = fuzz::Steps();
    g_counting = false;  // the look at the disk is the caller's work, not the search's
    search.asked.push_back(dir);
    const int candidate = CandidateNumber(winpath::Base(dir), stable);
    if (lastCandidate > 0 && candidate > lastCandidate)
      search.stretches.push_back({candidate - lastCandidate, steps - lastSteps, dir});
    lastCandidate = candidate;
    const bool there = existing.count(Key(dir)) > 0;
    g_counting = true;
    lastSteps = fuzz::Steps();
    return there;
  });
  g_counting = false;
  search.allocations = g_allocations;
  return search;
}

// The search over one storage and the folders that exist, with every check of its answer.
Search CheckSearch(const nlohmann::json& storage, const std::string& stable, const std::unordered_set<std::string>& existing,
                   size_t inputSize) {
  const std::vector<std::string> owned = OwnedFolders(storage);
  std::unordered_set<std::string> ownedKeys;
  for (const std::string& o : owned) ownedKeys.insert(Key(o));
  size_t entries = 0;
  if (auto profiles = storage.find("userDataProfiles"); profiles != storage.end() && profiles->is_array())
    entries = profiles->size();

  const Search search = RunSearch(storage, stable, existing);
  const std::vector<std::string>& asked = search.asked;
  const std::string& chosen = search.chosen;
  const size_t allocations = search.allocations;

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

  // Linear: one look at the disk per candidate at most, never the same folder twice, no more
  // candidates than there are folders that can take one, and a bounded work per profile and per
  // candidate however many there are.
  std::unordered_set<std::string> seen;
  for (const std::string& a : asked) FUZZ_CHECK(seen.insert(Key(a)).second, a);
  FUZZ_CHECK(asked.size() <= static_cast<size_t>(n), std::to_string(asked.size()) + " looks for candidate " + std::to_string(n));
  FUZZ_CHECK(static_cast<size_t>(n) <= owned.size() + existing.size() + 1,
             std::to_string(n) + " candidates for " + std::to_string(owned.size()) + " profiles");
  const size_t bound = kAllocationsPerItem * (entries + static_cast<size_t>(n) + 1) + inputSize / kInputBytesPerAllocation;
  FUZZ_CHECK(allocations <= bound, std::to_string(allocations) + " allocations for " + std::to_string(entries) +
                                       " profiles and " + std::to_string(n) + " candidates (at most " +
                                       std::to_string(bound) + ")");
  return search;
}

// The storage with kCrowd more profiles, which take the stable location and the candidates after
// it in turn, each in another of the forms a location has (text, text in upper case, a file URI
// object with the drive in lower case as VS Code writes it) or, every fourth, by a folder that
// exists without a profile.
nlohmann::json Crowded(const nlohmann::json& storage, const std::string& stable, std::unordered_set<std::string>& existing) {
  nlohmann::json crowded = storage;
  nlohmann::json& profiles = crowded["userDataProfiles"];
  if (!profiles.is_array()) profiles = nlohmann::json::array();
  for (int i = 1; i <= kCrowd; ++i) {
    const std::string c = i == 1 ? stable : stable + "-" + std::to_string(i);
    nlohmann::json entry = {{"name", "crowd " + std::to_string(i)}};
    switch (i % 4) {
      case 0:  // i >= 4: a candidate an existing folder may take
        existing.insert(Key(winpath::Join(kProfilesDir, c)));
        continue;
      case 1:
        entry["location"] = c;
        break;
      case 2:
        entry["location"] = core::ToUpperASCII(c);
        break;
      default:
        entry["location"] = {{"$mid", 1},
                             {"scheme", "file"},
                             {"path", "/c:/Users/dev/AppData/Roaming/Code/User/profiles/" + c}};
        break;
    }
    profiles.push_back(std::move(entry));
  }
  return crowded;
}

// The storage with 2 kBystanders more profiles whose folders lie in the profiles folder under
// names no candidate has, half of them before its profiles and half after, so that a look-up that
// walks them in either order passes at least kBystanders of them.
nlohmann::json WithBystanders(const nlohmann::json& storage) {
  nlohmann::json out = storage;
  nlohmann::json& profiles = out["userDataProfiles"];
  profiles = nlohmann::json::array();
  const auto bystander = [](int i) {
    const std::string name = "bystander-" + std::to_string(i);
    return nlohmann::json{{"name", name}, {"location", name}};
  };
  for (int i = 1; i <= kBystanders; ++i) profiles.push_back(bystander(i));
  for (const auto& p : storage.at("userDataProfiles")) profiles.push_back(p);
  for (int i = kBystanders + 1; i <= 2 * kBystanders; ++i) profiles.push_back(bystander(i));
  return out;
}

// The search among the bystanders looks at the same folders, and each of its stretches takes at
// most a few steps more per candidate than the same stretch without them (its answer is checked
// with the crowd's).
void CheckSameWorkWithBystanders(const Search& crowd, const Search& more) {
  FUZZ_CHECK(more.chosen == crowd.chosen && more.asked == crowd.asked,
             more.chosen + " with bystanders, " + crowd.chosen + " without");
  FUZZ_CHECK(more.stretches.size() == crowd.stretches.size(), std::to_string(more.stretches.size()) + " stretches");
  for (size_t i = 0; i < crowd.stretches.size(); ++i) {
    const Stretch& a = crowd.stretches[i];
    const Stretch& b = more.stretches[i];
    FUZZ_CHECK(b.steps <= a.steps + kStepsPerCandidateWithBystanders * static_cast<uint64_t>(b.candidates),
               std::to_string(b.steps) + " steps for " + std::to_string(b.candidates) + " candidates up to " +
                   b.upTo + " with " + std::to_string(2 * kBystanders) + " bystanders, " + std::to_string(a.steps) +
                   " without");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  // A blank storage holds no profiles, as a missing one; the registration stops at one that is no
  // JSON object.
  nlohmann::json storage = nlohmann::json::object();
  if (!core::IsBlank(parts[0])) {
    auto parsed = core::ParseJSON(parts[0]);
    if (!parsed || !parsed->is_object()) return 0;
    storage = std::move(*parsed);
  }

  // The file-URI conversion: a folder written into a `location` URI (an absolute path with a drive
  // or a share, as the input's lines give it) reads back as that folder.
  for (const std::string& line : core::Split(parts[2], "\n")) {
    const bool drive = line.size() > 2 && ((line[0] | 0x20) >= 'a' && (line[0] | 0x20) <= 'z') && line[1] == ':';
    if (!winpath::IsAbs(line) || !(drive || winpath::VolumeName(line).size() > 2)) continue;
    const std::string uri = vscode::windowsPathToVSCodeURIPath(line);
    const std::string back = vscode::FileURIPathToWindows("", uri);
    FUZZ_CHECK(winpath::Equal(back, line), core::Quote(line) + " -> " + uri + " -> " + back);
  }

  std::unordered_set<std::string> existing;
  for (const std::string& name : core::Split(parts[2], "\n"))
    if (!name.empty()) existing.insert(Key(winpath::Join(kProfilesDir, name)));
  const std::string stable = Stable(parts[1]);
  CheckSearch(storage, stable, existing, size);
  const nlohmann::json crowded = Crowded(storage, stable, existing);
  const Search crowd = CheckSearch(crowded, stable, existing, size);
  CheckSameWorkWithBystanders(crowd, RunSearch(WithBystanders(crowded), stable, existing));
  return 0;
}
