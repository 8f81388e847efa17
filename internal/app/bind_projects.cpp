// The projects service's bound methods, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"

namespace app {

void BindProjectsMethods(App& a) {
  ContractTable& t = a.contract;
  const projects::Service* svc = &a.projectsService;
  t.Add("GetProjectWizardState", [svc] { return svc->WizardState(); });
}

}  // namespace app
