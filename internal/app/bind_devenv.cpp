// The development environment's bound methods, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/devenv/devenv_json.h"

namespace app {

void BindDevenvMethods(App& a) {
  ContractTable& t = a.contract;
  // The service is shared: a call that is still running keeps it alive.
  const std::shared_ptr<devenv::Service> env = a.envService;
  t.Add("GetEnvironmentStatus", [env] { return env->GetEnvironmentStatus(); });
  t.Add("GetEnvSetupState", [env] { return env->GetSetupState(); });
  t.Add("StartEnvSetup", [env](std::string installDir) { return env->StartSetup(installDir); });
  t.Add("RepairHealthItems", [env](std::vector<std::string> ids) { return env->RepairHealthItems(ids); });
  t.Add("ConfigureUserToolchainPath", [env] { return env->ConfigureUserToolchainPath(); });
  t.Add("RetryEnvSetup", [env] { return env->RetrySetup(); });
  t.Add("StopEnvSetup", [env] { return env->StopSetup(); });
  t.Add("IsVSCodeRunningForEnvSetup",
        [env](std::vector<std::string> ids) { return env->IsVSCodeRunningForRepair(ids); });
}

}  // namespace app
