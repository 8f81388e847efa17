// The workspace overview's configuration operation: the runtime configuration, computed afresh on
// every call so that a changed preference takes effect at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/settings/runtime.h"

namespace quillmere {

struct Service {
  std::function<std::string()> localAppData;
  std::function<std::string()> userHome;
  /// The default project root stored in the preferences under an install root ("" when none).
  std::function<std::string(std::string_view installRoot)> defaultProjectRoot;

  /// Never fails; nothing is stored.
  settings::RuntimeConfig Config() const;
};

}  // namespace quillmere
