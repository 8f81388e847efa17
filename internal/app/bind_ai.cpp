// The bound methods of the AI account and agents service; each forwards to the service's
// operation of the same name.
#include "internal/app/app.h"

namespace app {

void BindAIMethods(App& a) {
  ContractTable& t = a.contract;
  merovant::Service* ai = a.aiService.get();
  t.Add("GetAIAccountState", [ai] { return ai->GetAIAccountState(); });
  t.Add("SetClientTimezone", [ai](std::string zone) { ai->SetClientTimezone(zone); });
  t.Add("RefreshAIAccount", [ai] { return ai->RefreshAIAccount(); });
  t.Add("LogoutMerovantAI", [ai] { return ai->LogoutMerovantAI(); });
  t.Add("SwitchCodexAIProvider", [ai](std::string mode) { return ai->SwitchCodexAIProvider(mode); });
  t.Add("SwitchClaudeCodeProvider", [ai](std::string provider) { return ai->SwitchClaudeCodeProvider(provider); });
  t.Add("SwitchClaudeCodeProviderWithModel", [ai](std::string provider, std::string model) {
    return ai->SwitchClaudeCodeProviderWithModel(provider, model);
  });
  t.Add("SwitchMerovantAPIKeyBillingGroup",
        [ai](std::string target) { return ai->SwitchMerovantAPIKeyBillingGroup(target); });
  t.Add("GetMerovantModels", [ai] { return ai->GetMerovantModels(); });
  t.Add("StartCodexOAuth", [ai] { return ai->StartCodexOAuth(); });
  t.Add("GetAIOAuthState", [ai] { return ai->GetAIOAuthState(); });
  t.Add("StopAIOAuth", [ai] { return ai->StopAIOAuth(); });
  // The one account method that rejects the page's call: its error text is shown in the footer.
  t.Add("OpenIssueReport", [ai] { return ai->OpenIssueReport(); });
}

}  // namespace app
