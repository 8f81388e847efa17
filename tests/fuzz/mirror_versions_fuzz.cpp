// The extension mirror's versions.json and its path check. Input: the list's text, then (after a
// NUL) an extension id to look up; without one, the ids the program asks the mirror for. Beside
// no crash: the file chosen is one the list names, it passes the path check unchanged, and
// neither the package's place in the download cache nor its address on the server leaves the
// mirror's folder, as the system and a web server read them.
#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/mirror.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kCacheDir = "C:\\Users\\dev\\AppData\\Local\\Quillmere\\temp\\downloads\\vscode-extensions";

// A path the check accepted, below the cache folder and below the mirror's address.
void CheckInside(const std::string& file) {
  auto again = vscode::safeVSIXMirrorRelativePath(file);
  FUZZ_CHECK(again && *again == file, core::Quote(file));

  // The cache: the system reads every element as written (no device, no final "." cut off).
  const std::string target = winpath::Join(kCacheDir, winpath::FromSlash(file));
  FUZZ_CHECK(core::HasPrefix(target, std::string(kCacheDir) + "\\"), core::Quote(file) + " -> " + target);
  for (const std::string& e : core::Split(target.substr(kCacheDir.size() + 1), "\\")) {
    FUZZ_CHECK(!e.empty() && e != "." && e != ".." && e.find(':') == std::string::npos, core::Quote(target));
    FUZZ_CHECK(e.back() != '.' && e.back() != ' ' && !fuzz::OpensDevice(e), core::Quote(target));
  }

  // The address, "<software folder>/vscode-extensions/" and the file: nothing a server reads as
  // other than a path (query, fragment, escapes), and no ".." segment to climb out of the folder.
  FUZZ_CHECK(file.find_first_of("?#%\\") == std::string::npos, core::Quote(file));
  std::vector<std::string> segments;
  for (const std::string& seg : core::Split(file, "/")) {
    if (seg == ".") continue;
    FUZZ_CHECK(seg != "..", core::Quote(file));
    segments.push_back(seg);
  }
  FUZZ_CHECK(!segments.empty() && !segments.back().empty(), core::Quote(file));
}

void CheckLookup(std::string_view list, const std::string& id) {
  auto file = vscode::vscodeMirrorFileFromList(list, id);
  if (!file) {
    const std::string& why = file.error().text;
    FUZZ_CHECK(vscode::IsExtensionMirrorMissing(file.error()) || core::HasPrefix(why, "读取 VS Code 插件镜像清单失败：") ||
                   core::HasPrefix(why, "插件镜像清单包含无效文件路径："),
               why);
    return;
  }
  CheckInside(*file);
  // The file is one the list names for that id.
  auto doc = core::ParseJSON(list);
  FUZZ_CHECK(doc && doc->is_object() && doc->contains("extensions"), *file);
  bool named = false;
  for (const auto& e : (*doc)["extensions"]) {
    if (!e.is_object() || !e.contains("file") || !e["file"].is_string()) continue;
    if (!e.contains("id") || !e["id"].is_string() || !core::EqualFold(core::TrimSpace(e["id"].get<std::string>()), core::TrimSpace(id)))
      continue;
    auto safe = vscode::safeVSIXMirrorRelativePath(e["file"].get<std::string>());
    if (safe && *safe == *file) named = true;
  }
  FUZZ_CHECK(named, *file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string& list = parts[0];

  // The check alone, on the whole text and on each of its lines.
  if (auto file = vscode::safeVSIXMirrorRelativePath(list)) CheckInside(*file);
  for (const std::string& line : core::Split(list, "\n"))
    if (auto file = vscode::safeVSIXMirrorRelativePath(line)) CheckInside(*file);

  if (!parts[1].empty()) {
    CheckLookup(list, parts[1]);
  } else {
    for (const char* id : {"marus25.cortex-debug", "anthropic.claude-code", "ms-vscode.cpptools", "MS-VSCODE.CPPTOOLS "})
      CheckLookup(list, id);
  }
  return 0;
}
