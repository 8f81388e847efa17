// The updater's command line (QuillmereUpdater.exe --apply-update <process id> <new> <current>
// [<SHA-256 of the new>]).
// Input: texts cut at NUL bytes, taken both as the argument list the updater reads and as the
// process id and the two paths the application names when it starts the updater. Beside no crash:
// a list the updater accepts moves exactly its third argument onto exactly its fourth, which ends
// in the element "Quillmere.exe", waits for the process its second argument spells, and checks
// the digest its fifth argument gives, 64 hexadecimal digits, when it has one; a command
// line the application builds reaches the updater as the two paths it named, and is accepted
// exactly when the target is named as the program.
#include <string>

#include "internal/platform/core/utf.h"
#include "internal/platform/process/process.h"
#include "tests/fuzz/fuzz.h"
#include "updater/args.h"

namespace {

constexpr std::string_view kUpdater = "C:\\Users\\dev\\AppData\\Local\\Quillmere\\QuillmereUpdater.exe";

struct Argv {
  std::vector<std::wstring> texts;
  std::vector<wchar_t*> pointers;
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) texts.push_back(core::Widen(a));
    for (auto& t : texts) pointers.push_back(t.data());
  }
};

std::wstring LastElement(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// The number a text of digits spells, when it is one below 2^32 (leading zeros spell nothing).
std::optional<unsigned int> ProcessID(const std::wstring& s) {
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - L'0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<unsigned int>(v);
}

bool IsDigest(const std::wstring& s) {
  return s.size() == 64 && s.find_first_not_of(L"0123456789abcdefABCDEF") == std::wstring::npos;
}

void CheckList(const std::vector<std::string>& args) {
  Argv argv(args);
  UpdaterArgs got{7, nullptr, nullptr, nullptr};
  const int accepted = ReadUpdaterArgs(static_cast<int>(argv.pointers.size()), argv.pointers.data(), &got);
  const bool shape = (argv.texts.size() == 5 || (argv.texts.size() == 6 && IsDigest(argv.texts[5]))) &&
                     argv.texts[1] == L"--apply-update";
  const auto pid = shape ? ProcessID(argv.texts[2]) : std::nullopt;
  const bool want = shape && pid && LastElement(argv.texts[4]) == L"Quillmere.exe";
  FUZZ_CHECK((accepted != 0) == want, "");
  if (!accepted) {
    FUZZ_CHECK(got.processId == 7 && !got.source && !got.target && !got.digest, "a refused list filled the record");
    return;
  }
  FUZZ_CHECK(got.processId == *pid, "");
  FUZZ_CHECK(got.source == argv.pointers[3] && got.target == argv.pointers[4], "");
  FUZZ_CHECK(got.digest == (argv.texts.size() == 6 ? argv.pointers[5] : nullptr), "");
}

// `digest` empty: the command line without one.
void CheckLaunch(const std::string& pid, const std::string& source, const std::string& target,
                 const std::string& digest = "") {
  std::vector<std::string> named{"--apply-update", pid, source, target};
  if (!digest.empty()) named.push_back(digest);
  auto line = process::CommandLineFor(process::Command{std::string(kUpdater), named}, "C:\\Windows\\System32\\cmd.exe");
  if (!line) return;  // a path the application would not hand on
  const auto [program, rest] = fuzz::SplitProgram(*line);
  FUZZ_CHECK(program == kUpdater, *line);
  std::vector<std::string> args{program};
  for (std::string& a : fuzz::SplitArgs(rest)) args.push_back(std::move(a));
  Argv argv(args);
  UpdaterArgs got{};
  const int accepted = ReadUpdaterArgs(static_cast<int>(argv.pointers.size()), argv.pointers.data(), &got);
  FUZZ_CHECK((accepted != 0) == (ProcessID(core::Widen(pid)) && LastElement(core::Widen(target)) == L"Quillmere.exe" &&
                                  (digest.empty() || IsDigest(core::Widen(digest)))),
             *line);
  if (!accepted) return;
  FUZZ_CHECK(std::wstring(got.source) == core::Widen(source) && std::wstring(got.target) == core::Widen(target), *line);
  FUZZ_CHECK(digest.empty() ? !got.digest : std::wstring(got.digest) == core::Widen(digest), *line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 6);
  while (!parts.empty() && parts.back().empty()) parts.pop_back();
  CheckList(parts);

  // The same texts as the application would name them: the process id and the two paths where
  // the list has them, and any two of its texts as paths.
  parts.resize(6);
  CheckLaunch(parts[2], parts[3], parts[4]);
  CheckLaunch(parts[2], parts[3], parts[4], std::string(64, 'f'));
  if (!parts[5].empty()) CheckLaunch(parts[2], parts[3], parts[4], parts[5]);
  CheckLaunch("4242", parts[0], parts[1]);
  CheckLaunch("4242", parts[0], "C:\\Program Files\\Quillmere\\" + parts[1]);
  return 0;
}
