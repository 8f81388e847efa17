// The user PATH: its value split and joined, and the sync of the toolchain's folders into it.
// Input: the stored PATH value, then (after NUL bytes) the toolchain folder and the J-Link folder;
// the folders keep only what a Windows folder name may hold (no double quote, no < > | ? * and no
// control character), as the folders the program syncs are ones it installed into or found.
// The entries to add and to take out are the program's own: toolchain::PathEntries of the two
// folders, and the J-Link folder at its old place inside the toolchain folder. Beside no crash:
// every entry either split returns is found again after a join; a sync keeps every entry of the
// user's it does not take out, in order, and what it writes holds every entry it planned; every
// folder to add is among the entries cmd searches in the value the sync leaves, or the sync
// leaves the value alone and names an entry with an odd number of double quotes (a quote left
// open, which hides what follows it); a second sync of what the first left writes nothing; and
// the work of a split and of a sync grows with the value, not with the square of its entries:
// with more entries in front of the value, each takes the steps that the front and the value
// take apart and at most a few more per entry.
#include <algorithm>

#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/toolchain/toolchain.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string FolderText(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 32 && std::string_view("\"<>|?*").find(c) == std::string_view::npos) out += c;
  return out;
}

// The sync's test of an entry against a folder to take out (devenv::SamePath): both made absolute
// against a working folder, cleaned, compared ignoring case.
bool SameFolder(std::string_view a, std::string_view b) {
  const auto absolute = [](std::string_view p) {
    return winpath::IsAbs(p) ? winpath::Clean(p) : winpath::Join("C:\\Users\\dev", p);
  };
  return core::EqualFold(absolute(a), absolute(b));
}

devenv::UserPathSync Sync(std::string_view stored, const std::vector<std::string>& add, const std::string& remove) {
  return devenv::PlanUserPathSync(stored, add, [&](std::string_view e) {
    return !core::IsBlank(remove) && SameFolder(core::Trim(e, "\""), remove);
  });
}

// The measure of work: short entries, no two alike and no quote among them, put in front of a
// value, the split or the sync of the two together against those of each apart.
// Together they may take a few more steps per entry (a vector of entries that grows past one more
// size moves what it holds, a larger table of the entries seen is a level deeper), where comparing
// each entry with every one before it takes some 350 more per entry behind the front of the
// split. The split gets a crowd of entries behind the value too, so that such a search shows on
// any input; the sync, which also compares every entry with each folder to add, gets a front of
// a few entries only, enough to show a search whose every step compares two entries as the sync
// does (a thousand steps and more).
constexpr int kSplitFront = 64;
constexpr int kSplitCrowd = 64;
constexpr uint64_t kSplitStepsPerEntry = 96;
constexpr int kSyncFront = 8;
constexpr uint64_t kSyncStepsPerEntry = 256;
constexpr uint64_t kJoinSteps = 1024;

std::string Entries(std::string_view before, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? ";" : "") + std::string(before) + std::to_string(i);
  return out;
}

template <class F>
uint64_t StepsOf(const F& work) {
  const uint64_t before = fuzz::Steps();
  work();
  return fuzz::Steps() - before;
}

void CheckLinearWork(std::string_view stored, const std::vector<std::string>& add, const std::string& remove) {
  const auto check = [](const char* what, const std::string& front, const std::string& value, uint64_t perEntry,
                        const auto& work) {
    const std::string both = front + ";" + value;
    const size_t entries = devenv::splitStoredPathValue(both).size();
    const uint64_t together = StepsOf([&] { work(both); });
    const uint64_t apart = StepsOf([&] { work(front); }) + StepsOf([&] { work(value); });
    FUZZ_CHECK(together <= apart + perEntry * entries + kJoinSteps,
               std::to_string(together) + " steps to " + what + " " + std::to_string(entries) + " entries, " +
                   std::to_string(apart) + " in two parts");
  };
  static const std::string splitFront = Entries("D:\\f", kSplitFront);
  static const std::string syncFront = Entries("D:\\f", kSyncFront);
  check("split", splitFront, std::string(stored) + ";" + Entries("C:\\c", kSplitCrowd),
        kSplitStepsPerEntry, [](const std::string& v) { (void)devenv::splitStoredPathValue(v); });
  check("sync", syncFront, std::string(stored), kSyncStepsPerEntry,
        [&](const std::string& v) { (void)Sync(v, add, remove); });
}

// Found again, entry for entry: the split of the joined entries is the entries themselves.
void CheckRoundTrip(std::string_view value) {
  const std::vector<std::string> simple = devenv::SplitPathList(value);
  FUZZ_CHECK(devenv::SplitPathList(core::Join(simple, ";")) == simple, core::Join(simple, ";"));
  const std::vector<std::string> stored = devenv::splitStoredPathValue(value);
  FUZZ_CHECK(devenv::splitStoredPathValue(core::Join(stored, ";")) == stored, core::Join(stored, ";"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  const std::string& stored = parts[0];
  CheckRoundTrip(stored);

  // The setup takes the folder given (trimmed), else the default one.
  std::string root = core::TrimSpace(FolderText(parts[1]));
  if (root.empty()) root = "C:\\Users\\dev\\AppData\\Local\\Quillmere\\Toolchain";
  const std::string jlinkFound = FolderText(parts[2]);
  const std::string oldJLink = winpath::Join(root, "SEGGER", "J-Link");
  // The J-Link folder as found, and also where the toolchain's own copy stands.
  for (const std::string& jlink : {jlinkFound, oldJLink}) {
    const std::vector<std::string> add = toolchain::PathEntries(root, jlink);
    const devenv::UserPathSync first = Sync(stored, add, oldJLink);

    // The user's entries stay, in order; only the folder taken out goes.
    const std::vector<std::string> before = devenv::splitStoredPathValue(stored);
    size_t at = 0;
    for (const std::string& e : before) {
      if (std::find(first.removed.begin(), first.removed.end(), e) != first.removed.end()) continue;
      FUZZ_CHECK(at < first.entries.size() && first.entries[at] == e, core::Quote(e));
      ++at;
    }
    for (const std::string& r : first.removed) FUZZ_CHECK(std::find(before.begin(), before.end(), r) != before.end(), r);

    // What is written holds every entry planned, each found again where the next sync looks.
    const std::string written = first.write ? core::Join(first.entries, ";") : stored;
    const std::vector<std::string> reread = devenv::splitStoredPathValue(written);
    if (first.write) FUZZ_CHECK(reread == first.entries, core::Quote(written));
    // Each folder to add is there, where a command line finds it; or a quote left open hides it,
    // and the value is left as it is.
    const std::vector<std::string> searched = devenv::CmdSearchedPathEntries(written);
    if (!first.notAdded.empty()) {
      FUZZ_CHECK(!first.write && first.removed.empty() && first.added.empty(), core::Quote(stored));
      FUZZ_CHECK(std::count(first.openQuote.begin(), first.openQuote.end(), '"') % 2 == 1 &&
                     std::find(before.begin(), before.end(), first.openQuote) != before.end(),
                 core::Quote(first.openQuote) + " in " + core::Quote(stored));
    }
    for (const std::string& a : add) {
      const bool hidden =
          std::find(first.notAdded.begin(), first.notAdded.end(), core::TrimSpace(a)) != first.notAdded.end();
      FUZZ_CHECK(hidden != devenv::PathListContains(searched, a), core::Quote(a) + " in " + written);
      if (!hidden) FUZZ_CHECK(devenv::PathListContains(reread, a), core::Quote(a) + " in " + written);
    }

    // A second sync of what the first left writes nothing.
    const devenv::UserPathSync second = Sync(written, add, oldJLink);
    FUZZ_CHECK(!second.write, core::Quote(written) + " -> " + core::Quote(core::Join(second.entries, ";")));
  }
  CheckLinearWork(stored, toolchain::PathEntries(root, jlinkFound), oldJLink);
  return 0;
}
