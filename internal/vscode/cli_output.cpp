// VS Code's command line as text: the result file the runner copy writes, and the judgement of
// VS Code's console output. Pure code: no Windows headers.
#include <nlohmann/json.hpp>

#include "internal/platform/core/base64.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/vscode/cli_runner.h"

namespace vscode {
namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Compares bytes as they are, so callers lower-case the text first and the needles are written in
// lower case.
bool ContainsAny(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (Contains(haystack, n)) return true;
  return false;
}

}  // namespace

// ---- The result file ----

std::string encodeVSCodeCLIResult(std::string_view outputBase64, std::string_view errorText) {
  nlohmann::ordered_json j;
  j["outputBase64"] = std::string(outputBase64);
  // Left out when empty, so a result without an error has no such member; the reader treats a
  // missing member as empty text.
  if (!errorText.empty()) j["error"] = std::string(errorText);
  return core::DumpJSON(j);
}

// A result file that cannot be read as expected gives empty output and an error naming the path.
// An error recorded in the file itself comes back together with the decoded output, so the console
// text is not lost.
CLIOutput decodeVSCodeCLIResult(std::string_view bytes, std::string_view path) {
  auto parsed = core::ParseJSON(bytes);
  if (!parsed) return CLIOutput{"", core::Errorf("read VS Code CLI result {}: {}", path, parsed.error().Text())};
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return CLIOutput{"", core::Errorf("read VS Code CLI result {}: not a JSON object", path)};
  std::string encoded, errorText;
  // A missing or null member leaves `into` empty and counts as fine. Only another type fails, such
  // as {"error": 5}.
  const auto text = [&](const char* key, std::string& into) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("outputBase64", encoded) || !text("error", errorText))
    return CLIOutput{"", core::Errorf("read VS Code CLI result {}: a member is not a text", path)};
  auto output = core::Base64Decode(encoded);
  if (!output) return CLIOutput{"", core::Wrapf(output.error(), "read VS Code CLI result {}: {}", path)};
  // An error of nothing but spaces counts as no error.
  if (core::IsBlank(errorText)) return CLIOutput{std::move(*output), std::nullopt};
  return CLIOutput{std::move(*output), core::NewError(errorText)};
}

// ---- Output classifiers ----

bool vscodeInstallOutputSucceeded(std::string_view output, std::string_view extensionID) {
  // An output that says the extension is gone or missing is no install, whatever else it says:
  // "… was successfully uninstalled" holds the word "installed" too.
  if (vscodeUninstallOutputSucceeded(output, extensionID)) return false;
  const std::string out = core::ToLowerASCII(output);
  if (ContainsAny(out, {"successfully installed", "is already installed", "was successfully installed"})) return true;
  // VS Code's own failure words name the extension and contain "installed" too ("… is not
  // installed", "Failed Installing Extensions: …"): they win over the bare word.
  if (ContainsAny(out, {"not installed", "failed"})) return false;
  // The last resort: the id and the bare word, anywhere in the output. An empty id must be ruled
  // out first because an empty needle is found in any text.
  const std::string id = core::ToLowerASCII(core::TrimSpace(extensionID));
  return !id.empty() && Contains(out, id) && Contains(out, "installed");
}

// Success means that nothing is left to remove, so "is not installed" and a built-in extension
// that cannot be uninstalled count too. The install check calls this first and fails on true, so a
// phrase added here also turns install outputs that contain it into failures.
bool vscodeUninstallOutputSucceeded(std::string_view output, std::string_view extensionID) {
  const std::string out = core::ToLowerASCII(output);
  if (ContainsAny(out, {"successfully uninstalled", "was successfully uninstalled", "is not installed", "not found"}))
    return true;
  if (ContainsAny(out, {"built-in extension", "builtin extension"}) && Contains(out, "cannot be uninstalled")) return true;
  const std::string id = core::ToLowerASCII(core::TrimSpace(extensionID));
  return !id.empty() && Contains(out, id) && Contains(out, "uninstalled");
}

bool vscodeExtensionRestartRequiredOutput(std::string_view output) {
  return ContainsAny(core::ToLowerASCII(output),
                     {"restart vscode before reinstalling", "restart vs code before reinstalling"});
}

bool vscodeProfilePermissionDeniedOutput(std::string_view output) {
  const std::string out = core::ToLowerASCII(output);
  // Both parts are needed: a denial without the user data scheme is not taken for a profile
  // problem.
  return Contains(out, "vscode-userdata:") && ContainsAny(out, {"nopermissions", "eperm", "access is denied"});
}

bool vscodeExtensionExtractPermissionDeniedOutput(std::string_view output) {
  const std::string out = core::ToLowerASCII(output);
  return ContainsAny(out, {"eperm", "operation not permitted", "access is denied"}) &&
         ContainsAny(out, {"extract", "failed installing extensions"}) && Contains(out, ".vscode") &&
         Contains(out, "extensions") &&
         ContainsAny(out, {".dll", "ucrtbase", "open '", "rename ", "extractuservsix", "extractvsix"});
}

bool vscodeProfileNotFoundOutput(std::string_view output) {
  const std::string out = core::ToLowerASCII(output);
  // The two parts need not be adjacent, so "Profile 'Work' not found" matches with the name in
  // between.
  return Contains(out, "profile") && Contains(out, "not found");
}

// This and the following functions without the vscode prefix only forward, so a rule is changed in
// one place for both names.
bool InstallOutputSucceeded(std::string_view output, std::string_view extensionID) {
  return vscodeInstallOutputSucceeded(output, extensionID);
}
bool UninstallOutputSucceeded(std::string_view output, std::string_view extensionID) {
  return vscodeUninstallOutputSucceeded(output, extensionID);
}
bool ExtensionRestartRequiredOutput(std::string_view output) { return vscodeExtensionRestartRequiredOutput(output); }
bool ProfilePermissionDeniedOutput(std::string_view output) { return vscodeProfilePermissionDeniedOutput(output); }
bool ExtensionExtractPermissionDeniedOutput(std::string_view output) {
  return vscodeExtensionExtractPermissionDeniedOutput(output);
}
bool ProfileNotFoundOutput(std::string_view output) { return vscodeProfileNotFoundOutput(output); }

// Drops blank lines and Node's deprecation notices. The other lines keep their order and letter
// case but lose the space around them, including the carriage return of a Windows line end.
std::string cleanVSCodeInstallOutput(std::string_view output) {
  std::vector<std::string> kept;
  for (const std::string& raw : core::Split(core::TrimSpace(output), "\n")) {
    std::string line = core::TrimSpace(raw);
    if (line.empty()) continue;
    const std::string lower = core::ToLowerASCII(line);
    if (Contains(lower, "deprecationwarning") || Contains(lower, "trace-deprecation")) continue;
    kept.push_back(std::move(line));
  }
  return core::Join(kept, "\n");
}

std::map<std::string, std::string> decodeVSCodeExtensionVersions(std::string_view output) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : core::Split(output, "\n")) {
    const std::string line = core::TrimSpace(raw);
    const size_t at = line.find('@');
    // Without an '@', `at` is npos and substr takes the whole line as the id; its version is then
    // stored as empty text.
    const std::string id = core::ToLowerASCII(core::TrimSpace(std::string_view(line).substr(0, at)));
    // Skips blank lines and lines that have nothing before the '@'.
    if (id.empty()) continue;
    out[id] = at == std::string::npos ? "" : core::TrimSpace(std::string_view(line).substr(at + 1));
  }
  return out;
}

}  // namespace vscode
