// Writes the agents' files the way the program does, for the tests that then run the real agent
// programs on them:
//   qm_agent_files claude HOME LOCALAPPDATA PLATFORM_URL TOKEN MODEL
//       signs in with TOKEN against the platform at PLATFORM_URL and switches Claude Code in HOME
//       to the platform with MODEL; prints the resulting status and error
//   qm_agent_files claude-official HOME LOCALAPPDATA PLATFORM_URL
//       switches Claude Code in HOME back to its official source (after a switch as above)
//   qm_agent_files sign-out HOME LOCALAPPDATA PLATFORM_URL
//       signs out of the platform (after a switch as above); prints the resulting status and error
//   qm_agent_files codex PROJECT MCP_URL MCP_TOKEN INSTRUCTIONS
//       writes PROJECT\.codex\config.toml for the platform as the project's provider
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/merovant/codex_project.h"
#include "internal/merovant/service.h"
#include "internal/merovant/storage.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/credentials/credentials.h"

namespace {

// A credential entry of this run's own: several test runs share one Wine prefix.
std::string CredentialTarget() { return "QuillmereTests/agents/" + std::to_string(::GetCurrentProcessId()); }

std::unique_ptr<merovant::Service> ServiceFor(const std::vector<std::string>& a) {
  core::Setenv("USERPROFILE", a[1]);
  core::Setenv("LOCALAPPDATA", a[2]);
  core::Setenv("QUILLMERE_MEROVANT_TEST_BASE_URL", a[3]);
  httpclient::Options o;
  o.timeout = std::chrono::seconds(60);
  return merovant::NewService(httpclient::Client(o), nullptr, nullptr, nullptr,
                              std::make_shared<merovant::CredentialManagerStore>(), [] { return CredentialTarget(); },
                              nullptr, nullptr);
}

int ClaudeOfficial(const std::vector<std::string>& a) {
  auto svc = ServiceFor(a);
  const merovant::AccountState s = svc->SwitchClaudeCodeProviderWithModel("official", "");
  std::printf("%s %s\n", s.Status.c_str(), s.Error.c_str());
  return s.Status == "ready" ? 0 : 1;
}

int SignOut(const std::vector<std::string>& a) {
  auto svc = ServiceFor(a);
  const merovant::AccountState s = svc->LogoutMerovantAI();
  std::printf("%s %s\n", s.Status.c_str(), s.Error.c_str());
  return s.Status == "logged-out" ? 0 : 1;
}

int Claude(const std::vector<std::string>& a) {
  auto svc = ServiceFor(a);
  const std::string target = CredentialTarget();
  if (!svc->StoreAccessToken(a[4])) return 2;
  (void)merovant::WriteAccountState(svc->statePath(), merovant::FetchedState());
  const merovant::AccountState s = svc->SwitchClaudeCodeProviderWithModel("merovant", a[5]);
  (void)credentials::Delete(target, "oauth");
  std::printf("%s %s\n", s.Status.c_str(), s.Error.c_str());
  return s.Status == "ready" ? 0 : 1;
}

int Codex(const std::vector<std::string>& a) {
  const std::string text = merovant::RenderCodexProjectConfig(a[2], "merovant-openai", a[3], a[4]);
  const std::string dir = winpath::Join(a[1], ".codex");
  if (!core::MakeDirs(dir)) return 2;
  return core::WriteFileAtomic(winpath::Join(dir, "config.toml"), text) ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(core::Narrow(argv[i]));
  if (a.size() == 6 && a[0] == "claude") return Claude(a);
  if (a.size() == 4 && a[0] == "claude-official") return ClaudeOfficial(a);
  if (a.size() == 4 && a[0] == "sign-out") return SignOut(a);
  if (a.size() == 5 && a[0] == "codex") return Codex(a);
  std::fprintf(stderr, "usage: qm_agent_files claude HOME LOCALAPPDATA URL TOKEN MODEL | claude-official HOME LOCALAPPDATA URL | "
               "sign-out HOME LOCALAPPDATA URL | codex PROJECT URL TOKEN TEXT\n");
  return 100;
}
