// Version texts from outside: the update server's and the installed program's versions, the chip
// tool's compact version, the version in an installed extension's folder name and J-Link's
// installed version. Input: two texts cut at a NUL. Beside no crash: every number read is one the
// text spells (a run of its digits; 0 only where the rule says "none"), no more numbers come out
// than the text has runs of digits, the results are no longer than the text allows, and the
// orders are orders (a to b is the reverse of b to a, a text equals itself). Time: libFuzzer's
// limit on each input.
#include <algorithm>

#include "internal/devenv/jlink_support.h"
#include "internal/platform/core/strutil.h"
#include "internal/settings/version.h"
#include "internal/tarvox/version.h"
#include "internal/vscode/extensions.h"
#include "tests/fuzz/fuzz.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The maximal runs of digits of a text, in order.
std::vector<std::string> DigitRuns(std::string_view s) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < s.size();) {
    if (!IsDigit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    runs.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

// A run of digits without its leading zeros ("0" for zeros only).
std::string Canonical(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Whether a run of digits fits a signed 64-bit integer.
bool FitsInt64(std::string_view digits) {
  const std::string c = Canonical(digits);
  const std::string max = "9223372036854775807";
  return c.size() < max.size() || (c.size() == max.size() && c <= max);
}

// The two numbers compared as the runs of digits they are (no size limit).
int CompareRuns(std::string_view a, std::string_view b) {
  const std::string x = Canonical(a), y = Canonical(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x == y ? 0 : (x < y ? -1 : 1);
}

void CheckApplicationVersions(const std::string& a, const std::string& b) {
  const std::vector<int64_t> numbers = settings::VersionNumbers(a);
  const std::vector<std::string> runs = DigitRuns(a);
  if (runs.empty()) {
    FUZZ_CHECK(numbers == std::vector<int64_t>{0}, a);
  } else {
    FUZZ_CHECK(numbers.size() == runs.size(), a);
    for (size_t i = 0; i < runs.size(); ++i) {
      if (FitsInt64(runs[i]))
        FUZZ_CHECK(std::to_string(numbers[i]) == Canonical(runs[i]), a);
      else
        FUZZ_CHECK(numbers[i] == 0, a);  // the rule for a run too large
    }
  }
  FUZZ_CHECK(settings::CompareVersions(a, b) == -settings::CompareVersions(b, a), a + " / " + b);
  FUZZ_CHECK(settings::CompareVersions(a, a) == 0, a);
  FUZZ_CHECK(settings::SameVersion(a, b) == settings::SameVersion(b, a), a + " / " + b);
  FUZZ_CHECK(settings::SameVersion(a, a) == !core::IsBlank(a), a);
  const std::string normal = settings::NormalizeVersion(a);
  FUZZ_CHECK(normal.size() <= std::max<size_t>(a.size() + 1, 8) && normal[0] == 'v', normal);
  FUZZ_CHECK(settings::NormalizeVersion(normal) == normal, normal);
}

void CheckCompactVersion(const std::string& a) {
  auto v = tarvox::CompactVersionInt(a);
  if (!v) return;
  // The digits of the text written one after the other, read as one number.
  std::string digits;
  for (char c : a)
    if (IsDigit(c)) digits += c;
  FUZZ_CHECK(*v >= 0 && std::to_string(*v) == Canonical(digits), a);
}

void CheckExtensionFolder(const std::string& a, const std::string& id) {
  const std::vector<int64_t> numbers = vscode::ExtensionDirectoryVersion(core::ToLowerASCII(id) + "-" + a, id);
  // The leading digits of each dot-separated part, up to the first part without any.
  const std::vector<std::string> parts = core::Split(core::ToLowerASCII(a), ".");
  FUZZ_CHECK(numbers.size() <= parts.size(), a);
  for (size_t i = 0; i < numbers.size(); ++i) {
    size_t n = 0;
    while (n < parts[i].size() && IsDigit(parts[i][n])) ++n;
    FUZZ_CHECK(n > 0 && std::to_string(numbers[i]) == Canonical(std::string_view(parts[i]).substr(0, n)), a);
  }
  const std::vector<int64_t> other = vscode::ExtensionDirectoryVersion("x.y-" + id, "x.y");
  FUZZ_CHECK(vscode::CompareVersions(numbers, other) == -vscode::CompareVersions(other, numbers), a);
  FUZZ_CHECK(vscode::CompareVersions(numbers, numbers) == 0, a);
}

void CheckJLinkVersion(const std::string& a) {
  const std::vector<std::string> runs = DigitRuns(a);
  bool want = false;
  if (!runs.empty()) {
    const std::string minor = runs.size() > 1 ? runs[1] : "0";
    want = CompareRuns(runs[0], "7") > 0 || (CompareRuns(runs[0], "7") == 0 && CompareRuns(minor, "7") >= 0);
  }
  FUZZ_CHECK(devenv::JLinkVersionAtLeast77(a) == want, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 2);
  const std::string& a = parts[0];
  const std::string& b = parts[1];
  CheckApplicationVersions(a, b);
  CheckCompactVersion(a);
  CheckCompactVersion(b);
  CheckExtensionFolder(a, "quillmere.quillmere-vscode");
  CheckExtensionFolder(a, b.empty() ? "ms-vscode.cpptools" : b);
  CheckJLinkVersion(a);
  return 0;
}
