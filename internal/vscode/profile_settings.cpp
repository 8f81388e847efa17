/*
 * Reads, merges and writes the JSON settings of a managed profile and of a project's workspace,
 * and prepares variables for child processes. A settings change first decodes the file into a JSON
 * object, then lets a merge function set the managed keys, and only then touches the disk, so text
 * that fails to decode stops the call before a write. The profile path compares the object before
 * and after and skips an unchanged write, while the workspace path writes on each successful call.
 * The service methods at the end find the profile's file, clear window choices that name it, and
 * run the profile merge.
 */
#include "internal/vscode/profile_settings.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/toolchain/toolchain.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/service.h"

namespace vscode {

EnvironmentMap TerminalEnvironment(std::string_view toolchainRoot, std::string_view jlinkRoot) {
  return toolchain::Environment(toolchainRoot, jlinkRoot);
}

core::Result<nlohmann::json> readSettingsFile(std::string_view path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) {
    if (core::IsNotFound(bytes.error())) return nlohmann::json::object();
    return core::Fail(bytes.error());
  }
  return decodeSettingsFile(*bytes);
}

core::Status writeSettingsFile(std::string_view path, const nlohmann::json& settings) {
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return jsonfile::WriteIndented(path, settings);
}

core::Result<bool> configureProfileSettings(std::string_view path, const EnvironmentMap& env) {
  // Stays in scope until the return, because the read, the merge and the write belong together: a
  // change made in between would be overwritten.
  const auto lock = jsonfile::LockFile(path);
  auto settings = readSettingsFile(path);
  if (!settings) return core::Fail(settings.error());
  // A full copy, since the merge works in place. Parsed values are compared, not text, so other
  // spacing or key order alone causes no rewrite.
  const nlohmann::json before = *settings;
  mergeManagedProfileSettings(*settings, env);
  if (*settings == before) return false;
  if (auto st = writeSettingsFile(path, *settings); !st) return core::Fail(st.error());
  return true;
}

std::vector<std::string> missingProfileSettings(std::string_view path, const EnvironmentMap& env) {
  auto settings = readSettingsFile(path);
  if (!settings) return {"settings.json"};
  // Merging into an empty object yields the managed keys with their wanted values, so this check
  // follows the merge and needs no key list of its own.
  nlohmann::json target = nlohmann::json::object();
  mergeManagedProfileSettings(target, env);
  std::vector<std::string> missing;
  for (const auto& [key, want] : target.items()) {
    auto have = settings->find(key);
    if (key == kTerminalEnvKey) {
      const bool isObject = have != settings->end() && have->is_object();
      for (const auto& [name, value] : want.items()) {
        // isObject has to be tested first: have may be the end iterator or a value without
        // members, and then each wanted variable counts as missing.
        if (!isObject || !have->contains(name) || (*have)[name] != value)
          missing.push_back(std::string(kTerminalEnvKey) + "." + name);
      }
      continue;
    }
    if (have == settings->end() || *have != want) missing.push_back(key);
  }
  return missing;
}

core::Status ConfigureWorkspaceSettings(std::string_view path, const EnvironmentMap& env) {
  auto bytes = core::ReadFile(path);
  if (!bytes && !core::IsNotFound(bytes.error())) return core::Fail(bytes.error());
  // Decoding happens before MakeDirs, so a rejected file leaves no new folders behind either.
  auto text = WorkspaceSettingsText(bytes ? std::optional<std::string>(*bytes) : std::nullopt, env);
  if (!text) return core::Fail(text.error());
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return core::WriteFileAtomic(path, *text);
}

core::Result<std::string> WorkspaceSettingsText(const std::optional<std::string>& existing, const EnvironmentMap& env) {
  auto settings = existing ? decodeSettingsFile(*existing) : core::Result<nlohmann::json>(nlohmann::json::object());
  if (!settings) return core::Fail(settings.error());
  mergeWorkspaceSettings(*settings, env);
  return jsonfile::IndentedText(*settings);
}

std::optional<EnvironmentMap> ProcessEnvironment(const EnvironmentMap& env) {
  if (env.empty()) return std::nullopt;
  EnvironmentMap out;
  const std::string processPath = core::Getenv("PATH");
  for (const auto& [rawName, rawValue] : env) {
    const std::string name = core::TrimSpace(rawName);
    std::string value = core::TrimSpace(rawValue);
    if (name.empty() || value.empty()) continue;
    if (core::EqualFold(name, "PATH")) {
      const std::string placeholder = "${env:PATH}";
      // The search resumes behind the inserted text, so a process PATH that itself holds the
      // placeholder is not expanded again and the loop ends. In "C:\tools;${env:PATH}" the match
      // is at 9, and the next search starts at 9 plus the length of the process PATH.
      for (size_t at = value.find(placeholder); at != std::string::npos; at = value.find(placeholder, at + processPath.size())) {
        value.replace(at, placeholder.size(), processPath);
      }
    }
    out[name] = value;
  }
  return out;
}

// ---- Methods of the profile service ----

EnvironmentMap ProfileService::TerminalEnvironment() const { return vscode::TerminalEnvironment(toolchainRoot(), jlinkRoot()); }

core::Result<bool> ProfileService::configureProfileTerminalEnvironment(std::string_view profileName) const {
  auto path = ProfileSettingsPath(profileName);
  if (!path) return core::Fail(path.error());
  // Both clearing steps are best effort: a failure is logged, and the settings merge below still
  // runs and decides the result.
  if (!core::IsBlank(appData())) {
    // New and empty windows open in VS Code's default profile; only a project opens the managed one.
    if (auto st = ClearDefaultUserNewWindowProfile(VSCodeUserSettingsPath(appData()), profileName); !st)
      logf("[VS Code] clear default new window profile failed: {}", st.error().text);
    if (auto st = ClearDefaultUserEmptyWindowProfileAssociations(profileName); !st)
      logf("[VS Code] clear empty-window profile association failed: {}", st.error().text);
  }
  return configureProfileSettings(*path, TerminalEnvironment());
}

core::Status ProfileService::ConfigureProfileTerminalEnvironment(std::string_view profileName) const {
  auto changed = configureProfileTerminalEnvironment(profileName);
  if (!changed) return core::Fail(changed.error());
  return {};
}

}  // namespace vscode
