#include "internal/platform/applog/applog.h"

#include <windows.h>

#include <mutex>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace applog {

std::string Path() {
  std::string local = core::Getenv("LOCALAPPDATA");
  if (local.empty()) local = winpath::Join(osutil::UserHomeDir(), "AppData", "Local");
  return winpath::Join(local, "Quillmere", "logs", "quillmere.log");
}

void Write(std::string_view message) {
  // One lock for the whole process: appends from different threads never interleave.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string path = Path();
  if (!core::MakeDirs(winpath::Dir(path))) return;  // the line is lost; the log never fails outward
  core::UniqueFile f(::CreateFileW(core::FilePathW(path).c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return;
  std::string line = core::NowRFC3339();
  line += ' ';
  // Messages carry outside text (server answers, program output): a line break in it must not
  // start a line of its own that looks like an entry with its own time and area.
  line += core::SingleLine(message);
  line += '\n';
  DWORD written = 0;
  // A failed or short write is ignored: the log never fails towards the caller.
  ::WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace applog
