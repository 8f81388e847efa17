// Finding a folder's manifest file on disk; the manifest's decoding and the rules of its names are
// pure code beside it (manifest.cpp).
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/manifest.h"

namespace projects {

std::string FindManifestPath(std::string_view folder) {
  if (const std::string own = ManifestPathForName(folder, ""); isFile(own)) return own;
  if (const std::string fixed = winpath::Join(folder, "quillmere.zkproject"); isFile(fixed)) return fixed;
  auto entries = core::ReadDir(folder);
  if (!entries) return "";
  const std::string name = FindManifestName(*entries, winpath::Base(winpath::Clean(folder)));
  return name.empty() ? "" : winpath::Join(folder, name);
}

std::string FindManifestName(const std::vector<core::DirEntry>& entries, std::string_view folderName) {
  // The file system ignores letter case, so the folder's own name and the fixed name match in any.
  const std::string own = std::string(folderName) + ".zkproj";
  for (const std::string& wanted : {own, std::string("quillmere.zkproject")})
    for (const core::DirEntry& e : entries)
      if (!e.isDir && core::EqualFold(e.name, wanted)) return e.name;
  // Sorted by the bytes of the name, so "B.zkproj" comes before "a.ZKPROJECT".
  for (const core::DirEntry& e : entries)
    if (!e.isDir && HasManifestExtension(e.name)) return e.name;
  return "";
}

bool isFile(std::string_view path) {
  auto info = core::Stat(path);
  return info && !info->isDir;
}

}  // namespace projects
