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

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The part after the first "=" of a line.
std::string ValueOf(std::string_view line) {
  const size_t eq = line.find('=');
  return eq == std::string_view::npos ? "" : core::TrimSpace(line.substr(eq + 1));
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Size of a file that is not a folder; -1 when there is none.
int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (path.empty() || !::GetFileAttributesExW(core::FilePathW(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

}  // namespace

std::vector<std::string> splitTomlLines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.empty()) return {};
  return core::Split(t, "\n");
}

std::string tomlLineKey(std::string_view line) {
  if (line.empty() || line[0] == '#') return "";
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  return core::TrimSpace(line.substr(0, eq));
}

std::string firstTomlStringValue(std::string_view text, std::string_view key) {
  for (const auto& raw : splitTomlLines(text)) {
    const std::string line = core::TrimSpace(raw);
    if (tomlLineKey(line) == key) return std::string(TrimChars(ValueOf(line), "\"'"));
  }
  return "";
}

std::string topLevelTomlRawValue(std::string_view text, std::string_view key) {
  for (const auto& raw : splitTomlLines(text)) {
    const std::string line = core::TrimSpace(raw);
    if (core::HasPrefix(line, "[")) break;
    if (tomlLineKey(line) == key) return ValueOf(line);
  }
  return "";
}

std::string topLevelTomlStringValue(std::string_view text, std::string_view key) {
  return std::string(TrimChars(core::TrimSpace(topLevelTomlRawValue(text, key)), "\""));
}

std::string quoteTomlString(std::string_view raw) {
  // TOML is UTF-8: bytes that are not (a tool's GBK output) would make Codex refuse the file.
  const std::string text = core::ReplaceInvalidUTF8(raw);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // A raw control character makes the file invalid TOML, which Codex refuses to load.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string QuoteTOMLString(std::string_view text) { return quoteTomlString(text); }

std::string codexProviderDomain(std::string_view address) {
  auto u = core::ParseURL(core::TrimSpace(address));
  if (!u) return "";
  return core::ToLowerASCII(u->Hostname());
}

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
  const bool platform = core::EqualFold(core::TrimSpace(providerChoice), "merovant-openai");
  std::vector<std::string> lines = {
      "# Generated by Quillmere. This file intentionally contains no credentials.",
      "# Codex must trust this project before loading its MCP server.",
      "",
      "developer_instructions = " + quoteTomlString(core::TrimSpace(developerInstructions)),
  };
  if (platform)
    lines.insert(lines.end(), {"", "# This project uses the Quillmere Calverion provider. Authentication is handled by Codex.",
                               "model_provider = \"custom\"", "model_reasoning_effort = \"low\"",
                               "disable_response_storage = true"});
  lines.insert(lines.end(), {"", "[mcp_servers.tarvox]", "enabled = true", "url = " + quoteTomlString(mcpURL),
                             "http_headers = { Authorization = " + quoteTomlString("Bearer " + mcpToken) + " }"});
  if (platform)
    lines.insert(lines.end(), {"", "[model_providers.custom]", "name = \"custom\"", "wire_api = \"responses\"",
                               "requires_openai_auth = true", "base_url = " + quoteTomlString(CurrentBaseURL() + "/v1")});
  return core::Join(lines, "\n") + "\n";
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
