// The installed-program names the uninstall runs the uninstaller of: VS Code's two setups and
// SEGGER's J-Link package, by the DisplayName of an installed-program entry. Input: the name.
// Beside no crash: a name is VS Code's exactly when, blanks cut from its ends and ASCII letters
// folded, it is "microsoft visual studio code" with or without " (user)"; it is J-Link's exactly
// when it is "j-link" with an optional "segger " before it, an optional " software and
// documentation pack" after it and then nothing or a version (" v", a digit, then digits, letters
// and dots), as this target reads those forms, each way of taking the optional parts tried; no
// name is both; the answer is the same for the name in other letter case and with blanks around
// it; and the two products' records ask these very tests, J-Link's elevated and from the
// machine's list only, VS Code's also from the user's.
#include <string>
#include <string_view>

#include "internal/platform/core/strutil.h"
#include "internal/uninstall/items.h"
#include "tests/fuzz/fuzz.h"

namespace {

std::string Fold(std::string_view name) {
  std::string s = core::TrimSpace(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool VersionTail(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() < 3 || s.substr(0, 2) != " v" || s[2] < '0' || s[2] > '9') return false;
  for (char c : s.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) return false;
  return true;
}

bool JLink(std::string_view folded) {
  for (std::string_view lead : {"", "segger "})
    for (std::string_view pack : {"", " software and documentation pack"}) {
      const std::string head = std::string(lead) + "j-link" + std::string(pack);
      if (folded.substr(0, head.size()) == head && VersionTail(folded.substr(head.size()))) return true;
    }
  return false;
}

bool VSCode(std::string_view folded) {
  return folded == "microsoft visual studio code" || folded == "microsoft visual studio code (user)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(fuzz::Text(data, size));
  const std::string shown = core::Quote(name);
  const bool vscode = uninstall::isVSCodeDisplayName(name), jlink = uninstall::isJLinkDisplayName(name);
  const std::string folded = Fold(name);
  FUZZ_CHECK(vscode == VSCode(folded), shown);
  FUZZ_CHECK(jlink == JLink(folded), shown);
  FUZZ_CHECK(!(vscode && jlink), shown);

  for (const std::string& other : {core::ToUpperASCII(name), " \t" + core::ToLowerASCII(name) + " \r\n"}) {
    FUZZ_CHECK(uninstall::isVSCodeDisplayName(other) == vscode, shown + " / " + core::Quote(other));
    FUZZ_CHECK(uninstall::isJLinkDisplayName(other) == jlink, shown + " / " + core::Quote(other));
  }

  const uninstall::VendorProduct& v = uninstall::VSCodeVendor();
  const uninstall::VendorProduct& j = uninstall::JLinkVendor();
  FUZZ_CHECK(v.accepts(name) == vscode && j.accepts(name) == jlink, shown);
  FUZZ_CHECK(j.elevated && j.machineOnly && !v.machineOnly, "");
  return 0;
}
