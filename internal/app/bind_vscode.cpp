// The VS Code profile's bound methods.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/scope.h"

namespace app {

void BindVSCodeMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  t.Add("GetVSCodeMaintenanceState", [self] { return self->vscodeService->MaintenanceState(); });
  t.Add("EnsureVSCodeMCUProfile", [self] { return self->vscodeService->EnsureMCUProfile(); });
}

// Marks maintenance as running and announces it on the caller's thread, then leaves the body to a
// background task. Both events carry the service's state as it is when they are sent.
void StartVSCodeMaintenance(std::shared_ptr<vscode::ProfileService> svc,
                            std::function<core::Status(const core::Ctx&)> body,
                            std::function<void(const std::string& event, const std::string& json)> emit) {
  // Holds its own copies of the service pointer and the emitter, because the task uses it after
  // this function has returned. A failed send is only logged, so it cannot keep the body from
  // running.
  const auto send = [svc, emit](const std::string& event) {
    try {
      emit(event, core::DumpJSON(nlohmann::ordered_json(svc->MaintenanceState())));
    } catch (const std::exception& e) {
      applog::Logf("[VS Code] could not send {}: {}", event, e.what());
    }
  };
  svc->SetMaintenanceRunning(true);
  send("quillmere:vscode-maintenance-start");
  App::Go("VS Code maintenance", [svc, body = std::move(body), send] {
    // The pages show "updating" until the complete event: it is sent however the task ends.
    core::ScopeExit done{[&] {
      // The flag is cleared before the state is read for the event.
      svc->SetMaintenanceRunning(false);
      send("quillmere:vscode-maintenance-complete");
    }};
    // The body gets 480 seconds, or 8 minutes. Scope exits run in reverse order, so the context is
    // cancelled before the complete event goes out.
    auto deadline = core::WithTimeout(core::Context::Background(), std::chrono::seconds(480));
    core::ScopeExit release{[&] { deadline.cancel(); }};
    if (auto st = body(deadline.ctx); !st) applog::Logf("[VS Code] startup maintenance failed: {}", st.error().text);
  });
}

}  // namespace app
