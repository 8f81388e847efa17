// VS Code's command line: finding it, running the calls that change VS Code through a hidden copy
// of this program that records the outcome in a small result file, and judging VS Code's console
// output (success, already done, pending restart, missing profile, permission failures).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace vscode {

/// The runner mode's switch: the first argument of the hidden copy.
inline constexpr std::string_view kCLIRunnerSwitch = "--quillmere-run-vscode-cli";

/// What a command-line call gives: its output, and its error when it failed. A failed call may
/// still carry output (a non-zero exit), which the classifiers below judge.
struct CLIOutput {
  std::string output;
  std::optional<core::Error> error;

  bool ok() const { return !error.has_value(); }
  /// The error's text, "" on success.
  std::string ErrorText() const { return error ? error->text : std::string(); }
};

/// The path to run: `<folder>\bin\code.cmd` when the path's last element is "Code.exe" (ignoring
/// case) and that script exists as a file; otherwise the path unchanged.
std::string CLIExecutable(std::string_view executable);

/// "--profile <name>" when the name is not blank, "--install-extension <target>", then "--force"
/// when asked.
std::vector<std::string> InstallExtensionArgs(std::string_view profileName, std::string_view target, bool force);

/// The runner copy's side, given the program's arguments after its own path. Not handled unless
/// there are at least four arguments and the first is the runner switch. Runs the command hidden
/// with standard output and standard error captured together, and writes the result file; the
/// status is the write's (a failing command is reported inside the result file only).
struct RunnerOutcome {
  bool handled = false;
  core::Status status;
};
RunnerOutcome HandleVSCodeCLIRunner(const std::vector<std::string>& args);

/// Runs the executable with the arguments, hidden, in `workingDir` when it is not blank (else the
/// caller's folder), and gives the combined raw output bytes. A non-zero exit gives the output
/// and the error "exit status N"; a failed start the system's reason and no output.
CLIOutput runVSCodeCLICommandDirect(const core::Ctx& ctx, std::string_view workingDir, std::string_view executable,
                                    const std::vector<std::string>& args);

/// Writes the compact result object {"outputBase64":…,"error":…} (error left out when empty),
/// creating the file's folder.
core::Status writeVSCodeCLIResult(std::string_view path, std::string_view outputBase64, std::string_view errorText);
/// Reads a result file: its output bytes, and its error when the file cannot be read or parsed,
/// when the output is not valid Base64, or when `error` is not blank (then that text unchanged).
CLIOutput readVSCodeCLIResult(std::string_view path);
/// The result file's text, as writeVSCodeCLIResult writes it.
std::string encodeVSCodeCLIResult(std::string_view outputBase64, std::string_view errorText);
/// A result file's text read as readVSCodeCLIResult reads it (`path` names the file in errors).
CLIOutput decodeVSCodeCLIResult(std::string_view bytes, std::string_view path);

// Output classifiers: phrase tests on the lower-cased output.
bool vscodeInstallOutputSucceeded(std::string_view output, std::string_view extensionID);
bool vscodeUninstallOutputSucceeded(std::string_view output, std::string_view extensionID);
bool vscodeExtensionRestartRequiredOutput(std::string_view output);
bool vscodeProfilePermissionDeniedOutput(std::string_view output);
bool vscodeExtensionExtractPermissionDeniedOutput(std::string_view output);
bool vscodeProfileNotFoundOutput(std::string_view output);

// The same tests for other packages.
bool InstallOutputSucceeded(std::string_view output, std::string_view extensionID);
bool UninstallOutputSucceeded(std::string_view output, std::string_view extensionID);
bool ExtensionRestartRequiredOutput(std::string_view output);
bool ProfilePermissionDeniedOutput(std::string_view output);
bool ExtensionExtractPermissionDeniedOutput(std::string_view output);
bool ProfileNotFoundOutput(std::string_view output);

/// The output for a message: trimmed lines without blank lines and deprecation warnings.
std::string cleanVSCodeInstallOutput(std::string_view output);

/// The `--list-extensions --show-versions` output: one "<id>@<version>" a line -> id (trimmed,
/// lower-cased) -> version (trimmed; "" for a line without "@"). Lines without an id are left
/// out; of two lines of one id the later counts.
std::map<std::string, std::string> decodeVSCodeExtensionVersions(std::string_view output);

/// "无法写入 VS Code Profile "<name>"。请用当前 Windows 用户启动 Quillmere，不要跨管理员/普通用户混用"
core::Error VSCodeProfilePermissionDeniedError(std::string_view profileName);
/// "<name> 安装失败：安全软件或系统权限阻止 VS Code 解压插件。请信任 Quillmere/VS Code，或放行后点击“重试”"
/// ("VS Code 插件" for a blank name).
core::Error VSCodeExtensionExtractPermissionDeniedError(std::string_view displayName);

}  // namespace vscode
