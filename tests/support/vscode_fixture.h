// A VS Code profile service over the current test's temporary tree, with the fake VS Code where a
// test wants one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/vscode/service.h"
#include "tests/fakes/vscode/fake_vscode.h"

namespace testutil {

struct VSCodeFixture {
  VSCodeFixture();

  std::string home;         // USERPROFILE of the test
  std::string appData;      // APPDATA of the test
  std::string installRoot;  // <LOCALAPPDATA>\Quillmere
  /// What the FindInstallPath dependency answers; "" for no VS Code.
  std::string vscodeDir;
  std::optional<fakes::FakeVSCode> fake;

  /// Lays the fake VS Code down (by default where VS Code's user installer puts it) and points
  /// vscodeDir at it; null when that fails.
  const fakes::FakeVSCode* InstallVSCode(std::string dir = "");
  /// A service whose dependencies read the fields above when they are called; its log lines are
  /// kept (LogLines).
  std::shared_ptr<vscode::ProfileService> Service(vscode::ProfileDependencies extra = {});
  std::vector<std::string> LogLines() const;

  std::string ResultDir() const;
  /// The result files (and anything else) left in the result folder.
  std::vector<std::string> ResultFiles() const;
  /// Ends the fake's processes that are still running, by the process ids they logged.
  void KillLoggedCalls(const fakes::FakeVSCode& fake) const;

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace testutil
