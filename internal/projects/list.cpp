/*
 * Keeps the list of known projects as plain values: it turns JSON bytes into summaries and back,
 * and updates, merges and sorts them in memory. Nothing here opens a file; callers get paths and
 * text to work with and do the reading and writing themselves. Entries are matched by path
 * regardless of letter case, since the paths are Windows ones. Smaller helpers build the
 * de-duplicated folder lists to search, derive a chip series from a manifest or readme, and make
 * and recognise the names of temporary creation folders.
 */
#include "internal/projects/list.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace projects {
namespace {

using Json = core::JSONDecoder::Json;

// 0001-01-01T00:00:00Z: the stamp of an entry never opened sorts below every real one.
constexpr int64_t kZeroTimeUnix = -62135596800LL;

void DecodeSummary(core::JSONDecoder& d, const Json& j, const std::string& path, Summary& s) {
  // Each callback holds references to the decoder and to one field of s, so both must outlive the
  // Object call. Failures are not returned from here; they collect in d.err, which DecodeListFile
  // checks.
  auto text = [&d](std::string& out) {
    return [&d, &out](const Json& v, const std::string& q) { d.String(v, q, out); };
  };
  d.Object(j, path, "projects.Summary",
           {{"id", text(s.ID)},
            {"name", text(s.Name)},
            {"path", text(s.Path)},
            {"chip", text(s.Chip)},
            {"board", text(s.Board)},
            {"developmentEnvironment", text(s.DevelopmentEnvironment)},
            {"aiProvider", text(s.AIProvider)},
            {"lastOpenedAt", text(s.LastOpenedAt)},
            {"lastModifiedAt", text(s.LastModifiedAt)}});
}

// Used for lookup only; the merged entry keeps the path spelling it came with.
std::string MergeKey(std::string_view path) { return core::ToLower(winpath::Clean(path)); }

}  // namespace

void to_json(nlohmann::ordered_json& j, const Summary& s) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // written file.
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["path"] = s.Path;
  j["chip"] = s.Chip;
  // Board and the two timestamps are left out when empty, while the other keys are written even as
  // empty strings.
  if (!s.Board.empty()) j["board"] = s.Board;
  j["developmentEnvironment"] = s.DevelopmentEnvironment;
  j["aiProvider"] = s.AIProvider;
  if (!s.LastOpenedAt.empty()) j["lastOpenedAt"] = s.LastOpenedAt;
  if (!s.LastModifiedAt.empty()) j["lastModifiedAt"] = s.LastModifiedAt;
}

std::string ListFilePath(std::string_view installRoot) { return winpath::Join(installRoot, "config", "projects.json"); }

// Fails in two separate ways: the bytes are not valid JSON, or the JSON does not have the expected
// shape.
core::Result<std::vector<Summary>> DecodeListFile(std::string_view bytes) {
  const auto parsed = core::ParseJSON<Json>(bytes);
  if (!parsed) return core::Fail(parsed.error());
  const Json& j = *parsed;
  core::JSONDecoder d;
  std::vector<Summary> list;
  d.Object(j, "", "projects.stateFile", {{"projects", [&](const Json& v, const std::string& q) {
                                           d.List(v, q, list, "[]projects.Summary",
                                                  [&](const Json& e, const std::string& p, Summary& s) {
                                                    DecodeSummary(d, e, p, s);
                                                  });
                                         }}});
  // The callbacks have no result of their own, so this check must come before list is handed out;
  // otherwise a partly filled list would pass as a good one.
  if (d.err) return core::Fail(*d.err);
  return list;
}

std::string EncodeListFile(const std::vector<Summary>& list) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Set up front so that an empty list still writes "projects" as an empty array instead of
  // dropping the key.
  doc["projects"] = nlohmann::ordered_json::array();
  for (const Summary& s : list) doc["projects"].push_back(s);
  return core::DumpJSON(doc, 2);
}

// Puts entry at the front and drops every old item with the same path, so the newest write wins
// and the others keep their relative order. The input list is left unchanged.
std::vector<Summary> UpsertSummary(const std::vector<Summary>& list, const Summary& entry) {
  std::vector<Summary> out;
  out.reserve(list.size() + 1);
  out.push_back(entry);
  for (const Summary& s : list)
    if (!core::EqualFold(s.Path, entry.Path)) out.push_back(s);
  return out;
}

// Changes only the first match, in place, and returns false with the list untouched when no path
// matches. Both sides are cleaned before comparing, so differences in spelling that Clean removes
// do not prevent a match.
bool TouchOpenedAt(std::vector<Summary>& list, std::string_view path, const core::ZonedTime& at) {
  const std::string want = winpath::Clean(core::TrimSpace(path));
  for (Summary& s : list) {
    if (core::EqualFold(winpath::Clean(s.Path), want)) {
      s.LastOpenedAt = core::FormatRFC3339(at.unixSeconds, at.offsetSeconds);
      return true;
    }
  }
  return false;
}

// Earlier lists take precedence: the first entry seen for a path fixes its position and its
// values, and later duplicates only fill certain gaps. For example, if the first has no
// LastModifiedAt and the second does, the result is the first entry with the second's stamp.
std::vector<Summary> MergeSummaries(const std::vector<std::vector<Summary>>& lists) {
  std::vector<Summary> out;
  std::unordered_map<std::string, size_t> index;  // key -> position in out
  for (const auto& list : lists) {
    for (const Summary& s : list) {
      if (s.Path.empty()) continue;
      // out.size() is read before the push below, so a fresh key maps to the slot its entry is
      // about to take.
      const auto [at, fresh] = index.try_emplace(MergeKey(s.Path), out.size());
      if (fresh) {
        out.push_back(s);
        continue;
      }
      Summary& kept = out[at->second];
      if (kept.DevelopmentEnvironment.empty()) kept.DevelopmentEnvironment = s.DevelopmentEnvironment;
      // The unknown-series placeholder counts as a gap too, so a later list can replace it.
      if (kept.Chip.empty() || kept.Chip == kUnknownSeries) kept.Chip = s.Chip;
      if (kept.LastModifiedAt.empty()) kept.LastModifiedAt = s.LastModifiedAt;
    }
  }
  return out;
}

// Missing or unreadable stamps do not fail; they become the zero time, which puts such projects at
// the end of the sorted list.
core::ZonedTime ParseOpenedAt(std::string_view text) {
  if (auto t = core::ParseRFC3339(core::TrimSpace(text))) return *t;
  return core::ZonedTime{kZeroTimeUnix, 0, 0};
}

// Newest first, then by lowercased name; the stable sort leaves full ties in their incoming order.
// Instants are compared, not text: 10:00+02:00 is 08:00 UTC and so sorts below 09:00Z on the same
// day.
void SortByLastOpened(std::vector<Summary>& list) {
  // Holds the parsed time and lowered name, so they are computed once per entry and not in every
  // comparison.
  struct Keyed {
    core::ZonedTime opened;
    std::string name;
    Summary s;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  // The keys are taken from s before it is moved from. Until the last loop puts the entries back,
  // the elements of list are moved-from.
  for (Summary& s : list) keyed.push_back({ParseOpenedAt(s.LastOpenedAt), core::ToLower(s.Name), std::move(s)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (!a.opened.SameInstant(b.opened)) return a.opened.After(b.opened);
    return a.name < b.name;  // std::string compares its bytes as unsigned values
  });
  for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].s);
}

std::vector<std::string> LegacyStatePaths(std::string_view workingDir, std::string_view executablePath) {
  std::vector<std::string> candidates = {winpath::Join(workingDir, ".pellarin", "projects.json"),
                                         winpath::Join(winpath::Dir(workingDir), ".pellarin", "projects.json")};
  // With no executable path there is no folder to derive, so these candidates are skipped.
  if (!executablePath.empty()) {
    const std::string exeDir = winpath::Dir(executablePath);
    candidates.push_back(winpath::Join(exeDir, ".pellarin", "projects.json"));
    candidates.push_back(winpath::Join(winpath::Dir(exeDir), ".pellarin", "projects.json"));
  }
  return UniqueStrings(candidates);
}

// Order matters, because UniqueStrings keeps the first of equal paths. With a working directory of
// D:\Tools, its parent already yields D:\MCUProjects, and the literal below is dropped.
std::vector<std::string> ScanRoots(std::string_view defaultRoot, std::string_view home, std::string_view workingDir,
                                   std::string_view executablePath) {
  std::vector<std::string> roots = {std::string(defaultRoot),
                                    winpath::Join(home, "VeskProjects"),
                                    winpath::Join(home, "MCUProjects"),
                                    winpath::Join(winpath::Dir(workingDir), "MCUProjects"),
                                    winpath::Join(workingDir, "MCUProjects"),
                                    "D:\\MCUProjects",
                                    "D:\\Projects\\MCUProjects"};
  if (!executablePath.empty()) {
    const std::string exeDir = winpath::Dir(executablePath);
    roots.push_back(winpath::Join(exeDir, "MCUProjects"));
    roots.push_back(winpath::Join(winpath::Dir(exeDir), "MCUProjects"));
  }
  return UniqueStrings(roots);
}

// A non-blank manifest value wins and is returned as it stands, untrimmed; the readme is consulted
// only after that, and the placeholder comes last.
std::string GuessSeriesFrom(std::string_view manifestSeries, const std::optional<std::string>& readme) {
  if (!core::IsBlank(manifestSeries)) return std::string(manifestSeries);
  if (readme)
    if (std::string series = SeriesFromReadme(*readme); !series.empty()) return series;
  return kUnknownSeries;
}

std::string SeriesFromReadme(std::string_view readme) {
  for (const std::string& line : core::Split(readme, "\n")) {
    if (line.find("Tarvox") == std::string::npos) continue;
    for (const std::string& word : core::Fields(line)) {
      // Strips Markdown marks and both ASCII and full-width punctuation, so a word written as
      // `R12x`, gives R12x. The first word that fits is returned, and the test is case-sensitive.
      const std::string w = core::Trim(word, "`*\xEF\xBC\x9A:\xEF\xBC\x8C,\xE3\x80\x82");  // ` * ： : ， , 。
      if (core::HasPrefix(w, "R") && core::HasSuffix(w, "x")) return w;
    }
  }
  return "";
}

// Yields lowercase ASCII letters, digits, dots, underscores and hyphens, never an empty string.
// "My App!" becomes "my-app": the space turns into a hyphen, and the one made from "!" is trimmed
// off the end.
std::string Slugify(std::string_view text) {
  const std::string lower = core::ToLower(core::TrimSpace(text));
  std::string out;
  bool inRun = false;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      // A literal hyphen also ends a run, so "a - b" becomes "a---b" and hyphens are not
      // collapsed.
      inRun = false;
    } else if (!inRun) {
      // Every byte of a multi-byte character is outside the set, so a run of characters is a run
      // of bytes here.
      out += '-';
      inRun = true;
    }
  }
  out = core::Trim(out, "-._");
  return out.empty() ? "project" : out;
}

std::string CreationTempPrefix(std::string_view projectName) { return "." + Slugify(projectName) + "-quillmere-"; }

// Accepts what CreationTempPrefix builds followed by decimal digits only, such as
// ".my-app-quillmere-123". Keep the two in step: a changed marker in one must change in the other.
bool IsCreationTempName(std::string_view name) {
  constexpr std::string_view kMark = "-quillmere-";
  // Searching from the end matters because a project name may itself contain the marker; the last
  // one is what separates slug from number.
  const size_t mark = name.rfind(kMark);
  // mark < 2 rejects an empty slug, as in ".-quillmere-1", where the marker starts at 1.
  if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 2) return false;
  const std::string_view slug = name.substr(1, mark - 1), number = name.substr(mark + kMark.size());
  // A slug that Slugify would alter, say one with capitals, cannot have come from
  // CreationTempPrefix.
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos && Slugify(slug) == slug;
}

// Keeps the first spelling of each path, trimmed but not cleaned, in input order; blank items are
// dropped. Cleaning and lowercasing apply only to the key.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : list) {
    std::string t = core::TrimSpace(item);
    if (t.empty()) continue;
    if (!seen.insert(core::ToLower(winpath::Clean(t))).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Blank input and the current directory "." are not roots; they are ruled out before the last
// test, which takes a path that is its own parent as a root.
bool IsFilesystemRoot(std::string_view path) {
  const std::string trimmed = core::TrimSpace(path);
  if (trimmed.empty()) return false;
  const std::string p = winpath::Clean(trimmed);
  if (p == ".") return false;
  const std::string vol = winpath::VolumeName(p);
  if (!vol.empty() && core::EqualFold(p, vol + "\\")) return true;
  return p == winpath::Dir(p);
}

}  // namespace projects
