// What the clean-up of VS Code's global extension registry does with its two files, decided from
// their text. Pure code: no Windows headers.
#include "internal/vscode/global_registry.h"

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/vscode/extensions.h"
#include "internal/vscode/jsonfile.h"
#include "internal/vscode/profile.h"

namespace vscode {

bool extensionDirMatches(std::string_view folderName, const std::vector<std::string>& ids) {
  // A version digit must follow "<id>-": a bare prefix would also take other extensions whose id
  // begins with a managed one (ms-vscode.cpptools-extension-pack-…, …-themes-…).
  for (const auto& id : ids)
    if (ExtensionFolderMatches(folderName, id)) return true;
  return false;
}

GlobalRegistryChange globalExtensionRegistryChange(std::string_view bytes, const std::set<std::string>& ids) {
  GlobalRegistryChange change;
  auto list = decodeVSCodeProfileExtensions(bytes);
  if (!list) {
    if (list.error().Is(core::ErrTooDeep())) {
      change.action = GlobalRegistryChange::Refuse;
      change.readError = list.error();
      return change;
    }
    // VS Code rebuilds a registry it cannot read; one it misreads could hide an extension.
    change.action = GlobalRegistryChange::Remove;
    return change;
  }
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : *list)
    if (!ids.count(extensionEntryID(entry))) kept.push_back(std::move(entry));
  if (kept.size() != list->size()) {
    change.action = GlobalRegistryChange::Write;
    change.value = std::move(kept);
  }
  return change;
}

GlobalRegistryChange obsoleteExtensionListChange(std::string_view bytes, const std::vector<std::string>& ids) {
  GlobalRegistryChange change;
  auto obsolete = jsonfile::Parse(bytes);
  if (!obsolete && obsolete.error().Is(core::ErrTooDeep())) {
    change.action = GlobalRegistryChange::Refuse;
    change.readError = obsolete.error();
    return change;
  }
  bool valid = obsolete && obsolete->is_object();
  if (valid)
    for (const auto& [key, value] : obsolete->items()) valid = valid && value.is_boolean();
  if (!valid) {
    change.action = GlobalRegistryChange::Remove;
    return change;
  }
  bool removed = false;
  for (auto it = obsolete->begin(); it != obsolete->end();) {
    if (extensionDirMatches(it.key(), ids)) {
      it = obsolete->erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return change;
  if (obsolete->empty()) {
    change.action = GlobalRegistryChange::Remove;
    return change;
  }
  change.action = GlobalRegistryChange::Write;
  change.value = std::move(*obsolete);
  return change;
}

}  // namespace vscode
