// Zip entry names as every extraction checks them (archive::EntryTarget). Input: an entry name,
// packed into an archive and read back as the extraction reads it, or a whole archive ("PK")
// whose names are all checked. Beside no crash: a name that is accepted extracts to a path that
// lies in the destination or below it and that every other program, which reads paths the
// system's usual way, reaches as the same file: no "..", drive, ":" or NUL on the way, no device
// name and no element that the system would cut a final "." or blank from.
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/strutil.h"
#include "tests/fakes/zipfile.h"
#include "tests/fuzz/fuzz.h"

namespace {

// Each destination with its root, which ".." never goes above.
const std::pair<const char*, const char*> kDestinations[] = {
    {"C:\\Users\\dev\\AppData\\Local\\Quillmere\\toolchain\\gcc", "C:\\"},
    {"C:\\", "C:\\"},
    {"\\\\server\\share\\q", "\\\\server\\share\\"}};

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

void Check(const std::string& dest, const std::string& root, const std::string& name) {
  auto target = archive::EntryTarget(dest, name);
  if (!target) {
    FUZZ_CHECK(target.error().text == "zip contains invalid path: " + name, target.error().text);
    return;
  }
  const std::string inside = core::HasSuffix(dest, "\\") ? dest : dest + "\\";
  // What another program opens: a Win32 path ends at its first NUL.
  const std::string opened = target->substr(0, target->find('\0'));
  FUZZ_CHECK(*target == opened, core::Quote(name));
  if (opened == dest) return;
  FUZZ_CHECK(core::HasPrefix(opened, inside), core::Quote(name) + " -> " + core::Quote(opened));
  for (const std::string& e : Elements(std::string_view(opened).substr(inside.size()))) {
    FUZZ_CHECK(!e.empty() && e != "." && e != "..", core::Quote(opened));
    FUZZ_CHECK(e.find(':') == std::string::npos, core::Quote(opened));
    FUZZ_CHECK(e.back() != '.' && e.back() != ' ', core::Quote(opened));
    FUZZ_CHECK(!fuzz::OpensDevice(e), core::Quote(opened));
  }
  // And it is the path the name says: the destination's elements, then the name's, "." and ".."
  // resolved (above the root is the root, as the system reads it). A name may step out and back in
  // ("../gcc/x" below "...\\gcc"): what counts is where it ends, checked above.
  std::vector<std::string> at;
  for (const std::string& e : Elements(std::string_view(dest).substr(root.size())))
    if (!e.empty()) at.push_back(e);
  for (const std::string& e : Elements(name)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    at.push_back(e);
  }
  FUZZ_CHECK(root + core::Join(at, "\\") == opened, core::Quote(name) + " -> " + core::Quote(opened));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  std::vector<std::string> names;
  if (core::HasPrefix(in, "PK")) {
    if (auto entries = archive::ListEntriesFromBytes(in))
      for (const archive::EntryInfo& e : *entries) names.push_back(e.name);
  } else {
    // The name as the archive stores it is the name the extraction reads.
    const std::string name(in);
    auto entries = archive::ListEntriesFromBytes(fakes::BuildZip({fakes::ZipFile(name, "x")}));
    FUZZ_CHECK(entries && entries->size() == 1 && (*entries)[0].name == name, core::Quote(name));
    names.push_back(name);
  }
  for (const std::string& name : names)
    for (const auto& [dest, root] : kDestinations) Check(dest, root, name);
  return 0;
}
