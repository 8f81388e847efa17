// The chip tool's check of a new Drom.exe over its bytes, and the decision whether it takes the
// installed tool's place. Input: the bytes of a downloaded file. Beside no crash: a file the check
// accepts holds every byte ProgramExtent names; cut anywhere before that extent it is refused by
// the check itself, even as a first install; and cut anywhere at all, with the proof a cut
// download has (no digest matched, no declared length met), it never replaces a working tool,
// while the whole file with its proof does.
#include <algorithm>
#include <set>

#include "internal/tarvox/program_check.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The install's decision on a new Drom.exe, as install.cpp takes it: the bytes checked, then
// whether it may take the installed tool's place.
bool Installs(std::string_view bytes, bool provenWhole, bool installedWorks) {
  return tarvox::CheckNewProgramBytes(bytes).has_value() &&
         tarvox::CheckProgramReplacement(provenWhole, installedWorks).has_value();
}

uint64_t Le(std::string_view b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The places where a cut is most telling: the first bytes, each end of the headers and of each
// section's data (one before, at, one after), the extent, and points spread over the rest.
std::set<size_t> CutPoints(std::string_view b, uint64_t extent) {
  std::set<size_t> at;
  const size_t n = b.size();
  for (size_t k = 0; k < std::min<size_t>(n, 512); ++k) at.insert(k);
  const auto near = [&](uint64_t p) {
    for (uint64_t q : {p - 1, p, p + 1})
      if (q < n) at.insert(static_cast<size_t>(q));
  };
  near(extent);
  near(n - 1);
  // The section table, read as the check reads it; the headers are inside an accepted file.
  const uint64_t nt = Le(b, 0x3C, 4);
  const uint64_t sections = Le(b, nt + 6, 2), optionalSize = Le(b, nt + 20, 2);
  const uint64_t table = nt + 24 + optionalSize;
  near(table);
  for (uint64_t i = 0; i < sections && i < 64; ++i) {
    const uint64_t h = table + i * 40;
    near(h + 40);
    if (h + 24 <= n) {
      const uint64_t size = Le(b, h + 16, 4), pointer = Le(b, h + 20, 4);
      near(pointer);
      near(pointer + size);
    }
  }
  for (size_t k = 1; k <= 64; ++k) at.insert(n * k / 65);
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view full = fuzz::Text(data, size);
  auto extent = tarvox::ProgramExtent(full);
  const bool accepted = tarvox::CheckNewProgramBytes(full).has_value();
  // The check is the extent's: accepted exactly when the file holds every byte its headers name.
  FUZZ_CHECK(accepted == (extent.has_value() && *extent <= full.size()), "");
  if (!accepted) return 0;

  // The whole file with its proof is installed, in place of a working tool too; without a proof
  // only as a first install.
  FUZZ_CHECK(Installs(full, true, true) && Installs(full, true, false) && Installs(full, false, false), "");
  FUZZ_CHECK(!Installs(full, false, true), "a file nothing proves whole replaced a working tool");

  for (size_t k : CutPoints(full, *extent)) {
    const std::string_view cut = full.substr(0, k);
    // Only made when a check fails.
    const auto where = [&] {
      return std::to_string(k) + " of " + std::to_string(full.size()) + " bytes, extent " + std::to_string(*extent);
    };
    // Before the extent the check itself refuses the cut, whatever proves it or is installed.
    if (k < *extent) {
      FUZZ_CHECK(!tarvox::CheckNewProgramBytes(cut).has_value(), "cut before the extent accepted at " + where());
      FUZZ_CHECK(!Installs(cut, false, false), where());
    } else {
      // A cut inside data after the extent is a valid shorter program with the same extent.
      auto again = tarvox::ProgramExtent(cut);
      FUZZ_CHECK(again && *again == *extent, where());
    }
    // With the proof a cut download has, it never takes a working tool's place.
    FUZZ_CHECK(!Installs(cut, false, true), "a cut download replaced a working tool at " + where());
  }
  return 0;
}
