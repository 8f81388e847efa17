// The chip tool's check of a new Drom.exe over its bytes, and the decision whether it takes the
// installed tool's place, on the proof the install's own ProgramProof gathers as the files of the
// install arrive. Input: the bytes of a downloaded file; its last 16 bytes also name, one a byte,
// the files of an install's list. Beside no crash: a file the check accepts holds every byte
// ProgramExtent names; cut anywhere before that extent it is refused by the check itself, even as
// a first install; cut anywhere at all, with the proof a cut download has (no digest matched, no
// declared length met), it never replaces a working tool, while the whole file with its proof
// (a matched digest, a met length, or a package that held it) does; and over any list of files,
// the program is proven whole exactly when the last file written at its path was a package's
// entry or a download proven whole.
#include <algorithm>
#include <set>

#include "internal/platform/core/winpath.h"
#include "internal/tarvox/program_check.h"
#include "tests/fuzz/fuzz.h"

namespace {

constexpr std::string_view kWork = "C:\\Users\\dev\\AppData\\Local\\Quillmere\\tarvox\\.S-install-1a2b";

const std::string& Exe() {
  static const std::string exe = winpath::Join(kWork, "Drom.exe");
  return exe;
}

// How the new Drom.exe arrived: a plain download with its proof, or a package that listed it.
struct Arrival {
  bool package = false;
  tarvox::DownloadProof proof;
};

// Whether the install takes the new Drom.exe as proven whole after it arrived so. (Each arrival
// writes the program anew, so one install's proof serves them all.)
bool ProvenWhole(const Arrival& arrival) {
  static tarvox::ProgramProof proof(kWork, Exe());
  if (arrival.package) proof.Unpacked({"Drom.exe"});
  else proof.Downloaded(Exe(), arrival.proof);
  return proof.Whole();
}

// The install's decision on a new Drom.exe, as install.cpp takes it: the bytes checked (whether
// the check accepted them), then whether it may take the installed tool's place on the proof its
// arrival gave.
bool Installs(bool checked, const Arrival& arrival, bool installedWorks) {
  return checked && tarvox::CheckProgramReplacement(ProvenWhole(arrival), installedWorks).has_value();
}

// The names a file of the list is saved under (plain downloads, below the work folder) and the
// entry names of packages, each with whether it lands at the program's path. A name the unpack
// refuses lands nowhere: the unpack, and the install, fail at it.
struct Name {
  const char* text;
  bool landsAtProgram;
};
constexpr Name kSavedAs[] = {{"Drom.exe", true},   {"drom.exe", true},  {"DROM.EXE", true}, {"Drom.exe.", false},
                             {"Drom.ex", false},   {"Drom", false},     {"Drom.dll", false}, {"pkg.zip", false}};
constexpr Name kEntries[] = {{"Drom.exe", true},
                             {"drom.EXE", true},
                             {"./Drom.exe", true},
                             {"sub/../Drom.exe", true},
                             {"sub\\..\\Drom.exe", true},
                             {"/Drom.exe", true},
                             {"a/b/../../Drom.exe", true},
                             {"../.S-install-1a2b/Drom.exe", true},
                             {"sub/Drom.exe", false},
                             {"Drom.exe.bak", false},
                             {"Drom.dll", false},
                             {"Drom/", false}};

// The proofs a download can end with, and whether each proves the file whole: a body of `n`
// bytes against a digest and a declared length.
struct ProofCase {
  tarvox::DownloadProof proof;
  bool whole;
};
constexpr ProofCase kProofs[] = {
    {{true, -1, 5000}, true},   {{true, 5000, 5000}, true},  {{false, 5000, 5000}, true},  {{false, 0, 0}, true},
    {{false, -1, 5000}, false}, {{false, 5000, 4999}, false}, {{false, 5000, 5001}, false}, {{false, -1, 0}, false},
};

// The list of files the input's last bytes name: each a plain download under one of the names
// with one of the proofs, or a package with one or two entries. After each the program's proof is
// what the last file written at its path gave.
void CheckList(std::string_view tail) {
  tarvox::ProgramProof proof(kWork, Exe());
  bool expected = false;
  std::string steps;
  for (unsigned char b : tail) {
    if (b & 0x80) {
      const Name& first = kEntries[(b & 0x7F) % std::size(kEntries)];
      const Name& second = kEntries[((b & 0x7F) / std::size(kEntries)) % std::size(kEntries)];
      const bool one = (b & 0x7F) < std::size(kEntries);
      std::vector<std::string> names = {first.text};
      if (!one) names.push_back(second.text);
      proof.Unpacked(names);
      if (first.landsAtProgram || (!one && second.landsAtProgram)) expected = true;
      steps += "package(" + core::Join(names, ",") + ") ";
    } else {
      const Name& name = kSavedAs[b % std::size(kSavedAs)];
      const ProofCase& pc = kProofs[(b / std::size(kSavedAs)) % std::size(kProofs)];
      proof.Downloaded(winpath::Join(kWork, name.text), pc.proof);
      if (name.landsAtProgram) expected = pc.whole;
      steps += std::string(name.text) + (pc.whole ? "(proven) " : "(unproven) ");
    }
    FUZZ_CHECK(proof.Whole() == expected, steps);
  }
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
  CheckList(full.substr(full.size() - std::min<size_t>(full.size(), 16)));
  auto extent = tarvox::ProgramExtent(full);
  const bool accepted = tarvox::CheckNewProgramBytes(full).has_value();
  // The check is the extent's: accepted exactly when the file holds every byte its headers name.
  FUZZ_CHECK(accepted == (extent.has_value() && *extent <= full.size()), "");
  if (!accepted) return 0;

  // The whole file with its proof is installed, in place of a working tool too; without a proof
  // only as a first install.
  const int64_t n = static_cast<int64_t>(full.size());
  const Arrival proven[] = {{false, {true, -1, n}}, {false, {false, n, n}}, {true, {}}};
  for (const Arrival& a : proven) FUZZ_CHECK(Installs(accepted, a, true) && Installs(accepted, a, false), "");
  const Arrival unproven{false, {false, -1, n}};
  FUZZ_CHECK(Installs(accepted, unproven, false), "");
  FUZZ_CHECK(!Installs(accepted, unproven, true), "a file nothing proves whole replaced a working tool");

  for (size_t k : CutPoints(full, *extent)) {
    const std::string_view cut = full.substr(0, k);
    // Only made when a check fails.
    const auto where = [&] {
      return std::to_string(k) + " of " + std::to_string(full.size()) + " bytes, extent " + std::to_string(*extent);
    };
    const bool checked = tarvox::CheckNewProgramBytes(cut).has_value();
    // Before the extent the check itself refuses the cut, whatever proves it or is installed.
    if (k < *extent) {
      FUZZ_CHECK(!checked, "cut before the extent accepted at " + where());
      FUZZ_CHECK(!Installs(checked, proven[0], false), where());
    } else {
      // A cut inside data after the extent is a valid shorter program with the same extent.
      auto again = tarvox::ProgramExtent(cut);
      FUZZ_CHECK(again && *again == *extent, where());
    }
    // With the proof a cut download has (no digest, or one that did not match; no length, or
    // the whole file's that the body did not meet), it never takes a working tool's place.
    const int64_t got = static_cast<int64_t>(k);
    for (const Arrival& a : {Arrival{false, {false, -1, got}}, Arrival{false, {false, n, got}}})
      FUZZ_CHECK(!Installs(checked, a, true), "a cut download replaced a working tool at " + where());
  }
  return 0;
}
