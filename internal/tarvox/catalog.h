// The chip tool's catalog and update indexes as the update server publishes them, and the names of
// the files an index lists. Pure code: no Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace tarvox {

/// One file of a published version.
struct UpdateFile {
  std::string Key;    // remote name inside the version folder
  std::string Value;  // local name; from its first ";" on ignored; empty means Key
};

struct UpdateIndex {
  std::vector<UpdateFile> DownUrlToSaveAddr;
  int64_t NewVersion = 0;
};

struct Catalog {
  std::vector<std::string> series;
  std::string mirror;  // "" when there is none
};

struct DownloadNames {
  std::string remote;
  std::string local;
};
core::Result<DownloadNames> UpdateDownloadNames(std::string_view key, std::string_view value);
/// Not empty, its own base name, none of "/", "\", ":".
bool SafeUpdateFileName(std::string_view name);

/// The address trimmed of blanks and of every trailing "/".
std::string TrimURL(std::string_view url);

/// The catalog's own spelling of the series whose name matches `name` ignoring letter case; `name`
/// as given when none does.
std::string CatalogSpelling(const std::vector<std::string>& series, std::string_view name);

/// The catalog series.json gives: its series trimmed, those IsSafeSeriesName refuses dropped, and
/// of names that differ only in letter case (one folder on Windows) the first kept (none left is
/// an error), and its mirror when that is an http(s) address. Only the first JSON value is read;
/// keys match ignoring case and a value of the wrong type is an error.
core::Result<Catalog> CatalogFromSeriesJSON(const std::string& text);
/// The catalog of the update server's index page: the targets of its links that end in "/", the
/// one trailing "/" cut, those IsSafeSeriesName refuses dropped and later ones that differ from an
/// earlier one only in letter case dropped; none left is an error. No mirror.
core::Result<Catalog> CatalogFromIndexPage(std::string_view page);
/// A series' UpdateIndex.txt: the first JSON value, decoded as series.json is.
core::Result<UpdateIndex> DecodeUpdateIndex(const std::string& text);

}  // namespace tarvox
