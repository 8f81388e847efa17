// The VS Code profile's bound methods.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"

namespace app {

void BindVSCodeMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  t.Add("GetVSCodeMaintenanceState", [self] { return self->vscodeService->MaintenanceState(); });
}

}  // namespace app
