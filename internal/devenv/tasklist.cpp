// The machine's processes as `tasklist /FO CSV /NH` prints them. Pure code: no Windows headers.
#include "internal/devenv/tasklist.h"

#include <cstdint>

#include "internal/platform/core/strutil.h"

namespace devenv {

std::vector<process::ProcessEntry> TasklistProcesses(std::string_view output) {
  std::vector<process::ProcessEntry> listed;
  for (const std::string& raw : core::Split(output, "\n")) {
    const std::string line = core::TrimSpace(raw);
    if (line.empty()) continue;
    // Looks for quote, comma, quote rather than a bare comma, so a comma inside an image name does
    // not cut it. Without the separator the whole line is the name and the pid stays 0.
    const size_t end = line.find("\",\"");
    std::string image = line.substr(0, end);
    while (!image.empty() && (image.front() == '"' || image.front() == ' ')) image.erase(0, 1);
    while (!image.empty() && (image.back() == '"' || image.back() == ' ')) image.pop_back();
    process::ProcessEntry p;
    p.image = core::ToLowerASCII(image);
    if (end != std::string::npos) {
      // In "cmd.exe","42","Console" the separator is at 8, so the id runs from 11 up to the quote
      // at 13.
      const size_t from = end + 3, to = line.find('"', from);
      const std::string id = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
      uint64_t pid = 0;
      // Ten digits are enough for the largest 32-bit id; a longer field is refused, so a wrapped
      // sum is never used.
      bool digits = !id.empty() && id.size() <= 10;
      for (const char c : id) {
        if (c < '0' || c > '9') digits = false;
        else pid = pid * 10 + static_cast<uint64_t>(c - '0');
      }
      if (digits && pid <= UINT32_MAX) p.pid = static_cast<uint32_t>(pid);
    }
    listed.push_back(std::move(p));
  }
  return listed;
}

std::vector<std::string> TasklistImageNames(std::string_view output) {
  std::vector<std::string> names;
  // The entries are temporaries of this call, so their names can be moved out.
  for (process::ProcessEntry& p : TasklistProcesses(output)) names.push_back(std::move(p.image));
  return names;
}

}  // namespace devenv
