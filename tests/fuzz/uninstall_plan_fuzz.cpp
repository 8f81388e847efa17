// The uninstall helper's plan file as it reads it and the checks it makes of it from the text
// alone, before it looks at the disk. Input: the plan file, then (after a NUL byte) the path the
// helper was given for it; without one, the plan is taken from "plan.json" in the stage it names.
// The plan is checked against the same user's temporary and local data folders written in a few
// ways (slashes, a final separator, another case). Beside no crash: an accepted plan names only
// paths the rules allow, worked out here by its own reading of the paths: its stage is exactly
// one element below the temporary folder, named our prefix and sixteen lower-case hexadecimal
// digits, as the text resolves and as the program will use it; the plan file lies inside that
// stage; the install root is the user's "Quillmere" folder of local data; every item id is one of
// the thirteen; the schema is 1 and the parent's process id fits 32 bits. A plan accepted for
// one way of writing the folders is accepted for all of them, and it writes back to an equal plan.
// The input's members are also laid over a plan as the program writes it for this user, so that a
// file of a member or two is a whole plan and reaches the checks of each member; and after a
// second NUL byte, eight bytes (little-endian) give that plan's parent process id and eight more
// its schema, so that the fuzzer's tracing of comparisons finds the numbers at their limits.
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/uninstall/items.h"
#include "internal/uninstall/plan_check.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The working folder a relative path is taken against.
constexpr std::string_view kWorking = "C:\\Users\\a\\work";

// The program's path form without the system: trimmed, made absolute against the working folder
// (a rooted path on its drive, a drive-relative one from that drive's root), cleaned.
std::string CleanPath(std::string_view path) {
  const std::string t = core::TrimSpace(path);
  if (t.empty()) return "";
  if (winpath::IsAbs(t)) return winpath::Clean(t);
  if (winpath::IsSeparator(t[0])) return winpath::Clean("C:" + t);
  const std::string volume = winpath::VolumeName(t);
  if (!volume.empty()) return winpath::Clean(volume + "\\" + t.substr(volume.size()));
  return winpath::Join(kWorking, t);
}

struct Folders {
  const char* temp;
  const char* localAppData;
};
// One user's folders, each way written.
constexpr Folders kForms[] = {
    {"C:\\Users\\a\\AppData\\Local\\Temp", "C:\\Users\\a\\AppData\\Local"},
    {"C:\\Users\\a\\AppData\\Local\\Temp\\", "C:\\Users\\a\\AppData\\Local\\"},
    {"C:/Users/a/AppData/Local/Temp", "C:/Users/a/AppData/Local"},
    {"c:\\USERS\\A\\appdata\\LOCAL\\temp\\", "C:\\users\\A\\AppData\\local"},
};
// The same folders element by element, lower-case.
const std::vector<std::string> kTemp = {"c:", "users", "a", "appdata", "local", "temp"};
const std::vector<std::string> kRoot = {"c:", "users", "a", "appdata", "local", "quillmere"};

const std::vector<std::string> kKnownIDs = {
    "application",     "local-data",      "toolchain",          "tarvox",     "vscode-profile",
    "vscode-quillmere", "file-association", "credentials",        "vscode-cpptools", "vscode-mcu-debug",
    "vscode-claude-code", "vscode-app",    "jlink-app",
};

// A path's elements as its text resolves: separators of both kinds, relative paths against the
// working folder, "." and empty elements dropped, ".." taking back the element before it (never
// the drive). A path of any other form (a share, a device or "\\?\" path) resolves to a single
// element that no folder here has. Case is kept.
std::vector<std::string> Elements(std::string_view raw) {
  std::string s = core::TrimSpace(raw);
  for (char& c : s)
    if (c == '/') c = '\\';
  if (core::HasPrefix(s, "\\\\")) return {"share:" + s};
  std::string drive = "C:", rest;
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    drive = s.substr(0, 2);
    rest = s.substr(2);
  } else if (!s.empty() && s[0] == '\\') {
    rest = s;
  } else {
    rest = "\\Users\\a\\work\\" + s;
  }
  std::vector<std::string> out = {drive};
  for (const std::string& e : core::Split(rest, "\\")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (out.size() > 1) out.pop_back();
      continue;
    }
    out.push_back(e);
  }
  return out;
}

bool SameFolded(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (core::ToLowerASCII(a[i]) != core::ToLowerASCII(b[i])) return false;
  return true;
}

bool OurStageName(std::string_view name) {
  constexpr std::string_view prefix = "Quillmere-Uninstall-";
  if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Show(const uninstall::Plan& p, const std::string& planPath, const Folders& f) {
  return uninstall::EncodePlan(p) + " at " + core::Quote(planPath) + " with temp " + core::Quote(f.temp) +
         " and local data " + core::Quote(f.localAppData);
}

void CheckAccepted(const uninstall::Plan& p, const std::string& planPath, const Folders& f) {
  const std::string shown = Show(p, planPath, f);
  FUZZ_CHECK(p.schema == 1, shown);
  FUZZ_CHECK(p.parentPid >= 1 && p.parentPid <= 0xFFFFFFFFll, shown);
  FUZZ_CHECK(!core::TrimSpace(p.originalExecutable).empty(), shown);
  for (const std::string& raw : p.itemIds) {
    const std::string id = core::TrimSpace(raw);
    bool known = id.empty();
    for (const std::string& k : kKnownIDs) known = known || id == k;
    FUZZ_CHECK(known, shown + ": item " + core::Quote(raw));
  }
  for (const std::string& id : uninstall::normalizeIDs(p.itemIds)) FUZZ_CHECK(!id.empty(), shown);

  // The stage: the temporary folder and one element of our name, as its text resolves...
  const std::vector<std::string> stage = Elements(p.stageDir);
  FUZZ_CHECK(stage.size() == kTemp.size() + 1 && SameFolded(stage, kTemp, kTemp.size()), shown);
  FUZZ_CHECK(OurStageName(stage.back()), shown);
  // ... and as the program writes it for everything it does in the stage.
  const std::string cleaned = CleanPath(p.stageDir);
  FUZZ_CHECK(core::ToLowerASCII(cleaned) == core::ToLowerASCII(core::Join(kTemp, "\\") + "\\" + stage.back()),
             shown + " -> " + cleaned);
  FUZZ_CHECK(cleaned.substr(cleaned.size() - stage.back().size()) == stage.back(), shown + " -> " + cleaned);
  for (const std::string& e : core::Split(cleaned, "\\"))
    FUZZ_CHECK(!e.empty() && e != "." && e != ".." && !fuzz::OpensDevice(e), shown + " -> " + cleaned);
  FUZZ_CHECK(cleaned.find(':') == 1 && cleaned.find(':', 2) == std::string::npos, shown + " -> " + cleaned);

  // The plan file in the stage.
  const std::vector<std::string> plan = Elements(planPath);
  FUZZ_CHECK(SameFolded(plan, stage, stage.size()), shown);

  // The install root.
  const std::vector<std::string> root = Elements(p.installRoot);
  FUZZ_CHECK(root.size() == kRoot.size() && SameFolded(root, kRoot, kRoot.size()), shown);

  // Written back and read again, the same plan.
  auto back = uninstall::DecodePlan(uninstall::EncodePlan(p));
  FUZZ_CHECK(back.has_value(), shown);
  FUZZ_CHECK(back->schema == p.schema && back->parentPid == p.parentPid &&
                 back->originalExecutable == p.originalExecutable && back->installRoot == p.installRoot &&
                 back->itemIds == p.itemIds && back->stageDir == p.stageDir,
             shown + " -> " + uninstall::EncodePlan(*back));
}

// The plan the program writes for the user of kForms (every member the uninstall reads).
constexpr std::string_view kWritten =
    R"({"schema":1,"parentPid":4242,"originalExecutable":"C:\\Users\\a\\AppData\\Local\\Quillmere\\Quillmere.exe",)"
    R"("installRoot":"C:\\Users\\a\\AppData\\Local\\Quillmere","itemIds":["tarvox"],)"
    R"("stageDir":"C:\\Users\\a\\AppData\\Local\\Temp\\Quillmere-Uninstall-0123456789abcdef"})";

void CheckPlanFile(std::string_view text, const std::string& givenPath) {
  auto plan = uninstall::DecodePlan(text);
  if (!plan) return;
  const std::string planPath = givenPath.empty() ? plan->stageDir + "\\plan.json" : givenPath;
  int accepted = 0;
  for (const Folders& f : kForms) {
    const auto st = uninstall::checkPlanText(planPath, *plan, f.temp, f.localAppData, CleanPath);
    if (!st) continue;
    ++accepted;
    CheckAccepted(*plan, planPath, f);
  }
  FUZZ_CHECK(accepted == 0 || accepted == static_cast<int>(std::size(kForms)), Show(*plan, planPath, kForms[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  CheckPlanFile(parts[0], parts[1]);
  // The same members over the plan as written (later members win, as the reader takes them), and
  // the numbers after them.
  auto members = core::ParseJSON<nlohmann::ordered_json>(parts[0]);
  const bool laid = members && members->is_object() && !members->empty();
  if (!laid && parts[2].size() < sizeof(int64_t)) return 0;
  nlohmann::ordered_json whole = *core::ParseJSON<nlohmann::ordered_json>(kWritten);
  if (laid)
    for (const auto& [key, value] : members->items()) whole[key] = value;
  for (const char* key : {"parentPid", "schema"}) {
    const size_t at = key[0] == 'p' ? 0 : sizeof(int64_t);
    if (parts[2].size() < at + sizeof(int64_t)) break;
    int64_t v;
    std::memcpy(&v, parts[2].data() + at, sizeof v);
    whole[key] = v;
  }
  CheckPlanFile(core::DumpJSON(whole), parts[1]);
  return 0;
}
