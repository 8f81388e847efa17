// The names the self-update gives the package it downloads into its staging folder and the folder
// it unpacks it into, from the manifest entry's file and version. Input: the entry's file, then
// (after a NUL byte) its version. Beside no crash: each name stays one element of the staging
// folder that the folder holds as a plain file under that very name (not empty, "." or "..", no
// separator, no ":" that would name a stream, no control or other character no name holds, no
// final "." or blank, no device name), joined to the folder it lies directly in it under that
// name; the package keeps the entry's own name whenever that is such a name; and the folder is
// never the package itself.
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/update.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kStaging = "C:\\Users\\dev\\AppData\\Local\\Quillmere\\temp\\updates";

bool PlainElement(std::string_view n) {
  if (n.empty() || n == "." || n == ".." || n.back() == '.' || n.back() == ' ' || fuzz::OpensDevice(n)) return false;
  for (char c : n)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return false;
  return true;
}

void CheckElement(const std::string& name, const std::string& what) {
  FUZZ_CHECK(PlainElement(name), what);
  const std::string path = winpath::Join(kStaging, name);
  FUZZ_CHECK(winpath::Dir(path) == kStaging && winpath::Base(path) == name, what + " -> " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  download::ManifestApplication entry;
  entry.File = parts[0];
  entry.Version = parts[1];
  const std::string name = settings::UpdatePackageFileName(entry);
  const std::string shown = core::Quote(entry.File) + " " + core::Quote(entry.Version) + " -> " + core::Quote(name);
  CheckElement(name, shown);
  const size_t sep = entry.File.find_last_of("/\\");
  const std::string own = core::TrimSpace(sep == std::string::npos ? entry.File : entry.File.substr(sep + 1));
  if (PlainElement(own)) FUZZ_CHECK(name == own, shown);

  const std::string folder = settings::UpdateUnpackFolderName(name);
  CheckElement(folder, shown + " -> " + core::Quote(folder));
  FUZZ_CHECK(!core::EqualFold(folder, name), shown + " -> " + core::Quote(folder));
  return 0;
}
