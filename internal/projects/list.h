// The user's project list: rebuilt on every load from the list file, legacy list files and a scan
// of the conventional project folders, then written back.
//
// Every load and every Persist runs under the list file's lock (LockListFile, list_lock.h), which
// holds across the program's processes, and the file is always replaced whole, so overlapping page
// calls, or a file association opened beside the window, never read a half-written list nor write
// back a list that misses another's entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"

namespace projects {

/// One project entry. Every field is text; Path is the entry's identity, as first recorded.
struct Summary {
  std::string ID;                      // id
  std::string Name;                    // name
  std::string Path;                    // path
  std::string Chip;                    // chip ("Vesk" stands for an unknown series)
  std::string Board;                   // board, left out when empty
  std::string DevelopmentEnvironment;  // developmentEnvironment
  std::string AIProvider;              // aiProvider
  std::string LastOpenedAt;            // lastOpenedAt, left out when empty (RFC 3339, local time)
  std::string LastModifiedAt;          // lastModifiedAt, left out when empty

  bool operator==(const Summary&) const = default;
};

/// Keys in field order; board, lastOpenedAt and lastModifiedAt left out when empty.
void to_json(nlohmann::ordered_json& j, const Summary& s);

/// The chip text that stands for an unknown series.
inline constexpr const char* kUnknownSeries = "Vesk";

/// <install root>\config\projects.json (relative to the working folder when the root is blank).
std::string ListFilePath(std::string_view installRoot);

/// The `projects` array of a list file's bytes; the first error of the JSON or of a value of the
/// wrong type (no part of the list then). Unknown keys are skipped.
core::Result<std::vector<Summary>> DecodeListFile(std::string_view bytes);
/// A list file's bytes: {"projects": [...]}, two blanks of indentation, keys in field order, no
/// line feed at the end.
std::string EncodeListFile(const std::vector<Summary>& list);
/// The `projects` array of a list file; empty when the file is missing, cannot be read or does not
/// decode (DecodeListFile).
std::vector<Summary> ReadFile(std::string_view path);
/// Sorts the list in place into the list order (SortByLastOpened), creates the file's folder and
/// replaces the file whole with EncodeListFile's bytes. The first failure of the folder or the
/// write is returned.
core::Status Persist(std::string_view path, std::vector<Summary>& list);
/// `entry` first, then every entry of `list` whose path differs from entry's ignoring case (the
/// paths as they are, not cleaned).
std::vector<Summary> UpsertSummary(const std::vector<Summary>& list, const Summary& entry);
/// Stamps lastOpenedAt (RFC 3339 in the time's own offset) on the first entry whose cleaned path
/// equals the trimmed, cleaned `path` ignoring case. False when none matched.
bool TouchOpenedAt(std::vector<Summary>& list, std::string_view path, const core::ZonedTime& at);
/// One list of all: entries without a path are skipped; the first entry of a cleaned, lower-cased
/// path stays where it first appeared, and later ones only fill its empty developmentEnvironment,
/// its chip when empty or the unknown series, and its empty lastModifiedAt.
std::vector<Summary> MergeSummaries(const std::vector<std::vector<Summary>>& lists);
/// The entries whose path is an existing folder with a manifest, each with lastModifiedAt set to
/// the folder's modification time (local RFC 3339).
std::vector<Summary> FilterExistingSummaries(const std::vector<Summary>& list);
/// The trimmed text as RFC 3339; the zero time (year 1, earlier than every stamp) when it does not
/// parse.
core::ZonedTime ParseOpenedAt(std::string_view text);
/// The list order, stable: the later lastOpenedAt first (empty or unparsable counts as the zero
/// time; equal instants are equal whatever their offsets), then the lower-cased names ascending
/// by bytes.
void SortByLastOpened(std::vector<Summary>& list);
/// .pellarin\projects.json below the working folder, its parent, and, when the executable path is
/// known, the executable's folder and that folder's parent; made unique.
std::vector<std::string> LegacyStatePaths(std::string_view workingDir, std::string_view executablePath);
/// The folders whose direct subfolders may be projects, in order, made unique: the default root,
/// <home>\VeskProjects, <home>\MCUProjects, <parent of working>\MCUProjects,
/// <working>\MCUProjects, D:\MCUProjects, D:\Projects\MCUProjects, and when known
/// <executable's folder>\MCUProjects and <its parent>\MCUProjects.
std::vector<std::string> ScanRoots(std::string_view defaultRoot, std::string_view home, std::string_view workingDir,
                                   std::string_view executablePath);
/// The projects directly below one root (subfolders with a manifest; links and creation's
/// temporary folders are skipped), in the order of their names. A root that cannot be read gives
/// none.
std::vector<Summary> ScanRoot(std::string_view root, std::string_view aiProvider);
/// The series of a project folder: the manifest's vesk.tarvoxSeries when set; else the first word
/// of a README.md line naming Tarvox that (stripped of quoting and punctuation) starts with R and
/// ends with x; else the unknown series. An unreadable manifest gives the unknown series at once.
std::string GuessSeries(std::string_view folder);
/// GuessSeries on what was read: the manifest's vesk.tarvoxSeries when not blank (as stored), else
/// the series the README names, else the unknown series.
std::string GuessSeriesFrom(std::string_view manifestSeries, const std::optional<std::string>& readme);
/// The README part of GuessSeries: the first word of a line naming Tarvox that, stripped of
/// quoting and punctuation, starts with R and ends with x; "" when there is none.
std::string SeriesFromReadme(std::string_view readme);

/// The trimmed text lower-cased, every run of characters outside a-z, 0-9, ".", "_" and "-"
/// replaced by one "-", leading and trailing "-", "." and "_" stripped; "project" when nothing is
/// left.
std::string Slugify(std::string_view text);
/// The name prefix of the temporary folder in which creation writes a new project before renaming
/// it into place: "." + Slugify(name) + "-quillmere-", followed by a random decimal number.
std::string CreationTempPrefix(std::string_view projectName);
/// Whether a folder name has the form of such a temporary folder (".<slug>-quillmere-<digits>"):
/// one a creation left behind when the program ended halfway, never a project of its own.
bool IsCreationTempName(std::string_view name);
/// The trimmed, non-blank texts in first-seen order, a text dropped when its cleaned, lower-cased
/// form came before. The kept text is the trimmed one.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list);
/// True when the path can be examined; false without error when it does not exist; the error for
/// any other failure.
core::Result<bool> PathExists(std::string_view path);
/// Whether the trimmed, cleaned path is a drive root ("C:\"), a share root, or otherwise its own
/// parent folder. False for a blank path and ".".
bool IsFilesystemRoot(std::string_view path);

/// An entry made while another process held the list past the wait (so that it could not be
/// written) waits as a file of its own, a list file of that one entry under a new random name in
/// <the list file's folder>\projects-pending, written without the list's lock: every load lists it
/// and the choice of ports knows its port meanwhile, and the first load that can write the list
/// moves it there.
core::Status KeepPendingEntry(std::string_view listPath, const Summary& entry);
/// A waiting entry and the file that holds it.
struct PendingEntry {
  std::string File;
  Summary Entry;  // empty for a file that does not decode
};
/// The waiting entries of the list at `listPath`, read without its lock.
std::vector<PendingEntry> ReadPendingEntries(std::string_view listPath);

/// What a load of the merged list reads from.
struct LoadInputs {
  std::string InstallRoot;         // the list file is <install root>\config\projects.json
  std::string WorkingDir;          // "." when blank
  std::string Home;
  std::string DefaultProjectRoot;  // first of the scan roots
  std::string DefaultAIProvider;   // given to scanned entries; "codex" when blank
  std::string ExecutablePath;      // the program's own path; "" when unknown
};

/// The merged, filtered and sorted project list: the waiting entries (KeepPendingEntry) first, then
/// the list file, the legacy list files and the scan roots. Rewrites the list file unless every
/// source and the result are empty; once it is written, the waiting entries it took are removed.
/// Never fails: unreadable sources count as empty.
std::vector<Summary> LoadMergedSummaries(const LoadInputs& in);

/// The project folders the waiting entries (KeepPendingEntry), the list file and the legacy list
/// files name, as stored, without the scan of the project roots and without writing anything: the
/// projects the program knows wherever they lie (the choice of a new MCP port avoids theirs as
/// well).
std::vector<std::string> ListedProjectFolders(const LoadInputs& in);

}  // namespace projects
