// What the clean-up of VS Code's global extension registry (removeGlobalExtensionRegistrations)
// does with its two files, decided from their text. Internal to the vscode package; pure code.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/core/error.h"

namespace vscode {

/// What removeGlobalExtensionRegistrations does with one of its two files, from the file's text.
struct GlobalRegistryChange {
  enum Action {
    Keep,    // nothing of ours in it
    Write,   // `value` in place of the file, written compact
    Remove,  // the file goes (invalid, or nothing left in the obsolete list)
    Refuse,  // nested deeper than read: left as it is, the step fails with `readError`
  };
  Action action = Keep;
  nlohmann::json value;
  std::optional<core::Error> readError;
};
/// The registry (extensions.json): the list without the entries of the lower-case ids, written
/// only when one went; a text that is no list of entry objects is removed.
GlobalRegistryChange globalExtensionRegistryChange(std::string_view bytes, const std::set<std::string>& ids);
/// The obsolete list (.obsolete, folder name -> true): the object without the folders of the
/// lower-case ids (extensionDirMatches), written only when one went and removed when none is left;
/// a text that is no object of booleans is removed.
GlobalRegistryChange obsoleteExtensionListChange(std::string_view bytes, const std::vector<std::string>& ids);

}  // namespace vscode
