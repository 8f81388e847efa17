/*
 * Installs one fake program under two names, as Code.exe and as the command line behind code.cmd,
 * and reads back the calls it logged. FakeVSCode holds only the install folder and derives every
 * path from it, so the tests and the installed copies meet through files there: SetScenario writes
 * one, Calls parses the other. InstallFakeVSCode must come before the paths are of use.
 */
#include "tests/fakes/vscode/fake_vscode.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace fakes {

std::string FakeVSCode::CodeExe() const { return winpath::Join(installDir, "Code.exe"); }
std::string FakeVSCode::CodeCmd() const { return winpath::Join(installDir, "bin", "code.cmd"); }
std::string FakeVSCode::CLIExe() const { return winpath::Join(installDir, "bin", "fake-code-cli.exe"); }
std::string FakeVSCode::ScenarioPath() const { return winpath::Join(installDir, "fake-vscode-scenario.json"); }
std::string FakeVSCode::LogPath() const { return winpath::Join(installDir, "fake-vscode-calls.log"); }

core::Status FakeVSCode::SetScenario(const nlohmann::json& scenario) const {
  return core::WriteFileAtomic(ScenarioPath(), scenario.dump(2));
}

std::vector<nlohmann::json> FakeVSCode::Calls() const {
  std::vector<nlohmann::json> out;
  auto bytes = core::ReadFile(LogPath());
  // A log that can't be read, as before the first call, counts as no calls rather than an error.
  if (!bytes) return out;
  for (const std::string& line : core::Split(*bytes, "\n")) {
    if (core::IsBlank(line)) continue;
    // Parsing without exceptions lets a broken line be dropped while the other calls are kept.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeVSCode::CLICalls() const {
  std::vector<std::vector<std::string>> out;
  // Only an entry naming Code.exe is left out, in any letter case. One without a program counts as
  // a command-line call, and one without args gives an empty list.
  for (const auto& c : Calls())
    if (!core::EqualFold(c.value("program", ""), "Code.exe")) out.push_back(c.value("args", std::vector<std::string>{}));
  return out;
}

core::Result<FakeVSCode> InstallFakeVSCode(const std::string& installDir, const std::string& programsDir) {
  FakeVSCode fake{installDir};
  // CopyFileW creates no folders, so bin must exist before the copies.
  if (auto st = core::MakeDirs(winpath::Join(installDir, "bin")); !st) return core::Fail(st.error());
  const std::string source = winpath::Join(programsDir, "fake_vscode.exe");
  for (const std::string& target : {fake.CodeExe(), fake.CLIExe()}) {
    if (!::CopyFileW(core::Widen(source).c_str(), core::Widen(target).c_str(), FALSE)) {
      // Read at once, before another call can overwrite the thread's last error.
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "copy {}: {}", source));
    }
  }
  // The shape of VS Code's own bin\code.cmd: the arguments go on unchanged, the exit code back.
  const std::string script = "@echo off\r\n\"%~dp0fake-code-cli.exe\" %*\r\nexit /b %ERRORLEVEL%\r\n";
  // In the script, %~dp0 is the folder of code.cmd itself, so the program is found from whatever
  // directory the caller runs in.
  if (auto st = core::WriteFileAtomic(fake.CodeCmd(), script); !st) return core::Fail(st.error());
  ::DeleteFileW(core::Widen(fake.LogPath()).c_str());  // a fresh install starts with no calls
  // Only the log is cleared: a scenario file from an earlier install in this folder stays in
  // force.
  return fake;
}

std::string DefaultVSCodeInstallDir() {
  return winpath::Join(core::Getenv("LOCALAPPDATA"), "Programs", "Microsoft VS Code");
}

}  // namespace fakes
