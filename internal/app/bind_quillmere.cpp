// The workspace overview's bound methods, in the order of the page contract.
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/quillmere/state.h"

namespace app {

// Adds the page's overview calls to the App's contract table as closures that hold a raw App
// pointer and reach quillmereService through it at call time, so the App must outlive them and
// stay at one address.
void BindQuillmereMethods(App& a) {
  ContractTable& t = a.contract;
  App* self = &a;
  t.Add("GetQuillmereState", [self] { return self->quillmereService.State(); });
  t.Add("GenerateAgentContext", [self] { return self->quillmereService.GenerateAgentContext(); });
  t.Add("OpenProjectInVSCode",
        [self](std::string folder) { return self->quillmereService.OpenProjectInVSCode(folder); });
  t.Add("OpenProjectFolder", [self](std::string folder) { return self->quillmereService.OpenProjectFolder(folder); });
  t.Add("SetHealthItemIgnored",
        [self](std::string id, bool ignored) { return self->quillmereService.SetHealthItemIgnored(id, ignored); });
}

}  // namespace app
