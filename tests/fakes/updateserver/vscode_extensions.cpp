/*
 * Builds VSIX packages as zip archives and publishes them on the fake update server.
 * PublishExtensionMirror settles each package's file name and bytes first, then uses the same pair
 * for the upload, the version list and, when asked, the manifest entry, so the three agree. The
 * demo passes a ready-made mirror through that same path.
 */
#include "tests/fakes/updateserver/vscode_extensions.h"

#include "internal/platform/core/strutil.h"
#include "internal/vscode/extensions.h"
#include "tests/fakes/zipfile.h"

namespace fakes {

std::string VSCodeExtensionPath(const std::string& file) { return SoftwarePath("vscode-extensions/" + file); }

std::string VSIXPackage(const std::string& id, const std::string& version, bool claudeBinary) {
  // The first dot splits the id: "acme.tool.x" gives publisher "acme" and name "tool.x". Without a
  // dot, substr(0, npos) takes the whole id, so publisher and name are both the id.
  const size_t dot = id.find('.');
  const nlohmann::ordered_json pkg = {{"publisher", id.substr(0, dot)},
                                      {"name", dot == std::string::npos ? id : id.substr(dot + 1)},
                                      {"version", version}};
  std::vector<ZipEntry> entries = {ZipDir("extension/"), ZipFile("extension/package.json", pkg.dump(2)),
                                   ZipFile("extension/README.md", "# " + id + "\n")};
  if (claudeBinary) entries.push_back(ZipFile("extension/resources/native-binary/claude.exe", "MZ fake claude\n"));
  return BuildZip(entries);
}

std::string MirroredExtensionFile(const MirroredExtension& e) {
  // With the default version and platform, "acme.tool" becomes "acme.tool-1.0.0-win32-x64.vsix".
  return e.file.empty() ? e.id + "-" + e.version + "-" + e.targetPlatform + ".vsix" : e.file;
}

void PublishExtensionMirror(UpdateServer& server, const ExtensionMirror& mirror) {
  nlohmann::ordered_json list = {{"extensions", nlohmann::ordered_json::array()}};
  for (const auto& e : mirror.extensions) {
    const std::string file = MirroredExtensionFile(e);
    const std::string bytes =
        e.bytes.empty() ? VSIXPackage(e.id, e.version, core::EqualFold(e.id, vscode::kClaudeCodeExtensionID)) : e.bytes;
    list["extensions"].push_back(
        {{"id", e.id}, {"version", e.version}, {"targetPlatform", e.targetPlatform}, {"file", file}});
    PutSoftware(server, "vscode-extensions/" + file, bytes, mirror.sidecar);
    // An unlisted package is still uploaded and named in versions.json; only its manifest entry is
    // skipped.
    if (!mirror.listed) continue;
    const nlohmann::ordered_json entry = {{"id", e.id},
                                          {"version", e.version},
                                          {"targetPlatform", e.targetPlatform},
                                          {"file", file},
                                          {"sha256", UpdateServer::SHA256Hex(bytes)},
                                          {"size", static_cast<int64_t>(bytes.size())},
                                          {"sources", nlohmann::ordered_json::array()},
                                          {"fallbackUrl", server.URL() + VSCodeExtensionPath(file)}};
    // The file name is the key: publishing the same file again replaces its entry instead of
    // adding a second one. The return leaves only this lambda, so the loop over the packages goes
    // on.
    server.EditManifest([&](nlohmann::ordered_json& m) {
      auto& entries = m["extensions"];
      for (auto& x : entries) {
        if (x.value("file", "") == file) {
          x = entry;
          return;
        }
      }
      entries.push_back(entry);
    });
  }
  // The list is built anew on each call, so versions.json names only this mirror's packages, while
  // manifest entries of earlier calls stay. Remove withdraws a list that an earlier call
  // published.
  if (mirror.versionList) server.Put(VSCodeExtensionPath("versions.json"), list.dump(2), "application/json");
  else server.Remove(VSCodeExtensionPath("versions.json"));
}

void PublishExtensionMirrorDemo(UpdateServer& server) {
  ExtensionMirror mirror;
  mirror.listed = true;
  for (const auto& spec : vscode::MCUExtensions())
    if (!spec.LocalVSIX) mirror.extensions.push_back(MirroredExtension{spec.ID, "1.0.0"});
  PublishExtensionMirror(server, mirror);
}

}  // namespace fakes
