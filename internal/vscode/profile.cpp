#include "internal/vscode/profile.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/vscode/service.h"

namespace vscode {

std::string VSCodeUserDataDir(std::string_view appData) { return winpath::Join(appData, "Code", "User"); }
std::string VSCodeProfileStoragePath(std::string_view appData) {
  return winpath::Join(VSCodeUserDataDir(appData), "globalStorage", "storage.json");
}
std::string VSCodeProfilesDir(std::string_view appData) { return winpath::Join(VSCodeUserDataDir(appData), "profiles"); }
std::string VSCodeUserSettingsPath(std::string_view appData) {
  return winpath::Join(VSCodeUserDataDir(appData), "settings.json");
}

std::string ProfileService::vscodeProfileLocation(std::string_view name) const {
  auto bytes = core::ReadFile(VSCodeProfileStoragePath(appData()));
  if (!bytes) return "";
  nlohmann::json storage;
  try {
    storage = nlohmann::json::parse(*bytes);
  } catch (const std::exception&) {
    return "";  // a storage VS Code cannot read either registers nothing
  }
  if (!storage.is_object()) return "";
  auto profiles = storage.find("userDataProfiles");
  if (profiles == storage.end() || !profiles->is_array()) return "";
  const std::string want = core::TrimSpace(name);
  for (const auto& entry : *profiles) {
    if (!entry.is_object()) continue;
    auto n = entry.find("name");
    if (n == entry.end() || !n->is_string() || !core::EqualFold(core::TrimSpace(n->get<std::string>()), want)) continue;
    auto loc = entry.find("location");
    return loc != entry.end() && loc->is_string() ? core::TrimSpace(loc->get<std::string>()) : "";
  }
  return "";
}

ProfileFolder ProfileService::vscodeProfileDir(std::string_view name) const {
  const std::string location = vscodeProfileLocation(name);
  if (location.empty() || location == kDefaultProfileLocation) return {};
  return ProfileFolder{winpath::Join(VSCodeProfilesDir(appData()), winpath::FromSlash(location)), true};
}

}  // namespace vscode
