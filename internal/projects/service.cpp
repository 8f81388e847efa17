#include "internal/projects/service.h"

namespace projects {

Service NewService(ServiceDependencies deps) { return Service(std::move(deps)); }

std::vector<std::string> Service::aiSupportedSeries() const {
  if (!deps_.AISupportedSeries) return DefaultAISupportedSeries();
  return deps_.AISupportedSeries();
}

projects::WizardState Service::WizardState() const {
  const std::string root = deps_.DefaultProjectRoot ? deps_.DefaultProjectRoot() : "";
  const std::vector<std::string> supported = aiSupportedSeries();
  return WizardStateFromSeriesNames(root, LocalWizardSeriesNames(supported), supported);
}

}  // namespace projects
