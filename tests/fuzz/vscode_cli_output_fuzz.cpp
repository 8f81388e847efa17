// VS Code's command line as text: the runner's result file and the judgement of VS Code's output.
// Input: an output (or a result file), then (after a NUL) an extension id and an error text. Beside
// no crash: no output is judged both "installed" (an install that succeeded) and "not installed"
// (an uninstall that succeeded, or nothing there to remove); the cleaned output keeps no blank or
// padded line and is its own cleaning; a result file written reads back as written.
#include "internal/platform/core/base64.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/vscode/cli_runner.h"
#include "tests/fuzz/fuzz.h"

namespace {

void CheckJudgement(std::string_view output, std::string_view id) {
  const bool installed = vscode::InstallOutputSucceeded(output, id);
  const bool notInstalled = vscode::UninstallOutputSucceeded(output, id);
  FUZZ_CHECK(!(installed && notInstalled), core::Quote(output) + " id " + core::Quote(id));
  FUZZ_CHECK(installed == vscode::vscodeInstallOutputSucceeded(output, id), "");
  FUZZ_CHECK(notInstalled == vscode::vscodeUninstallOutputSucceeded(output, id), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  const std::string& output = parts[0];

  CheckJudgement(output, parts[1]);
  for (const char* id : {"", "quillmere.quillmere-vscode", "marus25.cortex-debug", "anthropic.claude-code"})
    CheckJudgement(output, id);
  (void)vscode::ExtensionRestartRequiredOutput(output);
  (void)vscode::ProfilePermissionDeniedOutput(output);
  (void)vscode::ExtensionExtractPermissionDeniedOutput(output);
  (void)vscode::ProfileNotFoundOutput(output);

  const std::string clean = vscode::cleanVSCodeInstallOutput(output);
  FUZZ_CHECK(clean.size() <= output.size(), "");
  FUZZ_CHECK(vscode::cleanVSCodeInstallOutput(clean) == clean, core::Quote(clean));
  if (!clean.empty())
    for (const std::string& line : core::Split(clean, "\n"))
      FUZZ_CHECK(!line.empty() && core::TrimSpace(line) == line, core::Quote(clean));

  // A result file of any text reads without a throw; one the runner writes reads back as written.
  (void)vscode::decodeVSCodeCLIResult(output, "r.json");
  const std::string& errorText = parts[2];
  if (core::ValidUTF8(errorText)) {
    const std::string file = vscode::encodeVSCodeCLIResult(core::Base64Encode(output), errorText);
    const vscode::CLIOutput back = vscode::decodeVSCodeCLIResult(file, "r.json");
    FUZZ_CHECK(back.output == output, file);
    FUZZ_CHECK(back.ErrorText() == (core::IsBlank(errorText) ? "" : errorText), file);
  }
  return 0;
}
