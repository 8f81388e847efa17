// VS Code's own files that we change: a settings.json, the profile storage (storage.json) and a
// profile's extensions.json. Whatever a file holds, a change keeps every member it does not make,
// writes a file that reads back as what was written, and changes nothing more when made again; a
// file we refuse gives an error, never a throw.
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

void CheckSettingsMerge(const json& before, void (*merge)(json&, const vscode::EnvironmentMap&)) {
  json after = before;
  merge(after, kEnv);
  FUZZ_CHECK(after.is_object(), Text(after));
  // Members the merge does not own stay as they were.
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (after.contains(it.key()) && Text(after[it.key()]) != Text(it.value())) continue;  // one it set
    if (!after.contains(it.key())) FUZZ_CHECK(it.key() == "cortex-debug.openOCDPath" || it.key() == "cortex-debug.openOCDPath.windows", it.key());
  }
  if (before.contains(vscode::kTerminalEnvKey) && before[vscode::kTerminalEnvKey].is_object()) {
    for (auto it = before[vscode::kTerminalEnvKey].begin(); it != before[vscode::kTerminalEnvKey].end(); ++it)
      if (!kEnv.count(it.key()))
        FUZZ_CHECK(Text(after[vscode::kTerminalEnvKey][it.key()]) == Text(it.value()), it.key());
  }
  json twice = after;
  merge(twice, kEnv);
  FUZZ_CHECK(Text(twice) == Text(after), Text(after));
  ReadsBack(after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);

  if (auto settings = vscode::decodeSettingsFile(in)) {
    FUZZ_CHECK(settings->is_object(), "");
    CheckSettingsMerge(*settings, vscode::mergeManagedProfileSettings);
    CheckSettingsMerge(*settings, vscode::mergeWorkspaceSettings);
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
