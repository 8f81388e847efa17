// The uninstaller's bound methods, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"

namespace app {

void BindUninstallMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  t.Add("GetUninstallState", [self] { return self->uninstallService.Preview(); });
  t.Add("StartUninstall", [self](std::vector<std::string> ids) {
    uninstall::State s = self->uninstallService.Start(ids);
    // The staged helper waits for this process to end before it removes anything.
    if (s.started) self->QuitAfter(700);
    return s;
  });
}

}  // namespace app
