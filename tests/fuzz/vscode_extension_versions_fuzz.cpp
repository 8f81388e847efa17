// VS Code's `--list-extensions --show-versions` output, which the profile's extension versions are
// read from when its own list cannot be. Input: an output, then (after a NUL byte) lines
// "<id>@<version>" of a listing written here as VS Code writes it (ids in their own letter case,
// line ends CR LF). Beside no crash: the ids read are those of the lines that have one, each the
// text before the line's first "@" trimmed and in ASCII lower case, and each with the version of
// the last of its lines: the text after that "@", trimmed, or nothing for a line without one; and
// the written listing reads back as its ids in lower case with their versions.
#include <map>

#include "internal/platform/core/strutil.h"
#include "internal/vscode/cli_runner.h"
#include "tests/fuzz/fuzz.h"

namespace {

using Versions = std::map<std::string, std::string>;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The rule above, from the last line up: the first line met of an id gives its version.
Versions Want(std::string_view output) {
  const std::vector<std::string> lines = core::Split(output, "\n");
  Versions out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = core::TrimSpace(*it);
    const size_t at = line.find('@');
    const std::string id = Lower(core::TrimSpace(line.substr(0, at)));
    if (id.empty() || out.count(id)) continue;
    out[id] = at == std::string::npos ? "" : core::TrimSpace(line.substr(at + 1));
  }
  return out;
}

std::string Show(const Versions& v) {
  std::string out;
  for (const auto& [id, version] : v) out += core::Quote(id) + "=" + core::Quote(version) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const Versions read = vscode::decodeVSCodeExtensionVersions(parts[0]);
  const Versions want = Want(parts[0]);
  FUZZ_CHECK(read == want, Show(read) + " for " + Show(want));
  for (const auto& [id, version] : read) FUZZ_CHECK(id == Lower(id) && id == core::TrimSpace(id), id);

  // A listing as VS Code writes it: ids of letters, digits, ".", "-" and "_"; versions without "@"
  // or line ends.
  std::string listing;
  Versions written;
  for (const std::string& line : core::Split(parts[1], "\n")) {
    const size_t at = line.find('@');
    if (at == std::string::npos || at == 0) continue;
    const std::string id = line.substr(0, at), version = core::TrimSpace(line.substr(at + 1));
    if (id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") != std::string::npos ||
        version.find_first_of("@\r\n") != std::string::npos)
      continue;
    listing += id + "@" + version + "\r\n";
    written[Lower(id)] = version;
  }
  const Versions back = vscode::decodeVSCodeExtensionVersions(listing);
  FUZZ_CHECK(back == written, listing + " -> " + Show(back));
  return 0;
}
