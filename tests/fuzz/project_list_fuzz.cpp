// The project list file: a list that decodes is written out and decodes to the same list; the
// merge keeps one entry per folder, the sort orders by the last opening (stamps read back as the
// instants written), and the names and paths of the entries go through the list's text helpers.
// The same bytes also go through the README reader of the series guess.
#include <algorithm>
#include <set>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/list.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  (void)projects::SeriesFromReadme(in);

  auto list = projects::DecodeListFile(in);
  if (!list) return 0;
  const std::string bytes = projects::EncodeListFile(*list);
  auto again = projects::DecodeListFile(bytes);
  FUZZ_CHECK(again && *again == *list, bytes);

  // One entry per folder, each the first of its folder.
  const std::vector<projects::Summary> merged = projects::MergeSummaries({*list, *list});
  std::set<std::string> keys;
  for (const auto& s : merged) {
    FUZZ_CHECK(!s.Path.empty(), "");
    FUZZ_CHECK(keys.insert(core::ToLower(winpath::Clean(s.Path))).second, s.Path);
  }
  FUZZ_CHECK(merged.size() <= list->size(), "");

  // The list order: later openings first, then names.
  std::vector<projects::Summary> sorted = *list;
  projects::SortByLastOpened(sorted);
  FUZZ_CHECK(sorted.size() == list->size(), "");
  for (size_t i = 1; i < sorted.size(); ++i) {
    const core::ZonedTime a = projects::ParseOpenedAt(sorted[i - 1].LastOpenedAt);
    const core::ZonedTime b = projects::ParseOpenedAt(sorted[i].LastOpenedAt);
    FUZZ_CHECK(!b.After(a), sorted[i - 1].LastOpenedAt + " before " + sorted[i].LastOpenedAt);
    if (a.SameInstant(b)) FUZZ_CHECK(core::ToLower(sorted[i - 1].Name) <= core::ToLower(sorted[i].Name), "");
  }

  for (auto& s : sorted) {
    // A stamp that reads is written again as the same instant in the same offset.
    if (auto t = core::ParseRFC3339(core::TrimSpace(s.LastOpenedAt))) {
      const std::string written = core::FormatRFC3339(t->unixSeconds, t->offsetSeconds);
      auto back = core::ParseRFC3339(written);
      FUZZ_CHECK(back && back->unixSeconds == t->unixSeconds && back->offsetSeconds == t->offsetSeconds, written);
    }
    const std::string slug = projects::Slugify(s.Name);
    FUZZ_CHECK(!slug.empty() && slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos,
               slug);
    FUZZ_CHECK(std::string("-._").find(slug.front()) == std::string::npos || slug == "project", slug);
    (void)projects::IsFilesystemRoot(s.Path);
  }
  // Opening an entry by its own path stamps it.
  if (!sorted.empty() && core::TrimSpace(sorted.front().Path) == sorted.front().Path) {
    const core::ZonedTime at{1767225600, 0, 8 * 3600};
    FUZZ_CHECK(projects::TouchOpenedAt(sorted, sorted.front().Path, at), sorted.front().Path);
    bool stamped = false;
    for (const auto& s : sorted) stamped = stamped || s.LastOpenedAt == "2026-01-01T08:00:00+08:00";
    FUZZ_CHECK(stamped, "");
  }
  return 0;
}
