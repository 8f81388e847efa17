/*
 * Builds the application object in one long function, then serves the window's hooks and the
 * operations that need a window. The services are wired with closures: those that reach back into
 * the object hold its plain address and look a service up when called, so two services can use
 * each other although one is built first. The hooks store the window context under a mutex;
 * opening a link, quitting, choosing files and sending events ask for that context and do nothing,
 * or answer "", while it is empty. DomReady starts the background work, and Shutdown stops the
 * environment job before the program ends.
 */
#include "internal/app/app.h"

#include <thread>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/background.h"
#include "internal/merovant/credential_store.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/window/assets.h"
#include "internal/platform/process/process.h"
#include "internal/devenv/discovery.h"
#include "internal/devenv/paths.h"
#include "internal/projectassoc/drom.h"
#include "internal/tarvox/version.h"

namespace app {

std::string UpdateServerURL() {
  // Trailing slashes are dropped because the callers append paths that begin with one: a
  // configured base ending in "//" would otherwise give "///update/tarvox". The emptiness test
  // must come first, since back() on an empty string is undefined.
  std::string url = QUILLMERE_UPDATE_SERVER_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The build order matters where a service is handed over as a pointer or a shared pointer: the
// chip tool manager needs the AI service, the environment service needs the VS Code service, and
// the projects need both the AI and chip tool services. A service that is reached through `self`
// instead may be built later, because it is looked up only when the closure runs.
std::unique_ptr<App> NewAppWithBuildVersion(const std::string& version) {
  auto a = std::make_unique<App>();
  // The closures keep this plain address. It stays right when the unique_ptr is returned, since
  // only the pointer moves, and App cannot be copied. None of these closures may be called after
  // the object is gone.
  App* self = a.get();
  // 1. The shared client and the version.
  httpclient::Options http;
  http.timeout = std::chrono::seconds(60);
  a->httpClient = httpclient::Client(http);
  a->buildVersion = version.empty() ? "v1.0.0.0" : version;

  // 2. The AI account service: the address, zone, state path and credential target take their
  // defaults.
  const std::string reportVersion = a->buildVersion;
  a->aiService = merovant::NewService(
      a->httpClient, nullptr, nullptr, nullptr, std::make_shared<merovant::CredentialManagerStore>(), nullptr,
      [self](const std::string& url) { self->OpenURL(url); },
      [reportVersion] {
        // Filled each time the service asks for it, so a Tarvox version installed after start-up
        // is the one reported. The program's own version is a copy taken while building.
        merovant::IssueReportEnvironment env;
        env.QuillmereVersion = reportVersion;
        env.TarvoxVersion = tarvox::FirstInstalledExecutableVersionText();
        return env;
      });

  // Configuration readers go through the object, so they always see the service as it is now.
  const auto installRoot = [self] { return self->Config().InstallRoot; };
  const auto localAppData = [] { return core::Getenv("LOCALAPPDATA"); };

  // The chip tool manager, with the AI-supported series of the client configuration.
  {
    // A plain pointer is enough here: App declares aiService before tarvoxService, and members are
    // destroyed in reverse order, so the AI service outlives the closure. Changing the order of
    // those members would break this.
    merovant::Service* ai = a->aiService.get();
    a->tarvoxService = tarvox::NewService(
        a->httpClient, UpdateServerURL() + "/update/tarvox", [ai] { return ai->AISupportedTarvoxSeries(); },
        [](std::string_view line) { applog::Write(line); }, [] { return core::Clock::now(); });
  }

  // 3. Settings.
  a->settingsService = settings::NewService(
      a->httpClient, a->buildVersion, UpdateServerURL() + "/download/software/software-sources.manifest.json", installRoot,
      localAppData, settings::OwnExecutablePath, [](std::string_view line) { applog::Write(line); });
  // Read from the embedded files when asked for. A missing entry gives an empty string, so the
  // caller has to treat empty as "no updater".
  a->settingsService.updaterBytes = [] { return window::EmbeddedFile("updater/QuillmereUpdater.exe").value_or(""); };

  // 6. The workspace overview. The VS Code profile and the tool detection are set into it once
  // their services exist; the wizard and the project environment come from the projects service,
  // built last (before it exists they give the empty wizard and no environment); the workspace
  // settings writer is not there yet, so its default stands.
  a->quillmereService = quillmere::NewService(
      nullptr, localAppData, osutil::UserHomeDir, osutil::WorkingDirOrDot, [] { return core::Getenv("APPDATA"); },
      osutil::CommandExists, nullptr, [](std::string_view line) { applog::Write(line); },
      [] { return core::Clock::now(); },
      [self](std::string_view root) { return self->settingsService.DefaultProjectRootForInstallRoot(root); },
      [self](std::string_view root) { return self->settingsService.IgnoredHealthItemIDsForInstallRoot(root); },
      [self](std::string_view root, const quillmere::IgnoredIDsChange& change) {
        // The new list is made from the list in the preferences that UpdatePreferences hands over,
        // inside that one update. Reading the identifiers beforehand and writing them back
        // afterwards could drop a change made in between.
        return self->settingsService.UpdatePreferences(
            root, [&](settings::Preferences& p) { p.IgnoredHealthItemIDs = change(p.IgnoredHealthItemIDs); });
      },
      [self] { return self->projectsService ? self->projectsService->WizardState() : projects::WizardState{}; },
      nullptr,
      [self] {
        return self->projectsService ? self->projectsService->ProjectOpenEnvironment()
                                     : std::map<std::string, std::string>{};
      });

  // 7. The VS Code profile service.
  {
    vscode::ProfileDependencies d;
    d.HTTP = a->httpClient;
    d.InstallRoot = installRoot;
    // Worked out from LOCALAPPDATA and the home folder at each call, not from the configured
    // install root. The closure captures localAppData by value, so it can be copied into JLinkRoot
    // below and still work after this function has returned.
    const auto toolchain = [localAppData] { return devenv::DefaultInstallDir(localAppData(), osutil::UserHomeDir()); };
    d.ToolchainRoot = toolchain;
    d.ProfileName = [self] { return self->Config().VSCodeProfile; };
    d.UserHome = osutil::UserHomeDir;
    d.AppData = [] { return core::Getenv("APPDATA"); };
    d.SoftwareBaseURL = UpdateServerURL() + "/download/software/";
    d.ProfileSettingsPath = [self] { return self->settingsService.VSCodeProfileSettingsPath(); };
    d.RememberProfileSettingsPath = [self](std::string_view path) {
      return self->settingsService.RememberVSCodeProfileSettingsPath(path);
    };
    d.DecodeOutput = [](std::string_view bytes) { return process::DecodeCommandOutput(bytes); };
    d.Log = [](std::string_view line) { applog::Write(line); };
    // The environment service is built after this one: found when a download is asked for.
    d.DownloadFile = [self](const core::Ctx& ctx, const std::string& url, const std::string& target) -> core::Status {
      // A download asked for before step 8 gets an error instead of a call through a null pointer.
      if (!self->envService) return core::Fail(core::NewError("VS Code extension downloader is not configured"));
      return self->envService->DownloadFile(ctx, url, target);
    };
    d.JLinkRoot = [toolchain] { return devenv::FindJLinkInstallRoot(toolchain()); };
    d.FindInstallPath = [localAppData] { return devenv::FindVSCodeInstallPath(localAppData(), osutil::UserHomeDir()); };
    // The dependencies are moved into the service, so `d` must not be read after this line.
    a->vscodeService = vscode::NewProfileService(std::move(d));
  }
  a->quillmereService.SetVSCodeService(a->vscodeService);

  // 8. Development environment.
  httpclient::Client* shared = &a->httpClient;
  a->envService = devenv::NewService(
      shared, a->vscodeService, UpdateServerURL() + "/download/software/", [self] { return self->Config().VSCodeProfile; },
      installRoot, localAppData, osutil::UserHomeDir, settings::OwnExecutablePath);
  // The overview asks for the health items each time it builds its state.
  a->quillmereService.SetEnvironmentToolsProvider([env = a->envService] { return env->DetectTools(); });
  {
    // The extension steps reach VS Code through the profile service.
    const std::shared_ptr<vscode::ProfileService> vs = a->vscodeService;
    // A reference into the service, so the assignments below take effect in the service itself.
    // The closures own a share of the VS Code service, while that service finds the environment
    // service through `self`; if both sides held shared pointers, the cycle would keep the two
    // alive for ever.
    devenv::VSCodeProfileOps& ops = a->envService->vscodeOps;
    ops.InstalledExtensionPath = [vs](const std::string& id) { return vs->InstalledExtensionPath(id); };
    ops.InstalledExtensionVersion = [vs](const std::string& id) { return vs->InstalledExtensionVersion(id); };
    ops.QuillmereExtensionIsInstalledAndCurrent = [vs](const std::string& version) {
      return vs->QuillmereExtensionIsInstalledAndCurrent(version);
    };
    ops.QuillmereExtensionVersion = [vs] { return vs->carriedExtension().version; };
    devenv::VSCodeDetectionQueries& queries = a->envService->vscodeQueries;
    queries.carriedQuillmereVersion = [vs] { return vs->carriedExtension().version; };
    // Compares the version it is given with the carried one through a free function, whereas the
    // operation of similar name above asks the profile service itself. The carried version is read
    // again at each call.
    queries.quillmereExtensionIsCurrent = [vs](const std::string& version) {
      return vscode::QuillmereExtensionIsCurrentFor(version, vs->carriedExtension().version);
    };
    ops.EnsureProfileForInstall = [vs](const core::Ctx& ctx, const std::string& command, const std::string& profile) {
      return vs->EnsureProfileForInstall(ctx, command, profile);
    };
    ops.ExtensionInstallTarget = [vs](const core::Ctx& ctx, const vscode::vscodeExtensionSpec& spec) {
      return vs->ExtensionInstallTarget(ctx, spec);
    };
    ops.RunInstallExtensionCommon = [vs](const core::Ctx& ctx, const std::string& command,
                                         const vscode::vscodeExtensionSpec& spec, const std::string& target) {
      return vs->RunInstallExtensionCommon(ctx, command, spec, target);
    };
    // The service returns the list of cleaned-up folders; only its length is passed on.
    ops.CleanupTemporaryExtensionDirs = [vs] { return static_cast<int>(vs->CleanupTemporaryExtensionDirs().size()); };
    ops.RunUninstallExtension = [vs](const core::Ctx& ctx, const std::string& command, const std::string& profile,
                                     const std::string& id) { return vs->RunUninstallExtension(ctx, command, profile, id); };
    ops.RunEnableExtensionForProfile = [vs](const core::Ctx& ctx, const std::string& command, const std::string& profile,
                                            const vscode::vscodeExtensionSpec& spec) -> core::Status {
      // A CLIOutput becomes a Status here: its error, when there is one, is the failure, and an
      // empty Status means success. Whatever else the output holds is not passed on.
      vscode::CLIOutput out = vs->RunEnableExtensionForProfile(ctx, command, profile, spec);
      if (out.error) return core::Fail(*out.error);
      return {};
    };
    ops.ProfileHealth = [vs](const std::string& profile, const std::vector<std::string>& ids) {
      const vscode::ProfileHealth h = vs->ProfileHealth(profile, ids);
      // Copies the two facts that the environment service works with into its own record type.
      return devenv::ProfileHealthAnswer{h.Exists, h.MissingExtensions};
    };
  }

  // 9. The uninstaller: the install root of the configuration as it is at each call.
  a->uninstallService = uninstall::NewService(installRoot, settings::OwnExecutablePath,
                                              [](std::string_view line) { applog::Write(line); });

  // 10. The projects, last: everything a creation reads is computed afresh per call.
  {
    projects::ServiceDependencies d;
    d.DefaultProjectRoot = [self] { return self->Config().DefaultProjectRoot; };
    d.DefaultAIProvider = [self] { return self->Config().DefaultAIProvider; };
    d.InstallRoot = installRoot;
    const auto toolchain = [localAppData] { return devenv::DefaultInstallDir(localAppData(), osutil::UserHomeDir()); };
    d.ToolchainRoot = toolchain;
    d.JLinkRoot = [toolchain] { return devenv::FindJLinkInstallRoot(toolchain()); };
    d.UserHome = osutil::UserHomeDir;
    d.WorkingDir = osutil::WorkingDirOrDot;
    // Both this pointer and `ai` below rely on the member order in App: the chip tool and AI
    // services are declared before the projects service and so are destroyed after it.
    tarvox::Service* chipTool = a->tarvoxService.get();
    d.InstallSeries = [chipTool](std::string_view series) { return chipTool->EnsureSeries(series); };
    merovant::Service* ai = a->aiService.get();
    d.AISupportedSeries = [ai] { return ai->AISupportedTarvoxSeries(); };
    const std::string version = a->buildVersion;
    d.QuillmereVersion = [version] { return version; };
    // Asks for the version installed for one series, unlike the issue report above, which takes
    // the first installed version it finds.
    d.TarvoxVersion = [](std::string_view series) { return tarvox::InstalledExecutableVersionText(series); };
    d.RememberDefaultRoot = [self](std::string_view folder) {
      return self->settingsService.RememberDefaultProjectRoot(folder);
    };
    d.RefreshAgentContextDocs = [self] { self->quillmereService.RefreshAgentContextDocs(); };
    a->projectsService = projects::NewService(std::move(d));
  }
  // Before a project opens in VS Code, its workspace and agent settings are brought up to date.
  a->quillmereService.ensureProjectWorkspace = [self](std::string_view folder) {
    return self->projectsService->EnsureVSCodeWorkspaceSettings(std::string(folder));
  };

  // Comes after the last service is built, so a binding may take any service pointer straight from
  // the object.
  BindMethods(*a);
  return a;
}

// The test and the store happen under one lock, so a context stored by another hook in the
// meantime is not overwritten.
void App::StoreContextIfEmpty(const window::Context& ctx) {
  std::lock_guard lock(ctxMu_);
  if (!ctx_) ctx_ = ctx;
}

// Returns a copy made under the lock. Callers then use the window without holding the mutex, so a
// dialog that stays open for minutes does not block the hooks or other callers.
window::Context App::Context() const {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

// Replaces whatever context was stored, while DomReady only fills an empty one. The inner block
// releases the mutex before the log is written.
void App::Startup(const window::Context& ctx) {
  {
    std::lock_guard lock(ctxMu_);
    ctx_ = ctx;
  }
  applog::Logf("[App] Quillmere started");
}

void App::DomReady(const window::Context& ctx) {
  StoreContextIfEmpty(ctx);
  applog::Logf("[App] Quillmere frontend ready; starting background maintenance");
  merovant::Service* ai = aiService.get();
  // Runs on its own thread, so the hook returns without waiting for the configuration.
  Go("client configuration", [ai] { ai->WarmClientConfiguration(); });
  if (vscodeService && vscodeService->StartupMaintenanceNeeded()) {
    // The maintenance body captures this share, which keeps the service alive until the body has
    // finished, whatever happens to the object's own pointer.
    std::shared_ptr<vscode::ProfileService> vs = vscodeService;
    StartVSCodeMaintenance(
        vs, [vs](const core::Ctx& c) { return vs->MaintainPreviouslyInstalledProfile(c); },
        [this](const std::string& event, const std::string& json) {
          // The context is asked for at each event, so an event raised while none is stored is
          // dropped and the maintenance itself goes on.
          if (auto c = Context()) window::EmitEvent(c, event, json);
        });
  }
}

// The context argument is not used. With no job running, the wait is skipped altogether; with one
// running, the close can take up to 15 seconds longer.
void App::Shutdown(const window::Context&) {
  applog::Logf("[App] Quillmere shutting down");
  // The job is asked to stop and given a little time to reach a safe point: a process that ends
  // in the middle of a step leaves that step's work half done.
  if (envService && envService->GetSetupState().Running) {
    (void)envService->StopSetup();
    // False means the time ran out. That is only logged and the close carries on, so a job that
    // ignores its stop cannot keep the program open.
    if (!envService->WaitJobEnded(std::chrono::seconds(15)))
      applog::Logf("[App] the environment job had not ended when the program closed");
  }
  // A waiting sign-in's listener closes with the window.
  if (aiService) (void)aiService->StopAIOAuth();
}

void App::OpenURL(const std::string& url) const {
  if (auto ctx = Context()) window::OpenURL(ctx, url);
}

void App::Quit() const {
  if (auto ctx = Context()) window::Quit(ctx);
}

void App::Go(std::string name, std::function<void()> task) {
  // The name is copied while the task is moved, because the name is needed again below if the
  // thread cannot be started. The second handler catches thrown values that are not std::exception
  // and so have no text to log.
  auto started = core::Go([name, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      applog::Logf("[App] background task {} failed: {}", name, e.what());
    } catch (...) {
      applog::Logf("[App] background task {} failed", name);
    }
  });
  if (!started) applog::Logf("[App] background task {} not started: {}", name, started.error().Text());
}

void App::QuitAfter(int ms) const {
  // The wait happens on a background thread, so the caller can still return its answer to the
  // page: with ms = 500, Quit runs half a second or more later. The task uses `this`, so the
  // object must outlive the delay.
  Go("quit timer", [this, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Quit();
  });
}

std::string App::OpenProjectInVSCode(const std::string& folder) const {
  return quillmereService.OpenProjectInVSCode(folder);
}

core::Status App::OpenDromProjectFile(const std::string& path) const {
  // Made afresh for each call and gone when it returns, so the plain pointers and `this` captured
  // below are held only while this object is in use.
  projectassoc::DromService drom;
  projects::Service* projectsSvc = projectsService.get();
  drom.EnsureProjectFiles = [projectsSvc](const std::string& folder, const std::string& fileName,
                                          const std::string& model, const std::string& series) {
    return projectsSvc->EnsureQuillmereFilesForDromProject(folder, fileName, model, series);
  };
  drom.OpenProjectFolder = [this](const std::string& folder) { return OpenProjectInVSCode(folder); };
  tarvox::Service* chipTool = tarvoxService.get();
  drom.EnsureSeries = [chipTool](const std::string& series) { return chipTool->EnsureSeries(series); };
  drom.CheckProjectFolder = [projectsSvc](const std::string& folder) { return projectsSvc->CheckProjectFolder(folder); };
  return drom.OpenProjectFile(path);
}

std::string App::ChooseProjectLocation(const std::string& current) const {
  const auto ctx = Context();
  if (!ctx) return "";
  // Starts in the given folder if it exists, else in the nearest parent that does: for
  // "C:\a\missing\deeper" with only "C:\a" present, that is "C:\a". The default project root is
  // the fallback.
  const std::string start = osutil::ExistingDirectoryOrParent(current, Config().DefaultProjectRoot);
  return window::ChooseFolder(ctx, start, "选择工程存放路径");
}

std::string App::ChooseImportProjectFile(const std::string& folder) const {
  const auto ctx = Context();
  if (!ctx) return "";
  // A folder of blanks counts as none given and becomes the default project root. Unlike in
  // ChooseProjectLocation, a folder that was given is passed on without looking for an existing
  // parent.
  std::string start = core::TrimSpace(folder);
  if (start.empty()) start = Config().DefaultProjectRoot;
  // The first filter accepts all three extensions, and the two after it narrow the choice to one
  // kind of project. The order is that of the list in the dialog.
  return window::ChooseFile(ctx, start, "选择要导入的工程文件",
                            {{"Vesk 工程文件 (*.drom;*.zkproj;*.zkproject)", "*.drom;*.zkproj;*.zkproject"},
                             {"Tarvox 工程 (*.drom)", "*.drom"},
                             {"Quillmere 工程 (*.zkproj;*.zkproject)", "*.zkproj;*.zkproject"}});
}

void App::ShowUninstallNotice(const std::string& message) const {
  if (auto ctx = Context()) window::WarningBox(ctx, "Quillmere", message);
}

}  // namespace app
