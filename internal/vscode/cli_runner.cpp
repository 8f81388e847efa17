/*
 * Runs VS Code's command line through a second copy of this program. The parent side,
 * runVSCodeCLICommand, creates an empty result file, starts its own executable with a switch and
 * the details of the run, waits, reads the file back and deletes it. In the copy,
 * HandleVSCodeCLIRunner picks those details apart, runs the command directly and writes the
 * outcome as JSON. The two sides share only the argument order and the file's format, so a change
 * to either has to be made on both.
 */
#include "internal/vscode/cli_runner.h"

#include <windows.h>

#include <chrono>
#include <random>

#include "internal/platform/core/base64.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"
#include "internal/settings/service.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

// Any path that starts with two slashes counts, so a local path written as `\\?\C:\x` is treated
// as a network path too.
bool IsNetworkPath(std::string_view path) { return core::HasPrefix(path, "\\\\") || core::HasPrefix(path, "//"); }

std::string ResultFolder(std::string_view installRoot) { return winpath::Join(installRoot, "temp", "vscode-cli"); }

}  // namespace

// FindCLICommand prefers to return Code.exe, and this swap is what makes the copy start the script
// instead: `C:\VS\Code.exe` becomes `C:\VS\bin\code.cmd`.
std::string CLIExecutable(std::string_view executable) {
  if (core::EqualFold(winpath::Base(executable), "Code.exe")) {
    const std::string script = winpath::Join(winpath::Dir(executable), "bin", "code.cmd");
    if (osutil::FileExists(script)) return script;
  }
  return std::string(executable);
}

std::vector<std::string> InstallExtensionArgs(std::string_view profileName, std::string_view target, bool force) {
  std::vector<std::string> args;
  if (!core::IsBlank(profileName)) {
    args.emplace_back("--profile");
    args.emplace_back(profileName);
  }
  args.emplace_back("--install-extension");
  args.emplace_back(target);
  if (force) args.emplace_back("--force");
  return args;
}

// ---- The runner copy ----

CLIOutput runVSCodeCLICommandDirect(const core::Ctx& ctx, std::string_view workingDir, std::string_view executable,
                                    const std::vector<std::string>& args) {
  process::Command cmd{std::string(executable), args};
  if (!core::IsBlank(workingDir)) cmd.dir = std::string(workingDir);
  process::HideWindow(&cmd);
  auto run = process::RunCombined(cmd, ctx);
  // Without a run result there is no exit code to report, so the error stands alone with empty
  // output.
  if (!run) return CLIOutput{"", run.error()};
  if (run->exitCode != 0) return CLIOutput{std::move(run->stdoutBytes), core::Errorf("exit status {}", run->exitCode)};
  return CLIOutput{std::move(run->stdoutBytes), std::nullopt};
}

core::Status writeVSCodeCLIResult(std::string_view path, std::string_view outputBase64, std::string_view errorText) {
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return core::WriteFileAtomic(path, encodeVSCodeCLIResult(outputBase64, errorText));
}

CLIOutput readVSCodeCLIResult(std::string_view path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) return CLIOutput{"", bytes.error()};
  return decodeVSCodeCLIResult(*bytes, path);
}

RunnerOutcome HandleVSCodeCLIRunner(const std::vector<std::string>& args) {
  // The layout is the switch, the result path, the working folder and the executable, then the
  // command's own arguments. Exactly four is valid and means a command without arguments. An empty
  // working folder still takes its place, or the later ones would shift.
  if (args.size() < 4 || args[0] != kCLIRunnerSwitch) return RunnerOutcome{false, {}};
  const std::vector<std::string> commandArgs(args.begin() + 4, args.end());
  // No time limit here: the parent bounds the run and ends this copy when its context ends.
  const CLIOutput run = runVSCodeCLICommandDirect(core::Context::Background(), args[2], args[3], commandArgs);
  // Base64 carries the raw console bytes through JSON whatever their encoding; turning them into
  // text is left to the parent.
  return RunnerOutcome{true, writeVSCodeCLIResult(args[1], core::Base64Encode(run.output), run.ErrorText())};
}

core::Error VSCodeProfilePermissionDeniedError(std::string_view profileName) {
  return core::Errorf("无法写入 VS Code Profile {}。请用当前 Windows 用户启动 Quillmere，不要跨管理员/普通用户混用",
                      core::Quote(profileName));
}

core::Error VSCodeExtensionExtractPermissionDeniedError(std::string_view displayName) {
  std::string name = core::TrimSpace(displayName);
  if (name.empty()) name = "VS Code 插件";
  return core::Errorf("{} 安装失败：安全软件或系统权限阻止 VS Code 解压插件。请信任 Quillmere/VS Code，或放行后点击“重试”",
                      name);
}

// ---- The parent side: methods of the profile service ----

std::string ProfileService::FindCLICommand() const {
  // The install folder wins over PATH. An unset callback, a blank answer and a folder holding
  // neither file all fall through to the PATH search.
  if (deps.FindInstallPath) {
    const std::string folder = core::TrimSpace(deps.FindInstallPath());
    if (!folder.empty()) {
      for (const std::string& candidate : {winpath::Join(folder, "Code.exe"), winpath::Join(folder, "bin", "code.cmd")}) {
        if (osutil::FileExists(candidate)) {
          logf("[VS Code] selected installed executable: {}", core::Quote(candidate));
          return candidate;
        }
      }
    }
  }
  if (std::string found = osutil::LookPath("code"); !found.empty()) {
    logf("[VS Code] Code.exe not found; using PATH fallback: {}", core::Quote(found));
    return found;
  }
  logf("[VS Code] no executable candidate found");
  return "";
}

// Tries the result folder, then SystemRoot, then gives "", which runVSCodeCLICommandDirect takes
// as no folder to set. A network result folder is skipped before MakeDirs is tried on it.
std::string ProfileService::vscodeCLIWorkingDirectory() const {
  const std::string folder = ResultFolder(installRoot());
  // A network folder is never made the working folder: cmd.exe refuses UNC working folders.
  if (!IsNetworkPath(folder) && core::MakeDirs(folder)) return folder;
  const std::string system = core::TrimSpace(core::Getenv("SystemRoot"));
  if (!system.empty() && !IsNetworkPath(system)) return system;
  return "";
}

// On success the path names an existing empty file with no open handle, and the caller has to
// delete it.
core::Result<std::string> ProfileService::newVSCodeCLIResultPath() const {
  const std::string folder = ResultFolder(installRoot());
  if (auto st = core::MakeDirs(folder); !st) return core::Fail(st.error());
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  // Only a name that is already taken leads to another try; any other failure, such as denied
  // access, returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = winpath::Join(folder, "cli-result-" + std::to_string(random() >> 1) + ".json");
    const std::wstring wpath = core::FilePathW(path);
    // CREATE_NEW: two runs never share a file, and a file placed here beforehand is never reused.
    core::UniqueFile f(::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
      const DWORD gle = ::GetLastError();
      if (gle == ERROR_FILE_EXISTS || gle == ERROR_ALREADY_EXISTS) continue;
      return core::Fail(core::Wrapf(core::Win32Error(gle), "create {}: {}", path));
    }
    // The file was opened with no sharing, so the handle has to be closed before the runner copy
    // can write there. release() gives up ownership first, which keeps the destructor from closing
    // the handle a second time.
    if (!::CloseHandle(f.release())) {
      const DWORD gle = ::GetLastError();
      ::DeleteFileW(wpath.c_str());  // best effort: the close failure is what is reported
      return core::Fail(core::Wrapf(core::Win32Error(gle), "close {}: {}", path));
    }
    return path;
  }
  return core::Fail(core::Errorf("create a VS Code CLI result file in {}: every name tried exists", folder));
}

CLIOutput ProfileService::runVSCodeCLICommand(const core::Ctx& ctx, std::string_view executable,
                                              const std::vector<std::string>& args) const {
  const std::string workingDir = vscodeCLIWorkingDirectory();
  // The file is made before anything starts, so when there is no place for the result, VS Code's
  // command is not run at all.
  auto resultPath = newVSCodeCLIResultPath();
  if (!resultPath) return CLIOutput{"", resultPath.error()};
  // Set up as soon as the file exists, so each return below removes it, including the one for an
  // unknown own path.
  core::ScopeExit removeResult{[&] {
    ::DeleteFileW(core::FilePathW(*resultPath).c_str());  // already gone is fine
  }};
  auto self = settings::OwnExecutablePath();
  if (!self) return CLIOutput{"", core::Wrapf(self.error(), "定位 Quillmere VS Code CLI runner 失败：{}")};

  // This order has to match the positions HandleVSCodeCLIRunner reads.
  process::Command cmd{*self, {std::string(kCLIRunnerSwitch), *resultPath, workingDir, CLIExecutable(executable)}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  process::HideWindow(&cmd);
  std::optional<core::Error> runnerError;
  auto child = process::Start(cmd);
  if (!child) {
    runnerError = child.error();
  } else if (auto code = child->Wait(ctx); !code) {
    // The caller's context ended: end the runner copy (VS Code's command it started keeps going)
    // and wait for it, so it cannot write the result file after it has been removed.
    child->Kill();
    // A fresh context is needed because the caller's has already ended and could not bound this
    // second wait.
    auto grace = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)child->Wait(grace.ctx);  // a runner that does not end in time is left to the system
    grace.cancel();
    runnerError = code.error();
  } else if (*code != 0) {
    runnerError = core::Errorf("exit status {}", *code);
  }

  // Read even after a failed start or a cancel. The file is then usually still empty, which reads
  // as an error with no output.
  CLIOutput result = readVSCodeCLIResult(*resultPath);
  if (runnerError) {
    // A runner that failed may still have recorded VS Code's output; its own error wins.
    result = CLIOutput{result.ok() ? std::move(result.output) : std::string(), runnerError};
  }
  // Decoding comes last, so the output of failed commands also reaches the classifiers as text.
  result.output = decodeOutput(result.output);
  return result;
}

}  // namespace vscode
