// The output of `reg query` and stored PATH values. Beside no crash: key lines are trimmed and
// start with HKEY_; a value line gives the text after its type column as it stands; a PATH value
// split and joined again splits to the same entries.
#include "internal/devenv/discovery.h"
#include "internal/platform/core/strutil.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string& output = parts[1].empty() ? parts[0] : parts[1];
  const std::string name = parts[1].empty() ? "InstallLocation" : parts[0];

  for (const std::string& k : devenv::regQueryKeys(output)) {
    FUZZ_CHECK(core::TrimSpace(k) == k && core::HasPrefix(core::ToUpperASCII(k), "HKEY_"), k);
    FUZZ_CHECK(output.find(k) != std::string::npos, k);
  }
  for (const std::string& v : devenv::regQueryValues(output, name)) {
    FUZZ_CHECK(!v.empty() && v.find('\n') == std::string::npos, v);
    FUZZ_CHECK(output.find(v) != std::string::npos, v);
  }
  // The line reg writes for a value is read back as that value.
  const std::string value = core::TrimSpace(parts[0]);
  if (!value.empty() && value.find_first_of("\r\n") == std::string::npos) {
    const std::string line = "\r\nHKEY_CURRENT_USER\\Software\\X\r\n    DisplayIcon    REG_SZ    " + value + "\r\n";
    const auto got = devenv::regQueryValues(line, "displayicon");
    FUZZ_CHECK(got.size() == 1 && got[0] == value, line);
  }

  // A stored PATH value written back (joined with ";") splits to the same entries.
  const std::vector<std::string> entries = devenv::splitStoredPathValue(parts[0]);
  for (const std::string& e : entries) FUZZ_CHECK(!e.empty() && core::TrimSpace(e) == e, e);
  const std::vector<std::string> again = devenv::splitStoredPathValue(core::Join(entries, ";"));
  FUZZ_CHECK(again == entries, core::Join(entries, ";"));
  FUZZ_CHECK(devenv::uniqueStrings(entries).size() <= entries.size(), "");
  return 0;
}
