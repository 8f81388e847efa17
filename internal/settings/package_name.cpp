// The names the update gives its package and the folder it unpacks into, from the manifest's
// texts. Pure code: no Windows headers.
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/update.h"
#include "internal/settings/version.h"

namespace settings {
namespace {

// Characters no Windows file name holds.
bool Forbidden(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

// A name the staging folder holds as a plain file, under that very name.
bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (Forbidden(c)) return false;
  return name.back() != '.' && name.back() != ' ' && !winpath::IsDeviceName(name);
}

}  // namespace

std::string_view PackageFileElement(std::string_view file) {
  const size_t sep = file.find_last_of("/\\");
  return sep == std::string_view::npos ? file : file.substr(sep + 1);
}

std::string UpdatePackageFileName(const download::ManifestApplication& entry) {
  const std::string name = core::TrimSpace(PackageFileElement(entry.File));
  // ".." would put the package beside the staging folder instead of inside it.
  if (PlainFileName(name)) return name;
  std::string version = NormalizeVersion(entry.Version);
  for (char& c : version)
    if (c == ' ' || Forbidden(c)) c = '_';
  return "Quillmere-" + version + ".exe";
}

std::string UpdateUnpackFolderName(std::string_view packageFileName) {
  std::string name = "Quillmere-" + std::string(packageFileName.substr(0, packageFileName.find_last_of('.')));
  while (name.back() == '.' || name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace settings
