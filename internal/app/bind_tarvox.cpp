// The chip tool manager's bound methods. Installs run inside the page's call; the page polls the
// progress meanwhile, which another call answers at once.
#include "internal/app/app.h"

namespace app {

void BindTarvoxMethods(App& a) {
  ContractTable& t = a.contract;
  tarvox::Service* svc = a.tarvoxService.get();
  t.Add("GetLauncherState", [svc] { return svc->GetLauncherState(); });
  t.Add("GetLauncherProgress", [svc] { return svc->Progress(); });
  t.Add("InstallSeries", [svc](std::string series) { return svc->InstallSeries(series); });
  t.Add("DeleteSeries", [svc](std::string series) { return svc->DeleteSeries(series); });
  t.Add("LaunchSeries", [svc](std::string series) { return svc->LaunchSeries(series); });
  t.Add("OpenInstallFolder", [svc](std::string series) { return svc->OpenInstallFolder(series); });
}

}  // namespace app
