// A child program for process tests:
//   qm_child exit N                 ends with code N
//   qm_child sleep MS [READY]       writes the file READY when given, sleeps, then ends with 0
//   qm_child out TEXT [ERR [CODE]]  writes TEXT to standard output, ERR to standard error
//   qm_child args FILE [ARG...]     writes its arguments, one per line, to FILE
//   qm_child hex-out HEX            writes the bytes given in hex to standard output
//   qm_child flood [BYTES]          writes BYTES (4 MiB when not given) letters without a line
//                                   break to standard output; BYTES -1: until the reader goes away
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"

namespace {

void Put(DWORD which, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(core::Narrow(argv[i]));
  if (a.empty()) return 100;
  if (a[0] == "exit" && a.size() == 2) return std::stoi(a[1]);
  if (a[0] == "sleep" && (a.size() == 2 || a.size() == 3)) {
    if (a.size() == 3 && !core::WriteFileAtomic(a[2], "ready")) return 101;
    ::Sleep(static_cast<DWORD>(std::stoul(a[1])));
    return 0;
  }
  if (a[0] == "out" && a.size() >= 2) {
    Put(STD_OUTPUT_HANDLE, a[1]);
    if (a.size() >= 3) Put(STD_ERROR_HANDLE, a[2]);
    return a.size() >= 4 ? std::stoi(a[3]) : 0;
  }
  if (a[0] == "hex-out" && a.size() == 2) {
    std::string bytes;
    for (size_t i = 0; i + 1 < a[1].size(); i += 2) bytes += static_cast<char>(std::stoi(a[1].substr(i, 2), nullptr, 16));
    Put(STD_OUTPUT_HANDLE, bytes);
    return 0;
  }
  if (a[0] == "flood" && a.size() <= 2) {
    const long long total = a.size() == 2 ? std::stoll(a[1]) : 4ll << 20;
    const std::string chunk(64 * 1024, 'x');
    for (long long done = 0; total < 0 || done < total;) {
      const DWORD n = static_cast<DWORD>(total < 0 ? chunk.size() : std::min<long long>(chunk.size(), total - done));
      DWORD written = 0;
      if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), chunk.data(), n, &written, nullptr)) return 0;
      done += written;
    }
    return 0;
  }
  if (a[0] == "args" && a.size() >= 2) {
    std::string text;
    for (size_t i = 2; i < a.size(); ++i) text += a[i] + "\n";
    return core::WriteFileAtomic(a[1], text) ? 0 : 101;
  }
  return 100;
}
