// The machine's processes as `tasklist /FO CSV /NH` prints them, which the VS Code installer's watch
// and the processes that keep VS Code's files open are found in. Input: an output, then (after a
// NUL byte) image names one a line and (after another) process ids of 8 bytes each, little-endian,
// for a listing written here as tasklist writes it. Beside no crash: every line that is not blank
// gives one process, in order; its image is the line's first field, as long as the text before
// the first "," separator, without quotes and blanks at its ends, in ASCII lower case; its id is
// the number of the second field when that field is 1 to 10 digits of a number of 32 bits, and 0
// otherwise; and a listing of images and ids written as tasklist writes it reads back as them.
#include <cstring>

#include "internal/devenv/tasklist.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr uint64_t kPidLimit = 0xFFFFFFFF;

// The lines as the output holds them: cut at line feeds, white space cut from their ends, blank
// ones left out.
std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  for (const std::string& raw : core::Split(out, "\n")) {
    std::string line = core::TrimSpace(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first field: up to the first "," separator, quotes and blanks cut from both ends.
std::string Image(std::string_view line) {
  std::string_view field = line.substr(0, line.find("\",\""));
  while (!field.empty() && (field.front() == '"' || field.front() == ' ')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == '"' || field.back() == ' ')) field.remove_suffix(1);
  return Lower(std::string(field));
}

uint32_t Pid(std::string_view line) {
  const size_t sep = line.find("\",\"");
  if (sep == std::string_view::npos) return 0;
  std::string_view field = line.substr(sep + 3);
  field = field.substr(0, field.find('"'));
  if (field.empty() || field.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= kPidLimit ? static_cast<uint32_t>(v) : 0;
}

std::string Show(const process::ProcessEntry& p) { return core::Quote(p.image) + " " + std::to_string(p.pid); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  const std::vector<std::string> lines = Lines(parts[0]);
  const std::vector<process::ProcessEntry> listed = devenv::TasklistProcesses(parts[0]);
  FUZZ_CHECK(listed.size() == lines.size(), std::to_string(listed.size()) + " processes for " +
                                                std::to_string(lines.size()) + " lines");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string shown = core::Quote(lines[i]) + " -> " + Show(listed[i]);
    FUZZ_CHECK(listed[i].image == Image(lines[i]), shown);
    FUZZ_CHECK(listed[i].pid == Pid(lines[i]), shown);
  }
  const std::vector<std::string> names = devenv::TasklistImageNames(parts[0]);
  FUZZ_CHECK(names.size() == listed.size(), parts[0]);
  for (size_t i = 0; i < names.size(); ++i) FUZZ_CHECK(names[i] == listed[i].image, names[i]);

  // A listing as tasklist writes it: images that hold no quote and no line end (and are not the
  // one name "," that spells a separator with the quotes around it), numbers in decimal.
  std::vector<std::string> images;
  for (const std::string& line : core::Split(parts[1], "\n")) {
    const std::string image = core::TrimSpace(line);
    if (!image.empty() && image != "," && image.find('"') == std::string::npos && image.find('\r') == std::string::npos)
      images.push_back(image);
  }
  std::string listing;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < images.size(); ++i) {
    uint64_t id = 0;
    if ((i + 1) * sizeof id <= parts[2].size()) std::memcpy(&id, parts[2].data() + i * sizeof id, sizeof id);
    ids.push_back(id);
    listing += "\"" + images[i] + "\",\"" + std::to_string(id) + "\",\"Console\",\"1\",\"10,240 K\"\r\n";
  }
  const std::vector<process::ProcessEntry> back = devenv::TasklistProcesses(listing);
  FUZZ_CHECK(back.size() == images.size(), listing);
  for (size_t i = 0; i < images.size(); ++i) {
    FUZZ_CHECK(back[i].image == Lower(images[i]), listing + " -> " + Show(back[i]));
    FUZZ_CHECK(back[i].pid == (ids[i] <= kPidLimit ? ids[i] : 0), listing + " -> " + Show(back[i]));
  }
  return 0;
}
