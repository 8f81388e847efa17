// The application object: the composition root that builds every service, the one object the
// pages call, and the window's lifecycle hooks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/app/contract.h"
#include "internal/devenv/service.h"
#include "internal/merovant/service.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/projects/service.h"
#include "internal/quillmere/service.h"
#include "internal/settings/runtime.h"
#include "internal/settings/service.h"
#include "internal/tarvox/service.h"
#include "internal/uninstall/service.h"
#include "internal/vscode/service.h"
#include "internal/window/window.h"

namespace app {

/// The update server's base address, as the build was configured.
std::string UpdateServerURL();

struct App {
  /// The one shared HTTP client: 60 seconds per request, everything else default.
  httpclient::Client httpClient;
  /// Development environment: the one background job. Shared with the job's own task, which may
  /// still run after the window has closed.
  std::shared_ptr<devenv::Service> envService;
  /// The AI account and agents service.
  std::unique_ptr<merovant::Service> aiService;
  settings::Service settingsService;
  quillmere::Service quillmereService;
  /// The chip tool manager.
  std::unique_ptr<tarvox::Service> tarvoxService;
  /// The projects: the wizard and project creation. Built last; the overview's closures check
  /// that it exists.
  std::unique_ptr<projects::Service> projectsService;
  /// Shared with the services that work with VS Code; never null once built.
  std::shared_ptr<vscode::ProfileService> vscodeService;
  /// The uninstaller's items and its start.
  uninstall::Service uninstallService;
  std::string buildVersion;
  /// The bound methods; built with the object.
  ContractTable contract;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Window hooks: called by the window layer only, never from the pages.
  void Startup(const window::Context& ctx);
  void DomReady(const window::Context& ctx);
  void Shutdown(const window::Context& ctx);

  /// The window context stored by a hook; empty before the hooks and in the project-file mode.
  window::Context Context() const;
  void OpenURL(const std::string& url) const;
  void Quit() const;
  std::string GetBuildVersion() const { return buildVersion; }
  /// The runtime configuration, computed now.
  settings::RuntimeConfig Config() const { return quillmereService.Config(); }

  /// Opens a folder in VS Code through the workspace overview: "" on success, else a message.
  std::string OpenProjectInVSCode(const std::string& folder) const;
  /// Opens a chip tool project file with the projects service, this object's VS Code opening and
  /// the chip tool service (see projectassoc::DromService).
  core::Status OpenDromProjectFile(const std::string& path) const;

  std::string ChooseProjectLocation(const std::string& current) const;
  std::string ChooseImportProjectFile(const std::string& folder) const;
  void ShowUninstallNotice(const std::string& message) const;

  /// Runs `task` on a background thread of its own; nothing it throws escapes the thread.
  static void Go(std::string name, std::function<void()> task);
  /// After `ms` milliseconds, quits the window when a context is stored.
  void QuitAfter(int ms) const;

 private:
  void StoreContextIfEmpty(const window::Context& ctx);
  mutable std::mutex ctxMu_;
  window::Context ctx_;
};

/// Builds the object and every service; does no I/O and never fails. An empty version becomes
/// "v1.0.0.0".
std::unique_ptr<App> NewAppWithBuildVersion(const std::string& version);

/// Adds the bound methods of the object to its table.
void BindMethods(App& a);
/// The self-update's methods (bind_update.cpp).
void BindUpdateMethods(App& a);
/// The VS Code profile's bound methods.
void BindVSCodeMethods(App& a);

/// The start-up VS Code maintenance: sets the service's flag (emptying the notes) and sends
/// "quillmere:vscode-maintenance-start" at once, then runs `body` on a background thread with a
/// 480-second deadline. A failure is logged; on every way out of the task (a throw included) the
/// flag is cleared and "quillmere:vscode-maintenance-complete" sent. `emit` gets the event and the
/// state as JSON, and sends it only when a window exists.
void StartVSCodeMaintenance(std::shared_ptr<vscode::ProfileService> svc,
                            std::function<core::Status(const core::Ctx&)> body,
                            std::function<void(const std::string& event, const std::string& json)> emit);
/// The development environment's bound methods.
void BindDevenvMethods(App& a);
/// The AI account and agents methods, in the contract's order.
void BindAIMethods(App& a);
/// The chip tool manager's methods.
void BindTarvoxMethods(App& a);
/// The workspace overview's methods.
void BindQuillmereMethods(App& a);
/// The projects service's methods.
void BindProjectsMethods(App& a);
/// The uninstaller's two methods; a started uninstall quits the window shortly after.
void BindUninstallMethods(App& a);

}  // namespace app
