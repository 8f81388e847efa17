// The projects service's bound methods, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"

namespace app {

void BindProjectsMethods(App& a) {
  ContractTable& t = a.contract;
  projects::Service* svc = a.projectsService.get();
  t.Add("GetProjectWizardState", [svc] { return svc->WizardState(); });
  t.Add("EnsureTarvoxSeries", [svc](std::string series) { return svc->EnsureTarvoxSeries(series); });
  // A long call: a missing series is downloaded inside it, while the page polls the progress.
  t.Add("CreateProject", [svc](projects::CreateRequest request) { return svc->CreateProject(request); });
  // A long call too: a missing series is installed inside it.
  t.Add("ImportProject", [svc](std::string path) { return svc->ImportProject(path); });
  t.Add("DeleteProject", [svc](std::string folder) { return svc->DeleteProject(folder); });
}

}  // namespace app
