// The clean-up of VS Code's global extension registry: which entries of extensions.json and which
// keys of .obsolete go when the program removes its extensions, and whether each file is written,
// removed or left alone. Input: the registry's text, then (after NUL bytes) the obsolete list's
// text and extension ids one a line; the lines also make a registry of entries of those ids (in
// upper case) and an obsolete list of those lines as folder names, so that ids and folders that
// meet come from any input. Beside no crash: a text nested deeper than read is refused with the
// reading error and nothing else; a registry that is no list of objects, and an obsolete list that
// is no object of true and false, are removed; otherwise exactly the entries whose identifier's
// id, trimmed and in lower case, is one of the ids go, and exactly the folder names that are an id
// or "<id>-" and a digit after it (trimmed, any letter case) go, everything else staying as it
// stood and in its order; a file is written only when something went, and an obsolete list with
// nothing left is removed instead; and what is written reads back as what was meant.
#include <set>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/vscode/global_registry.h"
#include "internal/vscode/jsonfile.h"
#include "tests/fuzz/fuzz.h"

namespace {

using vscode::GlobalRegistryChange;
using Json = nlohmann::json;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Id(const Json& entry) {
  if (!entry.contains("identifier") || !entry["identifier"].is_object()) return "";
  const Json& identifier = entry["identifier"];
  if (!identifier.contains("id") || !identifier["id"].is_string()) return "";
  return Lower(core::TrimSpace(identifier["id"].get<std::string>()));
}

bool VersionOf(std::string_view folder, const std::string& id) {
  const std::string name = Lower(core::TrimSpace(folder));
  if (id.empty()) return false;
  if (name == id) return true;
  return name.size() > id.size() + 1 && name.compare(0, id.size(), id) == 0 && name[id.size()] == '-' &&
         name[id.size() + 1] >= '0' && name[id.size() + 1] <= '9';
}

const char* Name(GlobalRegistryChange::Action a) {
  switch (a) {
    case GlobalRegistryChange::Keep: return "keep";
    case GlobalRegistryChange::Write: return "write";
    case GlobalRegistryChange::Remove: return "remove";
    case GlobalRegistryChange::Refuse: return "refuse";
  }
  return "?";
}

std::string Show(std::string_view text, const GlobalRegistryChange& c) {
  return core::Quote(text) + " -> " + Name(c.action) + (c.action == GlobalRegistryChange::Write ? " " + c.value.dump() : "");
}

// The parts of a change every answer shares: a refusal carries the reading error and nothing
// else; a written value reads back as itself.
void CheckShape(std::string_view text, const GlobalRegistryChange& c) {
  const std::string shown = Show(text, c);
  auto parsed = vscode::jsonfile::Parse(text);
  const bool deep = !parsed && parsed.error().Is(core::ErrTooDeep());
  FUZZ_CHECK((c.action == GlobalRegistryChange::Refuse) == deep, shown);
  FUZZ_CHECK(c.readError.has_value() == deep, shown);
  if (deep) FUZZ_CHECK(c.readError->Is(core::ErrTooDeep()), shown);
  if (c.action == GlobalRegistryChange::Write) {
    const std::string written = core::DumpJSON(c.value);
    auto back = vscode::jsonfile::Parse(written);
    FUZZ_CHECK(back && *back == c.value, shown);
  }
}

void CheckRegistry(std::string_view text, const std::set<std::string>& ids) {
  const GlobalRegistryChange c = vscode::globalExtensionRegistryChange(text, ids);
  CheckShape(text, c);
  if (c.action == GlobalRegistryChange::Refuse) return;
  const std::string shown = Show(text, c);
  auto list = vscode::jsonfile::Parse(text);
  bool valid = list && list->is_array();
  if (valid)
    for (const Json& e : *list) valid = valid && e.is_object();
  if (!valid) {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Remove, shown);
    return;
  }
  Json kept = Json::array();
  for (const Json& e : *list)
    if (!ids.count(Id(e))) kept.push_back(e);
  if (kept.size() == list->size()) {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Keep, shown);
    return;
  }
  FUZZ_CHECK(c.action == GlobalRegistryChange::Write && c.value == kept, shown);
}

void CheckObsolete(std::string_view text, const std::vector<std::string>& ids) {
  const GlobalRegistryChange c = vscode::obsoleteExtensionListChange(text, ids);
  CheckShape(text, c);
  if (c.action == GlobalRegistryChange::Refuse) return;
  const std::string shown = Show(text, c);
  auto list = vscode::jsonfile::Parse(text);
  bool valid = list && list->is_object();
  if (valid)
    for (const auto& [key, value] : list->items()) valid = valid && value.is_boolean();
  if (!valid) {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Remove, shown);
    return;
  }
  Json kept = Json::object();
  for (const auto& [key, value] : list->items()) {
    bool ours = false;
    for (const std::string& id : ids) ours = ours || VersionOf(key, id);
    if (!ours) kept[key] = value;
  }
  if (kept.size() == list->size()) {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Keep, shown);
  } else if (kept.empty()) {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Remove, shown);
  } else {
    FUZZ_CHECK(c.action == GlobalRegistryChange::Write && c.value == kept, shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Parts(fuzz::Text(data, size), 3);
  // The ids as the clean-up is given them: trimmed, lower-cased, blank ones left out.
  std::vector<std::string> ids;
  const std::vector<std::string> lines = core::Split(parts[2], "\n");
  for (const std::string& line : lines)
    if (!core::IsBlank(line)) ids.push_back(Lower(core::TrimSpace(line)));
  const std::set<std::string> idSet(ids.begin(), ids.end());
  CheckRegistry(parts[0], idSet);
  CheckObsolete(parts[1], ids);

  Json registry = Json::array(), obsolete = Json::object();
  for (const std::string& line : lines) {
    registry.push_back({{"identifier", {{"id", core::ToUpperASCII(line)}}}, {"relativeLocation", line}});
    obsolete[line] = true;
  }
  CheckRegistry(core::DumpJSON(registry), idSet);
  CheckObsolete(core::DumpJSON(obsolete), ids);
  return 0;
}
