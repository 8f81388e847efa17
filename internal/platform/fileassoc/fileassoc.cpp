/*
 * Keeps a fixed table of default values below the current user's Software\Classes in step with one
 * executable. Reads go straight to the registry API, while changes go through a RegRunner, which
 * lets a caller substitute its own. Register walks the table and writes the rows that differ;
 * Unregister first releases the extensions that still name our classes, then deletes the class
 * keys. IsRegistered builds the open command with the same function as Register, so the two agree
 * on its exact text.
 */
#include "internal/platform/fileassoc/fileassoc.h"

#include <windows.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/process/process.h"
#include "internal/platform/winregistry/winregistry.h"

namespace fileassoc {
namespace {

// Relative to HKEY_CURRENT_USER: the API calls pass that root separately, while the reg arguments
// put "HKCU\\" in front.
constexpr const char* kClasses = "Software\\Classes";
// Each ProgID is both the default value of its extensions and the name of a key of its own.
// Unregister recognises our extensions by this exact text, so after a change here it would no
// longer remove entries written under the old name.
constexpr const char* kProjectProgId = "Quillmere.Project";
constexpr const char* kDromProgId = "Quillmere.DromProject";

struct Row {
  std::string subKey;
  std::string value;
};

// Both parts are quoted so that blanks in either path do not split it: C:\My Apps\q.exe gives
// "C:\My Apps\q.exe" "%1", where the shell puts the opened file in place of %1.
std::string OpenCommand(std::string_view exe) { return "\"" + std::string(exe) + "\" \"%1\""; }

// The entries below Software\Classes, in the order they are written.
std::vector<Row> Rows(const std::string& exe) {
  // The number after the comma is an icon index; 0 picks the first icon in the executable.
  const std::string icon = exe + ",0";
  const std::string command = OpenCommand(exe);
  return {
      {".zkproj", kProjectProgId},
      {".zkproject", kProjectProgId},
      {kProjectProgId, "Quillmere Project"},
      {std::string(kProjectProgId) + "\\DefaultIcon", icon},
      {std::string(kProjectProgId) + "\\shell\\open\\command", command},
      {".drom", kDromProgId},
      {kDromProgId, "Tarvox Project"},
      {std::string(kDromProgId) + "\\DefaultIcon", icon},
      {std::string(kDromProgId) + "\\shell\\open\\command", command},
  };
}

std::string ClassesKey(std::string_view sub) { return std::string(kClasses) + "\\" + std::string(sub); }

// An empty handle stands for any failure to open, not only for a missing key.
core::UniqueHkey OpenForRead(const std::string& keyBelowHkcu) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, core::Widen(keyBelowHkcu).c_str(), 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS)
    return {};
  return core::UniqueHkey(raw);
}

// The key's default value as a string; "" on any failure.
std::string currentDefault(const std::string& keyBelowHkcu) {
  core::UniqueHkey key = OpenForRead(keyBelowHkcu);
  if (!key) return "";
  DWORD type = 0;
  DWORD size = 0;
  // The first query fetches only the type and the size in bytes, the second the data. A value that
  // grows in between makes the second one fail, which reads as "".
  if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  // Registry strings may be stored without a terminator, so one extra zero character is reserved:
  // 10 bytes give a buffer of 5 + 1 characters.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS)
    return "";
  buf.resize(std::min<size_t>(got / sizeof(wchar_t), buf.size()));
  // The byte count usually includes the terminator, so the text is cut at the first NUL; with none
  // found, all of it is kept.
  return core::Narrow(std::wstring_view(buf).substr(0, buf.find(L'\0')));
}

// "<what> <key>: <run error>: <output>", the output decoded and trimmed and left out when empty.
core::Error RunFailure(const char* what, const std::string& key, const RegOutcome& run) {
  const std::string out = core::TrimSpace(process::DecodeCommandOutput(run.output));
  if (out.empty()) return core::Wrapf(run.status.error(), "{} {}: {}", what, key);
  core::Error e = core::Wrapf(run.status.error(), "{} {}: {}", what, key);
  e.text += ": " + out;
  return e;
}

}  // namespace

RegOutcome RunRegHidden(const std::vector<std::string>& args) {
  RegOutcome outcome;
  // The system folder's reg.exe: a program of that name in the working folder (often a project
  // folder the user opened) must never be the one that runs.
  process::Command cmd{winregistry::SystemRegExe(), args};
  process::HideWindow(&cmd);
  auto run = process::Run(cmd);
  if (!run) {
    outcome.status = core::Fail(run.error());
    return outcome;
  }
  // reg writes its message to one stream or the other; both go into the failure text.
  outcome.output = run->stdoutBytes + run->stderrBytes;
  if (run->exitCode != 0) {
    core::Error e = core::Errorf("exit status {}", run->exitCode);
    // stderrBytes is moved from here, so it must already have been copied into the output above.
    e.payload = process::ExitError{run->exitCode, std::move(run->stderrBytes)};
    outcome.status = core::Fail(std::move(e));
  }
  return outcome;
}

Registrar NewRegistrar() { return Registrar{RunRegHidden}; }

namespace {

// An unreadable or missing value reads as "", so an empty wanted value would count as already
// written; the table holds none. /ve addresses the default value, and /f keeps reg from asking
// before it overwrites, which nobody could answer in a hidden window.
core::Status writeDefault(const RegRunner& runReg, const std::string& subKey, const std::string& value) {
  if (currentDefault(ClassesKey(subKey)) == value) return {};
  const RegOutcome run = runReg({"add", "HKCU\\" + ClassesKey(subKey), "/ve", "/d", value, "/f"});
  if (!run.status) return core::Fail(RunFailure("write file association", subKey, run));
  return {};
}

// Takes the key with its Software\Classes prefix, unlike writeDefault. A key that has no default
// value is still present if it opens; an absent one is success without a run, because reg itself
// fails on a missing key.
core::Status deleteKeyTree(const RegRunner& runReg, const std::string& key) {
  const bool present = !currentDefault(key).empty() || static_cast<bool>(OpenForRead(key));
  if (!present) return {};
  const RegOutcome run = runReg({"delete", "HKCU\\" + key, "/f"});
  if (!run.status) return core::Fail(RunFailure("delete file association", key, run));
  return {};
}

// Whether the key holds nothing but its default value: no other value, no subkey.
bool onlyDefaultLeft(const std::string& key) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, core::Widen(key).c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &raw) !=
      ERROR_SUCCESS)
    return false;
  core::UniqueHkey k(raw);
  DWORD subKeys = 0, values = 0;
  if (::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  // A default value that is set counts as one value, and the caller has just read it. A further
  // "Content Type" makes two, and an OpenWithProgids subkey makes subKeys 1; either keeps the key.
  return subKeys == 0 && values <= 1;
}

// Removes an extension key's default value, which names our file class; the key goes with it only
// when nothing else is left in it, so what other programs keep there (their OpenWithProgids entry,
// a content type) stays.
core::Status removeOwnDefault(const RegRunner& runReg, const std::string& key) {
  // When the key cannot be examined the answer above is false, so the narrower deletion is chosen.
  if (onlyDefaultLeft(key)) return deleteKeyTree(runReg, key);
  const RegOutcome run = runReg({"delete", "HKCU\\" + key, "/ve", "/f"});
  if (!run.status) return core::Fail(RunFailure("delete file association", key, run));
  return {};
}

}  // namespace

core::Status Registrar::Register(const std::string& executable) const {
  // The path is checked before any row is written, so a wrong one leaves the registry as it was.
  const DWORD attrs = ::GetFileAttributesW(core::FilePathW(executable).c_str());
  if (executable.empty() || attrs == INVALID_FILE_ATTRIBUTES)
    return core::Fail(core::Errorf("Quillmere executable does not exist: {}", executable));
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    return core::Fail(core::Errorf("Quillmere executable is not a file: {}", executable));
  // A Registrar built without a runner falls back to the real reg. The conditional yields a
  // temporary, which the const reference keeps alive to the end of the function.
  const RegRunner& run = runReg ? runReg : RegRunner(RunRegHidden);
  for (const Row& row : Rows(executable)) {
    // After a failure, calling Register again goes on where it stopped, since the rows already
    // written now compare equal.
    if (auto st = writeDefault(run, row.subKey, row.value); !st) return st;
  }
  return {};
}

core::Status Registrar::Unregister() const {
  const RegRunner& run = runReg ? runReg : RegRunner(RunRegHidden);
  // These pairs must match the extension rows of the table, or Unregister would leave an extension
  // behind.
  const std::pair<const char*, const char*> extensions[] = {
      {".zkproj", kProjectProgId}, {".zkproject", kProjectProgId}, {".drom", kDromProgId}};
  for (const auto& [ext, progId] : extensions) {
    // An extension that another program has taken over is that program's now.
    if (currentDefault(ClassesKey(ext)) != progId) continue;
    if (auto st = removeOwnDefault(run, ClassesKey(ext)); !st) return st;
  }
  // The classes go last: if releasing an extension fails, the class it names is still there.
  for (const char* progId : {kProjectProgId, kDromProgId}) {
    if (auto st = deleteKeyTree(run, ClassesKey(progId)); !st) return st;
  }
  return {};
}

core::Status Register(const std::string& executable) { return NewRegistrar().Register(executable); }
core::Status Unregister() { return NewRegistrar().Unregister(); }

bool IsRegistered(const std::string& executable) {
  const std::string exe = core::TrimSpace(executable);
  if (exe.empty()) return false;
  const std::string command = OpenCommand(exe);
  // Five of the nine entries decide: the three extensions, compared exactly, and the two open
  // commands. Display names and icons are not looked at.
  return currentDefault(ClassesKey(".zkproj")) == kProjectProgId &&
         currentDefault(ClassesKey(".zkproject")) == kProjectProgId &&
         currentDefault(ClassesKey(".drom")) == kDromProgId &&
         core::EqualFold(currentDefault(ClassesKey(std::string(kProjectProgId) + "\\shell\\open\\command")), command) &&
         core::EqualFold(currentDefault(ClassesKey(std::string(kDromProgId) + "\\shell\\open\\command")), command);
}

bool IsProjectFile(std::string_view path) {
  const std::string p = core::TrimSpace(path);
  const size_t dot = p.rfind('.');
  // A separator after the last dot means the dot belongs to a folder: "C:\p.drom\readme" has no
  // extension of its own.
  if (dot == std::string::npos || p.find_first_of("/\\", dot) != std::string::npos) return false;
  const std::string ext = core::ToLowerASCII(std::string_view(p).substr(dot));
  return ext == ".drom" || ext == ".zkproj" || ext == ".zkproject";
}

}  // namespace fileassoc
