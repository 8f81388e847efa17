// The self-update's bound methods. The check and the install run with a context that never ends:
// only the HTTP client's own limits apply.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/settings/settings_json.h"

namespace app {

void BindUpdateMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  t.Add("GetAppUpdateState", [self] { return self->settingsService.CurrentAppUpdateState(); });
  t.Add("CheckAppUpdate", [self] { return self->settingsService.CheckAppUpdate(core::Context::Background()); });
  t.Add("SuppressAppUpdateReminder",
        [self](std::string version) { return self->settingsService.SuppressAppUpdateReminder(version); });
  t.Add("InstallAppUpdate", [self] {
    settings::AppUpdateState s = self->settingsService.InstallAppUpdate(core::Context::Background());
    // The updater waits for this process to end: the window closes shortly after the page has
    // the record.
    if (s.Restarting) self->QuitAfter(500);
    return s;
  });
}

}  // namespace app
