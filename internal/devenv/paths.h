// Where the development environment's files live, and the small pure functions over folder paths,
// PATH lists and installer argument texts that the environment job shares.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace devenv {

/// <localAppData>\Quillmere\Toolchain when the trimmed localAppData is not blank, else
/// <userHome>\Quillmere\Toolchain.
std::string DefaultInstallDir(std::string_view localAppData, std::string_view userHome);

/// <localAppData>\Programs\Microsoft VS Code when the trimmed localAppData is not blank, else
/// <userHome>\AppData\Local\Programs\Microsoft VS Code.
std::string DefaultVSCodeInstallDir(std::string_view localAppData, std::string_view userHome);

/// <base>\Quillmere\temp\downloads, the base being the trimmed localAppData, else the system's
/// per-user cache folder, else the system temporary folder.
std::string DownloadDir(std::string_view localAppData);

/// Whether two paths name the same folder: both made absolute (left as they are when that fails)
/// and cleaned, then compared ignoring case.
bool SamePath(std::string_view a, std::string_view b);

/// A PATH value split at ";", each piece trimmed of blanks, empty pieces dropped. Quotes stay,
/// variables are not expanded, duplicates stay.
std::vector<std::string> SplitPathList(std::string_view value);

/// Whether some entry of the list has the same normal form as `entry` (double quotes around it
/// removed, cleaned, every letter lower-cased, trailing backslashes removed).
bool PathListContains(const std::vector<std::string>& list, std::string_view entry);

/// The entries of a PATH value that cmd searches for a program: split at the ";" outside double
/// quotes, each trimmed of blanks, blank ones dropped; a quote that no later quote closes takes
/// the rest of the value into one entry, which names no folder and is left out.
std::vector<std::string> CmdSearchedPathEntries(std::string_view value);

/// What a sync of the user PATH makes of its stored value: the value's entries
/// (splitStoredPathValue) without those `isRemoved` picks, then each trimmed, non-blank entry of
/// `add` that the list does not hold yet (PathListContains, entries added before included),
/// appended in order; one holding a ";" is appended between double quotes. `write` is false when
/// that list is the value's own entries as they stand, also after an entry was taken out and put
/// back in its place; a value written as the list joined with ";" then plans no write again.
/// Every entry of `add` must then be among the entries cmd searches in the value as the sync
/// leaves it (CmdSearchedPathEntries). When one is not, which a quote left open hides: a value
/// that shows them all once written as its entries (a lone quote left out) is written so;
/// otherwise nothing is changed (the value's entries, nothing removed or added, no write), the
/// entries of `add` the value hides are in `notAdded`, and `openQuote` is the first entry with an
/// odd number of double quotes.
struct UserPathSync {
  std::vector<std::string> entries;   // the list to write
  std::vector<std::string> removed;   // as they stood in the value
  std::vector<std::string> added;     // as written
  std::vector<std::string> notAdded;  // trimmed, as asked
  std::string openQuote;              // with notAdded: the entry holding the quote left open
  bool write = false;
};
UserPathSync PlanUserPathSync(std::string_view stored, const std::vector<std::string>& add,
                              const std::function<bool(std::string_view entry)>& isRemoved);

/// Whether `entry` lies at or below `root` and names one of the toolchain's own PATH folders
/// (ends with \gcc-arm-none-eabi\bin, \openocd\bin or \make). False for an empty root.
bool IsManagedToolchainPath(std::string_view entry, std::string_view root);

/// The PATH the program passes to children from now on: `entries` first, then the current PATH
/// without duplicates and without managed tool folders below `root` that are not among `entries`.
/// Sets the process variable; other processes are not told.
void PrependProcessPath(const std::vector<std::string>& entries, std::string_view root);
/// The list PrependProcessPath sets, computed from a given current PATH value.
std::vector<std::string> PrependedPathList(const std::vector<std::string>& entries, std::string_view currentPath,
                                           std::string_view root);

/// An installer's argument text as separate arguments: split at runs of white space, except that
/// everything from the first " /DIR=" or " /D=" on is one last argument (install folders may hold
/// blanks).
std::vector<std::string> SplitWindowsArgs(std::string_view text);

/// Console output of a child as text (the platform decoder).
std::string DecodeCommandOutput(std::string_view bytes);

}  // namespace devenv
