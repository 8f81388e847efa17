// The fake update server's chip tool area: the catalog series.json, the folder's index page, and
// per series its UpdateIndex.txt and the files of its numbered version folders with their digest
// sidecars. A mirror is another server (or another folder) with the same layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/updateserver/update_server.h"

namespace fakes {

inline constexpr const char* kTarvoxDir = "/update/tarvox";

/// The series.json text: the names as given, and mirrorBaseUrl when not empty.
std::string TarvoxCatalogJSON(const std::vector<std::string>& series, const std::string& mirrorBaseUrl = "");
/// Publishes series.json at <folder>/series.json (folder defaults to the chip tool folder).
void PublishTarvoxCatalog(UpdateServer& server, const std::vector<std::string>& series,
                          const std::string& mirrorBaseUrl = "", const std::string& folder = kTarvoxDir);
/// An HTML listing with one double-quoted link per target (as given: "R90x/", "../").
std::string TarvoxIndexPage(const std::vector<std::string>& hrefs);
/// Publishes the listing at <folder>/.
void PublishTarvoxIndexPage(UpdateServer& server, const std::vector<std::string>& hrefs,
                            const std::string& folder = kTarvoxDir);

/// How a file's digest is published beside it.
enum class TarvoxSidecar { Match, None, Wrong, NoDigest };

struct TarvoxFile {
  std::string key;    // remote name in the version folder
  std::string value;  // local name as the index carries it ("" for none)
  std::string bytes;
  TarvoxSidecar sidecar = TarvoxSidecar::Match;
};

/// The UpdateIndex.txt text of a version and its files.
std::string TarvoxUpdateIndexJSON(int64_t version, const std::vector<TarvoxFile>& files);
/// Publishes <folder>/<series>/UpdateIndex.txt and every file at <folder>/<series>/<version>/<key>
/// with its sidecar.
void PublishTarvoxSeries(UpdateServer& server, const std::string& series, int64_t version,
                         const std::vector<TarvoxFile>& files, const std::string& folder = kTarvoxDir);

/// The demo: R90x (a zip with Drom.exe at its top, version 1010) and M71x (Drom.exe as a plain
/// file, version 1007), both with the fake chip tool built beside the running program; P50x is
/// listed without a published version.
void PublishTarvoxDemo(UpdateServer& server);

}  // namespace fakes
