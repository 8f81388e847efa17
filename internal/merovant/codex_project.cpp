#include "internal/merovant/codex_project.h"

#include <windows.h>

#include <algorithm>

#include "internal/merovant/client.h"
#include "internal/merovant/paths.h"
#include "internal/merovant/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace merovant {
namespace {

// The official OpenAI service: a host that contains this counts as Codex's own service.
constexpr std::string_view kOfficialOpenAIDomain = "openai.com";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Size of a file that is not a folder; -1 when there is none.
int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (path.empty() || !::GetFileAttributesExW(core::FilePathW(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

}  // namespace

CodexSource detectCodexSource() {
  // 1. Without Codex's user configuration, Codex uses its own sign-in; variables do not count.
  auto text = core::ReadFile(codexConfigPath());
  if (!text) return {"official", ""};
  // 2.
  const std::string provider = topLevelTomlStringValue(*text, "model_provider");
  std::string address = firstTomlStringValue(*text, "base_url");
  // 3, 4. The platform by name, or by the shape of the provider this program describes.
  if (provider == "merovant") return {"merovant", codexProviderDomain(address)};
  if (provider == "custom" && Contains(*text, "[model_providers.custom]") && Contains(*text, "wire_api = \"responses\"") &&
      (Contains(*text, "env_key = \"OPENAI_API_KEY\"") || Contains(*text, "requires_openai_auth = true")))
    return {"merovant", codexProviderDomain(address)};
  // 5. An address from the variables.
  if (address.empty())
    for (const char* name : {"CODEX_BASE_URL", "CODEX_API_BASE", "OPENAI_BASE_URL", "OPENAI_API_BASE"})
      if (std::string v = core::TrimSpace(core::Getenv(name)); !v.empty()) {
        address = v;
        break;
      }
  // 6. By the address's host.
  if (!address.empty()) {
    const std::string domain = codexProviderDomain(address);
    if (!domain.empty() && (domain == codexProviderDomain(ProductionBaseURL()) ||
                            domain == codexProviderDomain(merovantAIBaseURLCurrent())))
      return {"merovant", domain};
    if (Contains(domain, kOfficialOpenAIDomain)) return {"official", domain};
    return {"other", domain};
  }
  // 7.
  if (!provider.empty() && provider != "openai") return {"other", ""};
  return {"official", ""};
}

std::string detectCodexAIMode() { return detectCodexSource().mode; }
std::string DetectCodexMode() { return detectCodexAIMode(); }

CodexSetup codexHasExistingLoginOrConfig() {
  const std::string home = userHomeDir();
  const auto unique = [](std::vector<std::string> paths) {
    std::vector<std::string> out;
    for (auto& p : paths)
      if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    return out;
  };
  // 1. A sign-in file with more than an empty object in it.
  for (const auto& p : unique({winpath::Join(home, ".codex", "auth.json"), winpath::Join(home, ".config", "codex", "auth.json")}))
    if (FileSize(p) > 2) return {true, "检测到 Codex 已登录", p};
  // 2. Variables, tested for being blank only.
  for (const char* name : {"CODEX_BASE_URL", "CODEX_API_BASE", "CODEX_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                           "OPENAI_API_KEY"})
    if (!core::IsBlank(core::Getenv(name))) return {true, "检测到 Codex/OpenAI 环境变量配置", name};
  // 3. A configuration file that mentions a provider or an address.
  for (const auto& p : unique({winpath::Join(home, ".codex", "config.toml"), winpath::Join(home, ".codex", "config.json"),
                               winpath::Join(home, ".config", "codex", "config.toml")})) {
    auto text = core::ReadFile(p);
    if (!text) continue;
    const std::string lower = core::ToLowerASCII(*text);
    for (const char* word : {"model_provider", "model_providers", "base_url", "baseurl", "api_base", "api_key", "env_key",
                             "openai", "codex"})
      if (Contains(lower, word)) return {true, "检测到 Codex 已有配置", p};
  }
  return {};
}

CodexSetup CodexExistingLoginOrConfig() { return codexHasExistingLoginOrConfig(); }

std::string RenderCodexProjectConfig(const std::string& mcpURL, const std::string& providerChoice,
                                     const std::string& mcpToken, const std::string& developerInstructions) {
  return RenderCodexProjectConfigFor(mcpURL, providerChoice, mcpToken, developerInstructions, CurrentBaseURL());
}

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
