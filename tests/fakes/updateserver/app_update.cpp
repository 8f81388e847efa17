/*
 * Publishes an application release on the fake update server: the same package bytes go to the
 * fallback path and to each mirror path, and a manifest entry then ties these addresses to a size
 * and a digest. The files are stored before the entry, so a client that reads the entry finds them
 * in place. The demo builds a release from an executable on disk and passes it through the same
 * steps.
 */
#include "tests/fakes/updateserver/app_update.h"

#include <windows.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/zipfile.h"

namespace fakes {

std::string AppPackage(const std::string& exe) {
  return BuildZip({ZipFile("Quillmere.exe", exe), ZipFile("README.txt", "Quillmere update package\n")});
}

std::string AppReleaseFile(const AppRelease& release) {
  return release.file.empty() ? "quillmere/Quillmere-" + release.version + ".zip" : release.file;
}

void PublishAppRelease(UpdateServer& server, const AppRelease& release) {
  const std::string file = AppReleaseFile(release);
  const std::string fallback = std::string(UpdateServer::kSoftwareDir) + file;
  server.Put(fallback, release.package);
  nlohmann::ordered_json sources = nlohmann::ordered_json::array();
  for (int i = 1; i <= release.mirrors; ++i) {
    const std::string path = "/mirrors/app-" + std::to_string(i) + "/" + file;
    server.Put(path, release.package);
    sources.push_back({{"name", "mirror " + std::to_string(i)}, {"url", server.URL() + path}, {"kind", "range"}});
  }
  // The size comes from the package even when the digest is overridden, so a test can publish a
  // download of the right length that fails its hash check.
  nlohmann::ordered_json entry = {{"id", release.id},
                                  {"name", "Quillmere"},
                                  {"version", release.version},
                                  {"releaseNotes", release.releaseNotes},
                                  {"file", file},
                                  {"archive", release.archive},
                                  {"sha256", release.sha256.empty() ? UpdateServer::SHA256Hex(release.package)
                                                                    : release.sha256},
                                  {"size", static_cast<int64_t>(release.package.size())},
                                  {"sources", sources},
                                  {"fallbackUrl", server.URL() + fallback}};
  server.EditManifest([&](nlohmann::ordered_json& m) {
    auto& apps = m["applications"];
    // A missing key has just been created as null, so this also covers a manifest without
    // applications.
    if (!apps.is_array()) apps = nlohmann::ordered_json::array();
    for (auto& a : apps) {
      if (a.value("id", "") == release.id) {
        a = entry;
        // Leaves only the lambda; replacing in place keeps the entry's position.
        return;
      }
    }
    apps.push_back(entry);
  });
}

void PublishAppUpdateDemo(UpdateServer& server) {
  wchar_t self[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  // The call returns 0 on failure and the buffer size when the path was truncated.
  if (n == 0 || n >= MAX_PATH * 4) return;
  auto exe = core::ReadFile(winpath::Join(winpath::Dir(core::Narrow(std::wstring_view(self, n))), "Quillmere.exe"));
  if (!exe) return;
  AppRelease r;
  r.version = "v1.0.1";
  r.releaseNotes = "演示版本：安装后 Quillmere 会替换为同一程序并重新启动。\n- 更新程序等待 Quillmere 退出后替换并启动新版本";
  r.package = AppPackage(*exe);
  PublishAppRelease(server, r);
}

}  // namespace fakes
