// The JSON of VS Code's own files that we change: strict reading, the managed settings merged into
// a settings object, the profile storage without an entry, and the profile's extension list. Pure
// code: no Windows headers; reading and writing the files is beside it.
#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/profile.h"
#include "internal/vscode/profile_settings.h"

namespace vscode {
namespace jsonfile {

// Read and the decoders below all parse through here, so strictness and number handling are the
// same for every file.
core::Result<nlohmann::json> Parse(std::string_view text) {
  // Strict: no comments, no trailing commas, one value only. The files are VS Code's own and are
  // written back after a change, so numbers keep their text.
  return core::ParseJSON(text, {.keepNumberText = true});
}

std::string IndentedText(const nlohmann::json& value) { return core::DumpJSON(value, 4, kIndentedLevels) + "\n"; }

// A missing member, one of another type and an empty text all come back as "", so callers cannot
// tell them apart. The value may be of any type, which lets extensionEntryID pass an identifier
// unchecked.
std::string Text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace jsonfile

namespace {

// An unset variable and a blank one both give "", so callers need only test for empty.
std::string Var(const EnvironmentMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? "" : core::TrimSpace(it->second);
}

// Writes the plain key and its ".windows" form together, so that the two cannot disagree after a
// merge.
void SetBoth(nlohmann::json& settings, const std::string& key, const std::string& value) {
  settings[key] = value;
  settings[key + ".windows"] = value;
}

// Adds to the variables already in the settings instead of replacing them; on the same name env
// wins. {"A":"1","B":"2"} merged with B=3 gives {"A":"1","B":"3"}. A value that is not an object
// is dropped and replaced.
void MergeTerminalEnvironment(nlohmann::json& settings, const EnvironmentMap& env) {
  nlohmann::json vars = nlohmann::json::object();
  if (auto it = settings.find(kTerminalEnvKey); it != settings.end() && it->is_object()) vars = *it;
  for (const auto& [name, value] : env) vars[name] = value;
  settings[kTerminalEnvKey] = std::move(vars);
}

// The Cortex-Debug and C/C++ paths; nothing at all when no GCC folder is known.
void MergeToolchainKeys(nlohmann::json& settings, const EnvironmentMap& env) {
  // An explicit GCC folder wins; otherwise it is derived from the root, so C:\T gives
  // C:\T\gcc-arm-none-eabi\bin.
  std::string gcc = Var(env, "QUILLMERE_GCC_BIN");
  const std::string toolchainRoot = Var(env, "QUILLMERE_TOOLCHAIN_ROOT");
  if (gcc.empty() && !toolchainRoot.empty()) gcc = winpath::Join(toolchainRoot, "gcc-arm-none-eabi", "bin");
  // Returning here leaves toolchain keys from an earlier merge as they are, the OpenOCD and J-Link
  // ones included.
  if (gcc.empty()) return;
  SetBoth(settings, "cortex-debug.armToolchainPath", gcc);
  SetBoth(settings, "C_Cpp.default.compilerPath", winpath::Join(gcc, "arm-none-eabi-gcc.exe"));
  SetBoth(settings, "cortex-debug.gdbPath", winpath::Join(gcc, "arm-none-eabi-gdb.exe"));
  SetBoth(settings, "cortex-debug.objdumpPath", winpath::Join(gcc, "arm-none-eabi-objdump.exe"));
  std::string openocd = Var(env, "QUILLMERE_OPENOCD_BIN");
  if (openocd.empty()) {
    // Without a root it is taken as two folders above GCC: C:\T\gcc-arm-none-eabi\bin leads back
    // to C:\T, and OpenOCD is then expected in C:\T\openocd\bin.
    const std::string root = toolchainRoot.empty() ? winpath::Dir(winpath::Dir(gcc)) : toolchainRoot;
    openocd = winpath::Join(root, "openocd", "bin");
  }
  SetBoth(settings, "cortex-debug.openocdPath", winpath::Join(openocd, "openocd.exe"));
  // The old spelling would override the key written above.
  settings.erase("cortex-debug.openOCDPath");
  settings.erase("cortex-debug.openOCDPath.windows");
  // There is no derived default for J-Link: without the variable, an existing path in the settings
  // is kept.
  if (const std::string jlink = Var(env, "QUILLMERE_JLINK_BIN"); !jlink.empty())
    SetBoth(settings, "cortex-debug.JLinkGDBServerPath", winpath::Join(jlink, "JLinkGDBServerCL.exe"));
}

// A list of entry objects, or why the value is none.
core::Status CheckExtensionList(const nlohmann::json& list) {
  // An empty list passes. One bad entry fails the whole list, so callers can treat every element
  // as an object.
  if (!list.is_array()) return core::Fail(core::NewError("VS Code extension list is not a JSON list"));
  for (const auto& entry : list)
    if (!entry.is_object()) return core::Fail(core::NewError("VS Code extension list holds an entry that is not an object"));
  return {};
}

}  // namespace

// Blank text counts as empty settings, so a merge can start from nothing. Unreadable text is an
// error and not an empty object, because writing the merged result back would then lose the user's
// settings.
core::Result<nlohmann::json> decodeSettingsFile(std::string_view bytes) {
  if (core::IsBlank(bytes)) return nlohmann::json::object();
  auto value = jsonfile::Parse(bytes);
  if (!value) return core::Fail(core::Wrapf(value.error(), "read VS Code settings: {}"));
  if (!value->is_object()) return core::Fail(core::NewError("read VS Code settings: the file is not a JSON object"));
  return value;
}

// Changes the value in memory only and leaves every key it does not name alone. The settings must
// be an object, as decodeSettingsFile returns, since assigning by key throws on arrays and plain
// values.
void mergeManagedProfileSettings(nlohmann::json& settings, const EnvironmentMap& env) {
  MergeTerminalEnvironment(settings, env);
  MergeToolchainKeys(settings, env);
  settings["chat.titleBar.openInAgentsWindow.enabled"] = false;
  settings["chat.agentsHandoffTip.mode"] = "hidden";
  settings["chat.disableAIFeatures"] = true;
  settings["workbench.colorTheme"] = std::string(kQuillmereColorTheme);
  settings["workbench.iconTheme"] = std::string(kQuillmereIconTheme);
  settings["window.title"] = std::string(kQuillmereWindowTitle);
}

// Shares the environment and toolchain keys with the profile merge but sets no theme, window title
// or chat keys.
void mergeWorkspaceSettings(nlohmann::json& settings, const EnvironmentMap& env) {
  MergeTerminalEnvironment(settings, env);
  MergeToolchainKeys(settings, env);
  settings["cortex-debug.variableUseNaturalFormat"] = false;
  settings["C_Cpp.errorSquiggles"] = "enabled";
  settings["C_Cpp.intelliSenseEngine"] = "default";
}

// Has three outcomes: an error when the text cannot be used, an empty optional when there is
// nothing to write, and the whole changed storage when at least one entry went.
core::Result<std::optional<nlohmann::json>> removeVSCodeProfileFromStorageText(std::string_view bytes,
                                                                              std::string_view name) {
  if (core::IsBlank(bytes)) return std::optional<nlohmann::json>();
  auto storage = jsonfile::Parse(bytes);
  if (!storage) return core::Fail(core::Wrapf(storage.error(), "read VS Code profile registry: {}"));
  if (!storage->is_object())
    return core::Fail(core::NewError("read VS Code profile registry: the file is not a JSON object"));
  auto profiles = storage->find("userDataProfiles");
  if (profiles == storage->end() || !profiles->is_array()) return std::optional<nlohmann::json>();
  const std::string want = core::TrimSpace(name);
  nlohmann::json kept = nlohmann::json::array();
  bool removed = false;
  for (auto& entry : *profiles) {
    // Names are compared trimmed and without regard to case, and every match is dropped, not just
    // the first. Elements that are not objects are kept.
    if (entry.is_object() && core::EqualFold(core::TrimSpace(jsonfile::Text(entry, "name")), want)) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(entry));
  }
  // The entries have been moved out of the parsed storage by now, which does no harm here because
  // that copy is discarded and the file stays as it is.
  if (!removed) return std::optional<nlohmann::json>();
  *profiles = std::move(kept);
  // profiles points into storage, so the kept list is already in place when the whole value is
  // moved out.
  return std::optional<nlohmann::json>(std::move(*storage));
}

// The one form in which ids are compared: sets of ids checked against extensionEntryID must hold
// trimmed, lower-case text.
std::string normalExtensionID(std::string_view id) { return core::ToLowerASCII(core::TrimSpace(id)); }

// C:\Users\Me becomes /c:/Users/Me: only the drive letter is lowered, the rest keeps its case. A
// network path \\srv\share becomes //srv/share and gets no further slash.
std::string windowsPathToVSCodeURIPath(std::string_view path) {
  std::string p = winpath::Clean(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() > 1 && p[1] == ':') return "/" + core::ToLowerASCII(p.substr(0, 1)) + p.substr(1);
  if (core::HasPrefix(p, "//")) return p;
  return "/" + p;
}

// Blank text gets no special case here, unlike in decodeSettingsFile. The parser's error is passed
// on unwrapped, and globalExtensionRegistryChange tests it for ErrTooDeep.
core::Result<nlohmann::json> decodeVSCodeProfileExtensions(std::string_view bytes) {
  auto list = jsonfile::Parse(bytes);
  if (!list) return list;
  if (auto st = CheckExtensionList(*list); !st) return core::Fail(st.error());
  return list;
}

// An entry without a usable identifier gives "" and no error, so one odd entry does not stop a
// pass over the list.
std::string extensionEntryID(const nlohmann::json& entry) {
  if (!entry.is_object()) return "";
  auto identifier = entry.find("identifier");
  if (identifier == entry.end()) return "";
  return normalExtensionID(jsonfile::Text(*identifier, "id"));
}

// Replaces the first entry with the same id where it stands, keeping the list's order, and appends
// when there is none. Later duplicates are left alone.
void upsertExtensionEntry(nlohmann::json& list, nlohmann::json entry) {
  // Taken before the loop, because the entry is moved from once a place for it is found.
  const std::string want = extensionEntryID(entry);
  for (auto& e : list) {
    if (extensionEntryID(e) == want) {
      e = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

// The same compact text that WriteCompact writes, for callers that need it as a string.
std::string encodeVSCodeExtensionList(const nlohmann::json& list) { return core::DumpJSON(list); }

}  // namespace vscode
