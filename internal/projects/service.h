// The projects service: answers the new-project wizard's pages. Built once by the application
// object from function values that it calls afresh on every use, so a changed setting or AI
// configuration shows at the next call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/projects/wizard.h"

namespace projects {

/// What the service is built with; a missing value is replaced by the fallback noted.
struct ServiceDependencies {
  /// The configuration's default project folder; "" when missing.
  std::function<std::string()> DefaultProjectRoot;
  // Project creation adds the AI provider, the install, toolchain and J-Link roots, the home and
  // working folders and the series install here, in that order.

  /// The chip tool series the AI configuration supports; R90x alone when missing. An empty list
  /// from a present function stays empty: then no series can be chosen.
  std::function<std::vector<std::string>()> AISupportedSeries;
};

class Service {
 public:
  Service() = default;
  explicit Service(ServiceDependencies deps) : deps_(std::move(deps)) {}

  /// The wizard's record, computed now: installed supported series first in folder order, then
  /// the supported ones still to download, the chip table and the development environment.
  projects::WizardState WizardState() const;

  /// A copy of the AI-supported series, or the fallback.
  std::vector<std::string> aiSupportedSeries() const;

 private:
  ServiceDependencies deps_;
};

/// Only stores the dependencies.
Service NewService(ServiceDependencies deps);

}  // namespace projects
