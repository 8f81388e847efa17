// The workspace overview's configuration operation: the runtime configuration, computed afresh on
// every call so that a changed preference takes effect at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/devenv/tools.h"
#include "internal/settings/runtime.h"

namespace quillmere {

struct Service {
  std::function<std::string()> localAppData;
  std::function<std::string()> userHome;
  /// The default project root stored in the preferences under an install root ("" when none).
  std::function<std::string(std::string_view installRoot)> defaultProjectRoot;

  /// Never fails; nothing is stored.
  settings::RuntimeConfig Config() const;

  /// Stores the tool-status provider that the overview asks each time it builds its state (the
  /// environment service's DetectTools); an empty value means a provider of an empty list.
  void SetEnvironmentToolsProvider(std::function<std::vector<devenv::ToolStatus>()> provider);
  /// What the provider reports now.
  std::vector<devenv::ToolStatus> EnvironmentTools() const;

 private:
  std::function<std::vector<devenv::ToolStatus>()> environmentTools_;
};

}  // namespace quillmere
