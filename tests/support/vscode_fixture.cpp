/*
 * Gives tests a profile service whose paths come from fields they can change, and keeps the lines
 * it logs. The constructor reads the environment once, so the test's variables must be set before
 * the fixture is made. The default path functions hold a pointer to the fixture, which must
 * therefore stay at its address and outlive their use; the log is shared instead and lives as long
 * as its last holder.
 */
#include "tests/support/vscode_fixture.h"

#include <windows.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "tests/support/testutil.h"

namespace testutil {

VSCodeFixture::VSCodeFixture()
    : home(core::Getenv("USERPROFILE")),
      appData(core::Getenv("APPDATA")),
      installRoot(winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere")) {}

const fakes::FakeVSCode* VSCodeFixture::InstallVSCode(std::string dir) {
  if (dir.empty()) dir = fakes::DefaultVSCodeInstallDir();
  auto installed = fakes::InstallFakeVSCode(dir, ProgramDir());
  // A failed install leaves fake and vscodeDir as they were.
  if (!installed) return nullptr;
  fake = *installed;
  vscodeDir = dir;
  return &*fake;
}

std::shared_ptr<vscode::ProfileService> VSCodeFixture::Service(vscode::ProfileDependencies d) {
  // The functions read this fixture when called, so a test may change a field between calls.
  if (!d.UserHome) d.UserHome = [this] { return home; };
  if (!d.AppData) d.AppData = [this] { return appData; };
  if (!d.InstallRoot) d.InstallRoot = [this] { return installRoot; };
  if (!d.FindInstallPath) d.FindInstallPath = [this] { return vscodeDir; };
  if (!d.DecodeOutput) d.DecodeOutput = [](std::string_view bytes) { return process::DecodeCommandOutput(bytes); };
  if (!d.Log) {
    // Captures the shared log, not the fixture; services made by one fixture append to the same
    // list. A caller's own Log bypasses it, so LogLines misses those lines.
    d.Log = [log = log_](std::string_view line) {
      std::lock_guard lock(log->mu);
      log->lines.emplace_back(line);
    };
  }
  return vscode::NewProfileService(std::move(d));
}

std::vector<std::string> VSCodeFixture::LogLines() const {
  // The copy is made before the lock is released.
  std::lock_guard lock(log_->mu);
  return log_->lines;
}

std::string VSCodeFixture::ResultDir() const { return winpath::Join(installRoot, "temp", "vscode-cli"); }

std::vector<std::string> VSCodeFixture::ResultFiles() const {
  std::vector<std::string> out;
  auto entries = core::ReadDir(ResultDir());
  // A folder that cannot be read gives the same empty list as an empty one.
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

void VSCodeFixture::KillLoggedCalls(const fakes::FakeVSCode& f) const {
  for (const auto& call : f.Calls()) {
    // An entry without a pid yields 0, which OpenProcess refuses, so it is skipped.
    const DWORD pid = call.value("pid", 0u);
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
      // Only the fake itself: a process id may have been given to another program since.
      wchar_t image[MAX_PATH * 4];
      // In: the buffer's capacity in characters, 1040; out: the path's length without the NUL. The
      // comparison reads it only after the query succeeds.
      DWORD size = static_cast<DWORD>(std::size(image));
      const bool ours = ::QueryFullProcessImageNameW(h, 0, image, &size) &&
                        winpath::Equal(core::Narrow(std::wstring_view(image, size)), call.value("program", "") == "Code.exe"
                                                                                         ? f.CodeExe()
                                                                                         : f.CLIExe());
      // Termination is asynchronous, hence the wait of up to 5 seconds that follows.
      if (ours) ::TerminateProcess(h, 1);  // fails for one that has ended already, which is fine
      ::WaitForSingleObject(h, 5000);
      ::CloseHandle(h);
    }
  }
}

}  // namespace testutil
