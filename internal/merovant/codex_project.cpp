#include "internal/merovant/service.h"

#include "internal/merovant/paths.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/timefmt.h"

namespace merovant {

// Until Codex's own configuration is read, Codex counts as using its official sign-in.
CodexSource detectCodexSource() { return {"official", ""}; }


core::Status writeMerovantAIProviderConfig(const std::string& platform, const std::string& keyName,
                                           const std::string& credentialService) {
  if (auto st = core::MakeDirs(configDir()); !st) return st;
  // The value type sorts members by name at every level.
  const nlohmann::json provider = {{"id", "merovant-openai"},
                                   {"name", "Calverion AI"},
                                   {"type", "openai-compatible"},
                                   {"baseUrl", CurrentBaseURL() + "/v1"},
                                   {"authType", "oauth-session"},
                                   {"platform", platform},
                                   {"keyName", keyName},
                                   {"credentialService", credentialService},
                                   {"configuredAt", core::NowRFC3339()},
                                   {"enabled", true}};
  const nlohmann::json file = {{"defaultProvider", detectCodexSource().mode},
                               {"providers", nlohmann::json::array({provider})}};
  return core::WriteFileAtomic(aiProvidersPath(), core::DumpJSON(file, 2));
}

}  // namespace merovant
