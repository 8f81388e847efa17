// VS Code's own files that we change: a settings.json, the profile storage (storage.json) and a
// profile's extensions.json. Whatever a file holds, a change keeps every member it does not make
// as it stood and gives every member it makes our value (a settings merge: for environments with
// and without a GCC or a J-Link folder), writes a file that reads back as what was written, and changes
// nothing more when made again; a file we refuse gives an error, never a throw.
#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/profile.h"
#include "internal/vscode/profile_settings.h"
#include "tests/fuzz/fuzz.h"

namespace {

using nlohmann::json;

// The text of an indented file as we write it.
std::string Text(const json& v) { return vscode::jsonfile::IndentedText(v); }

// The bytes we write read back as the same value, and their layout stays within a fixed factor of
// the compact text however deep the value: a line break with at most 32 blanks, and a blank after
// a key, per value or closing bracket.
void ReadsBack(const json& v) {
  const std::string text = Text(v);
  auto back = vscode::jsonfile::Parse(text);
  FUZZ_CHECK(back.has_value(), text);
  FUZZ_CHECK(Text(*back) == text, text);
  FUZZ_CHECK(text.size() <= 35 * core::DumpJSON(v).size() + 1, text);
}

const vscode::EnvironmentMap kEnv = {
    {"PATH", "C:\\Q\\gcc\\bin;C:\\Q\\openocd\\bin;${env:PATH}"},
    {"QUILLMERE_TOOLCHAIN_ROOT", "C:\\Q"},
    {"QUILLMERE_GCC_BIN", " C:\\Q\\gcc-arm-none-eabi\\bin "},
    {"QUILLMERE_JLINK_BIN", "C:\\Program Files\\SEGGER\\JLink"},
};

// Without a GCC folder: the terminal environment alone, no toolchain keys.
const vscode::EnvironmentMap kBareEnv = {{"PATH", "C:\\Q\\make;${env:PATH}"}};
// The toolchain's root alone: the GCC folder under it, no J-Link.
const vscode::EnvironmentMap kRootEnv = {{"PATH", "C:\\Q\\make;${env:PATH}"}, {"QUILLMERE_TOOLCHAIN_ROOT", "C:\\Q"}};

// The user's members stand as they stood and ours are replaced: every member the merge makes in
// an empty object has that value (the terminal environment: our variables set, the user's others
// kept when it was an object), the old spelling of the OpenOCD key goes when the toolchain keys
// are written, and every other member, and nothing else, is as it was.
void CheckSettingsMerge(const json& before, void (*merge)(json&, const vscode::EnvironmentMap&),
                        const vscode::EnvironmentMap& env) {
  json after = before;
  merge(after, env);
  FUZZ_CHECK(after.is_object(), Text(after));
  json ours = json::object();
  merge(ours, env);
  const bool toolchain = ours.contains("cortex-debug.openocdPath");
  for (auto it = before.begin(); it != before.end(); ++it) {
    const std::string& key = it.key();
    if (ours.contains(key)) continue;
    if (toolchain && (key == "cortex-debug.openOCDPath" || key == "cortex-debug.openOCDPath.windows")) {
      FUZZ_CHECK(!after.contains(key), key);
      continue;
    }
    FUZZ_CHECK(after.contains(key) && Text(after[key]) == Text(it.value()), key);
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    const std::string& key = it.key();
    FUZZ_CHECK(before.contains(key) || ours.contains(key), key);
    if (ours.contains(key) && key != vscode::kTerminalEnvKey) FUZZ_CHECK(Text(it.value()) == Text(ours[key]), key);
  }
  const json& vars = after[vscode::kTerminalEnvKey];
  FUZZ_CHECK(vars.is_object(), Text(vars));
  for (const auto& [name, value] : env) FUZZ_CHECK(vars.contains(name) && vars[name] == value, name);
  const json* userVars = before.contains(vscode::kTerminalEnvKey) && before[vscode::kTerminalEnvKey].is_object()
                             ? &before[vscode::kTerminalEnvKey]
                             : nullptr;
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (env.count(it.key())) continue;
    FUZZ_CHECK(userVars && userVars->contains(it.key()) && Text((*userVars)[it.key()]) == Text(it.value()), it.key());
  }
  if (userVars)
    for (auto it = userVars->begin(); it != userVars->end(); ++it) FUZZ_CHECK(vars.contains(it.key()), it.key());
  json twice = after;
  merge(twice, env);
  FUZZ_CHECK(Text(twice) == Text(after), Text(after));
  ReadsBack(after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);

  if (auto settings = vscode::decodeSettingsFile(in)) {
    FUZZ_CHECK(settings->is_object(), "");
    for (const auto* env : {&kEnv, &kBareEnv, &kRootEnv}) {
      CheckSettingsMerge(*settings, vscode::mergeManagedProfileSettings, *env);
      CheckSettingsMerge(*settings, vscode::mergeWorkspaceSettings, *env);
    }
  }

  for (const char* name : {"Quillmere", " quillmere "}) {
    auto storage = vscode::removeVSCodeProfileFromStorageText(in, name);
    if (!storage || !*storage) continue;
    const json before = *vscode::jsonfile::Parse(in);
    const json& after = **storage;
    FUZZ_CHECK(after.is_object() && after.size() == before.size(), Text(after));
    for (auto it = before.begin(); it != before.end(); ++it)
      if (it.key() != "userDataProfiles") FUZZ_CHECK(Text(after.at(it.key())) == Text(it.value()), it.key());
    FUZZ_CHECK(after["userDataProfiles"].size() < before["userDataProfiles"].size(), Text(after));
    ReadsBack(after);
    auto again = vscode::removeVSCodeProfileFromStorageText(Text(after), name);
    FUZZ_CHECK(again && !*again, Text(after));
  }

  if (auto list = vscode::decodeVSCodeProfileExtensions(in)) {
    const std::string encoded = vscode::encodeVSCodeExtensionList(*list);
    auto back = vscode::decodeVSCodeProfileExtensions(encoded);
    FUZZ_CHECK(back && vscode::encodeVSCodeExtensionList(*back) == encoded, encoded);
    json entry = {{"identifier", {{"id", "quillmere.quillmere-vscode"}}}, {"version", "1.0.0"}};
    json changed = *list;
    vscode::upsertExtensionEntry(changed, entry);
    FUZZ_CHECK(changed.size() == list->size() || changed.size() == list->size() + 1, "");
    size_t same = 0, ours = 0;
    for (size_t i = 0; i < changed.size(); ++i) {
      if (vscode::extensionEntryID(changed[i]) == "quillmere.quillmere-vscode") ++ours;
      if (i < list->size() && Text(changed[i]) == Text((*list)[i])) ++same;
    }
    FUZZ_CHECK(ours >= 1, "");
    FUZZ_CHECK(same + 1 >= list->size(), "more than one entry changed");
    auto written = vscode::decodeVSCodeProfileExtensions(vscode::encodeVSCodeExtensionList(changed));
    FUZZ_CHECK(written.has_value(), "");
  }
  return 0;
}
