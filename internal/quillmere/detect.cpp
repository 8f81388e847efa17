/*
 * Builds the AI provider cards and the Codex API item that one of them quotes, from what the
 * machine shows at the moment of the call. BuildAICenter detects the environment, reads the
 * account state once and passes it to CodexAPIConfigWith, whose message is joined to the Codex
 * card. That check tries its sources in a fixed order, and the first hit decides the status.
 * DetectCodexAPIConfig runs the same check alone and reads the account state itself.
 */
#include "internal/quillmere/detect.h"

#include "internal/devenv/discovery.h"
#include "internal/merovant/client.h"
#include "internal/merovant/codex_project.h"
#include "internal/merovant/public.h"
#include "internal/platform/core/strutil.h"

namespace quillmere {

namespace {

// The first sentence of an agent card, from what was found of the agent.
std::string AgentMessage(const std::string& name, bool extension, bool command) {
  // The case with both found has to come first, since each single test below would also be true
  // for it.
  if (extension && command) return name + " 插件和 CLI 已检测到。";
  if (extension) return name + " 插件已检测到，CLI 登录状态待补充。";
  if (command) return name + " CLI 已检测到，VS Code 插件待安装。";
  return "未检测到 " + name + "，可通过 Agent 配置引导安装和官方登录。";
}

}  // namespace

std::string PlatformHostName() { return merovant::codexProviderDomain(merovant::CurrentBaseURL()); }

namespace {

// The check with the stored account state already read, so that the AI center reads it once.
devenv::ToolStatus CodexAPIConfigWith(std::string_view home, std::string_view appData,
                                      const merovant::AccountState& account) {
  devenv::ToolStatus t;
  t.ID = "codex-api";
  t.Name = "Codex 大模型 API 配置";
  t.Category = "AI";
  t.Required = false;
  const auto [source, value] = devenv::FindCodexAPIConfig(home, appData);
  if (!source.empty()) {
    t.Path = source;
    const std::string host = PlatformHostName();
    // The empty host is ruled out first because find matches an empty string at position 0, which
    // would turn any configuration into OK. Only the value is lower-cased, so the host must
    // already be lower-case: "Ab.Cd/v1" becomes "ab.cd/v1" and then contains "ab.cd".
    if (!host.empty() && core::ToLowerASCII(value).find(host) != std::string::npos) {
      t.Status = devenv::kStatusOK;
      t.Message = "已配置 Calverion AI 大模型 API。";
    } else {
      t.Status = devenv::kStatusWarning;
      t.Message = "已检测到 API 配置，但不是 " + host + "。";
    }
    return t;
  }
  // Reached only when no API source was found. An existing Codex login or configuration is enough
  // for OK, so it is asked before the platform login, which on its own gives just a warning.
  if (const merovant::CodexSetup existing = merovant::CodexExistingLoginOrConfig(); existing.found) {
    t.Status = devenv::kStatusOK;
    t.Path = existing.where;
    t.Message = existing.message + "。如需使用 Calverion AI，可点击配置。";
    return t;
  }
  if (account.LoggedIn) {
    t.Status = devenv::kStatusWarning;
    t.Message = "Calverion AI 已登录；Codex 仍使用官方配置，可在首页主动切换服务来源。";
    return t;
  }
  t.Status = devenv::kStatusMissing;
  t.Message = "未检测到 Codex/OpenAI Compatible API 配置。";
  return t;
}

}  // namespace

devenv::ToolStatus DetectCodexAPIConfig(std::string_view home, std::string_view appData) {
  return CodexAPIConfigWith(home, appData, merovant::DefaultAccountState());
}

AICenterState BuildAICenter(std::string_view home, std::string_view toolchainRoot, std::string_view appData,
                            bool codexCommandFound, bool claudeCommandFound) {
  const devenv::EnvironmentStatus env = devenv::DetectEnvironment(home, toolchainRoot, kChipToolRelativePath);
  const merovant::AccountState account = merovant::DefaultAccountState();
  const devenv::ToolStatus api = CodexAPIConfigWith(home, appData, account);

  AICenterState ai;
  ai.DefaultProvider = merovant::DetectCodexMode();
  // The values go in by position; swapping the two neighbouring flags would still compile.
  ai.Providers.push_back({"codex", "Codex", "official-plugin", "", "official-login", true, codexCommandFound,
                          "VS Code / Codex CLI",
                          AgentMessage("Codex", env.Agents.Codex.Installed, codexCommandFound) + " " + api.Message});
  ai.Providers.push_back({"claude-code", "Claude Code", "official-plugin", "", "official-login", true,
                          claudeCommandFound, "VS Code / Claude Code CLI",
                          AgentMessage("Claude Code", env.Agents.ClaudeCode.Installed, claudeCommandFound)});
  // The flag that carries the found command on the two cards above carries the account's login
  // here.
  ai.Providers.push_back({"merovant-openai", "Calverion AI", "openai-compatible", merovant::CurrentBaseURL() + "/v1",
                          "oauth-session", true, account.LoggedIn, "Codex / Claude / 自研 Agent", account.Message});
  return ai;
}

}  // namespace quillmere
