// Where a zip entry lands: the rule every extraction applies to the names it reads from an
// archive. Pure code: no Windows headers.
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace archive {

core::Result<std::string> EntryTarget(std::string_view destination, std::string_view name) {
  const auto refuse = [&] { return core::Fail(core::Errorf("zip contains invalid path: {}", name)); };
  // A name with a drive ("C:/x.txt", "C:x.txt") or a stream ("a.txt:s") is no path below the
  // destination, whatever the joined text looks like: a ":" in an element would become a folder
  // named "C:" (which Windows cannot remove) or write into a file's alternate stream.
  if (name.find(':') != std::string_view::npos) return refuse();
  // A Win32 path ends at its first NUL, so another file than the one checked would be written;
  // the other control characters are no part of a Windows name either.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return refuse();
  // The files are created through "\\?\" paths, which keep every name as written; any other
  // program reaches them through the system's own reading, which opens a device for NUL or COM1
  // and cuts a final "." or blank, so it would find another file than the one extracted.
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !winpath::IsSeparator(name[end])) ++end;
    const std::string_view element = name.substr(start, end - start);
    if (!element.empty() && element != "." && element != "..") {
      if (element.back() == '.' || element.back() == ' ' || winpath::IsDeviceName(element)) return refuse();
    }
    start = end + 1;
  }
  // One final path per entry: it is what gets checked and exactly what gets opened. (A path
  // type's join would let a rooted name or a drive letter replace the destination.)
  const std::string dest = winpath::Clean(destination);
  const std::string target = winpath::Join(dest, name);
  const std::string inside = core::HasSuffix(dest, "\\") ? dest : dest + "\\";
  if (target != dest && !core::HasPrefix(target, inside)) return refuse();
  return target;
}

}  // namespace archive
