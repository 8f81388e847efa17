/*
 * Publishes the chip tool area as plain files on an UpdateServer: a catalog and an index page for
 * the folder, then an update index and a numbered version folder per series. The JSON and HTML
 * builders only return text, and the Publish functions choose the paths. Passing another folder or
 * server yields a mirror with the same layout.
 */
#include "tests/fakes/updateserver/tarvox.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/zipfile.h"

namespace fakes {
namespace {

std::string BesideProgram(const std::string& name) {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return winpath::Join(winpath::Dir(core::Narrow(std::wstring_view(buf, n))), name);
}

}  // namespace

std::string TarvoxCatalogJSON(const std::vector<std::string>& series, const std::string& mirrorBaseUrl) {
  nlohmann::ordered_json j;
  j["series"] = series;
  // The key is left out entirely when there is no mirror, rather than written as an empty string.
  if (!mirrorBaseUrl.empty()) j["mirrorBaseUrl"] = mirrorBaseUrl;
  return j.dump(2);
}

void PublishTarvoxCatalog(UpdateServer& server, const std::vector<std::string>& series, const std::string& mirrorBaseUrl,
                          const std::string& folder) {
  server.Put(folder + "/series.json", TarvoxCatalogJSON(series, mirrorBaseUrl), "application/json");
}

std::string TarvoxIndexPage(const std::vector<std::string>& hrefs) {
  std::string html = "<html><head><title>Index of /update/tarvox/</title></head><body><pre>\n";
  for (const auto& h : hrefs) html += "<a href=\"" + h + "\">" + h + "</a>\n";
  return html + "</pre></body></html>\n";
}

void PublishTarvoxIndexPage(UpdateServer& server, const std::vector<std::string>& hrefs, const std::string& folder) {
  // Published paths are matched exactly, so the listing answers only with the final "/".
  server.Put(folder + "/", TarvoxIndexPage(hrefs), "text/html");
}

std::string TarvoxUpdateIndexJSON(int64_t version, const std::vector<TarvoxFile>& files) {
  nlohmann::ordered_json j;
  // Created as an array up front so that a series without files gets [] and not null, as P50x does
  // in the demo.
  j["DownUrlToSaveAddr"] = nlohmann::ordered_json::array();
  for (const auto& f : files) j["DownUrlToSaveAddr"].push_back({{"Key", f.key}, {"Value", f.value}});
  j["NewVersion"] = version;
  return j.dump(2);
}

void PublishTarvoxSeries(UpdateServer& server, const std::string& series, int64_t version,
                         const std::vector<TarvoxFile>& files, const std::string& folder) {
  const std::string base = folder + "/" + series;
  server.Put(base + "/UpdateIndex.txt", TarvoxUpdateIndexJSON(version, files), "text/plain");
  for (const auto& f : files) {
    // For M71x in the demo this gives /update/tarvox/M71x/1007/Drom.exe. The version in the path
    // is the same number the index carries as NewVersion.
    const std::string path = base + "/" + std::to_string(version) + "/" + f.key;
    server.Put(path, f.bytes);
    const std::string side = path + ".sha256";
    // Clears the sidecar of an earlier publish, since the None case below writes nothing and would
    // otherwise leave it in place.
    server.Remove(side);
    switch (f.sidecar) {
      case TarvoxSidecar::Match:
        server.Put(side, UpdateServer::SHA256Hex(f.bytes) + "  " + f.key + "\n", "text/plain");
        break;
      case TarvoxSidecar::Wrong:
        // Hashing the bytes with one more character gives a digest of the right form that does not
        // belong to the file.
        server.Put(side, UpdateServer::SHA256Hex(f.bytes + "x") + "  " + f.key + "\n", "text/plain");
        break;
      case TarvoxSidecar::NoDigest:
        server.Put(side, "not a digest\n", "text/plain");
        break;
      case TarvoxSidecar::None:
        break;
    }
  }
}

void PublishTarvoxDemo(UpdateServer& server) {
  auto older = core::ReadFile(BesideProgram("fake_drom.exe"));
  auto newer = core::ReadFile(BesideProgram("fake_drom_v1010.exe"));
  // Both programs are read before anything is published, so the demo's chip tool area appears
  // whole or not at all.
  if (!older || !newer) return;
  PublishTarvoxCatalog(server, {"R90x", "M71x", "P50x"});
  PublishTarvoxIndexPage(server, {"../", "R90x/", "M71x/", "P50x/"});
  PublishTarvoxSeries(server, "R90x", 1010,
                      {{"R90x.zip", "", BuildZip({ZipFile("Drom.exe", *newer), ZipFile("readme.txt", "Tarvox R90x\n")})}});
  PublishTarvoxSeries(server, "M71x", 1007, {{"Drom.exe", "", *older}});
  // Version 0 with no files still publishes an UpdateIndex.txt, so a client gets an index with an
  // empty list and not a 404.
  PublishTarvoxSeries(server, "P50x", 0, {});
}

}  // namespace fakes
