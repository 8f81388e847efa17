#include "internal/merovant/uninstall.h"

#include "internal/platform/credentials/credentials.h"

namespace merovant {

core::Status DeleteLocalCredentialsForUninstall() {
  // Straight to the credential manager: the uninstall helper has no account service.
  const std::pair<const char*, const char*> entries[] = {
      {"Quillmere/MerovantAI/login", "oauth"},
      {"Quillmere/MerovantAI/login/test", "oauth"},
      {"Quillmere/Codex/auth-backup", "OPENAI_API_KEY"},  // written only by earlier versions
  };
  for (const auto& [target, user] : entries)
    if (auto st = credentials::Delete(target, user); !st) return st;
  return {};
}

}  // namespace merovant
