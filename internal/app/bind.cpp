// The bound methods of the application object, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/settings/settings_json.h"

namespace app {

void BindMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  // Shell.
  t.Add("GetBuildVersion", [self] { return self->GetBuildVersion(); });
  t.Add("OpenURL", [self](std::string url) { self->OpenURL(url); });
  t.Add("Quit", [self] { self->Quit(); });

  // Settings and onboarding; the guide is version 1.
  t.Add("GetQuillmereSettings", [self] { return self->settingsService.QuillmereSettingsState(self->Config()); });
  t.Add("SaveQuillmereSettings", [self](std::string root) {
    return self->settingsService.SaveQuillmereSettings(self->Config(), root);
  });
  t.Add("SaveUITheme", [self](std::string theme) { return self->settingsService.SaveUITheme(theme); });
  t.Add("GetOnboardingState", [self] { return self->settingsService.OnboardingState(1); });
  t.Add("CompleteOnboarding", [self] { return self->settingsService.SetOnboardingHidden(1, true); });
  t.Add("SetOnboardingHidden", [self](bool hidden) { return self->settingsService.SetOnboardingHidden(1, hidden); });
  t.Add("IsAIProviderWarningSuppressed", [self] { return self->settingsService.IsAIProviderWarningSuppressed(); });
  t.Add("SetAIProviderWarningSuppressed",
        [self](bool suppressed) { return self->settingsService.SetAIProviderWarningSuppressed(suppressed); });
  BindUpdateMethods(a);

  BindDevenvMethods(a);
  // VS Code profile.
  BindVSCodeMethods(a);
  // Workspace overview.
  BindQuillmereMethods(a);

  // Uninstaller; the notice is the window's warning box.
  BindUninstallMethods(a);
  t.Add("ShowUninstallNotice", [self](std::string message) { self->ShowUninstallNotice(message); });

  // AI account and agents.
  BindAIMethods(a);

  // Chip tool manager.
  BindTarvoxMethods(a);

  // Projects: the wizard, then the two dialogs.
  BindProjectsMethods(a);
  t.Add("ChooseProjectLocation", [self](std::string current) { return self->ChooseProjectLocation(current); });
  t.Add("ChooseImportProjectFile", [self](std::string folder) { return self->ChooseImportProjectFile(folder); });
  // The project-file mode's opening; a failure rejects the call with its text.
  t.Add("OpenDromProjectFile", [self](std::string path) { return self->OpenDromProjectFile(path); });
}

}  // namespace app
