#include "internal/projects/mcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/mcp_port.h"

namespace projects {

core::Result<TarvoxMCPConfig> ReadTarvoxMCPConfig(std::string_view folder, const Manifest& manifest) {
  // 1-2.
  auto name = MCPConfigEntry(manifest);
  if (!name) return core::Fail(name.error());
  // 3-7.
  auto bytes = core::ReadFile(winpath::Join(folder, *name));
  if (!bytes) return core::Fail(bytes.error());
  return ParseTarvoxMCPConfig(*bytes);
}

core::Result<std::string> NewMCPToken(const TimeAndRandom& src) {
  auto hex = src.RandomHex(32);
  if (!hex) return core::Fail(core::Wrapf(hex.error(), "生成 MCP 访问令牌失败：{}"));
  return *hex;
}

std::set<int> AllocatedTarvoxMCPPorts(const std::vector<std::string>& roots, std::string_view ignored,
                                      const std::vector<std::string>& listed) {
  // The ignored folder by the name the system finally opens, so that another spelling of it (a
  // short name, another letter case) is still that folder.
  std::string ignoredFinal;
  if (!core::IsBlank(ignored)) ignoredFinal = osutil::FinalPath(winpath::Clean(core::TrimSpace(ignored))).value_or("");
  std::set<int> ports;
  const auto addProject = [&](const std::string& folder) {
    const std::string manifestPath = FindManifestPath(folder);
    if (manifestPath.empty()) return;
    if (!ignoredFinal.empty())
      if (auto final = osutil::FinalPath(folder); final && winpath::Equal(*final, ignoredFinal)) return;
    auto bytes = core::ReadFile(manifestPath);
    if (!bytes) return;
    auto manifest = DecodeManifest(*bytes);
    if (!manifest) return;
    if (auto port = RecordedTarvoxMCPPort(*manifest, ReadTarvoxMCPConfig(folder, *manifest))) ports.insert(*port);
  };
  for (const std::string& root : roots) {
    auto entries = core::ReadDir(root);
    if (!entries) continue;
    for (const core::DirEntry& e : *entries) {
      // The folders the project list's scan takes: no links, no temporary folder of a creation.
      if (!e.isDir || e.isLink || IsCreationTempName(e.name)) continue;
      addProject(winpath::Join(root, e.name));
    }
  }
  // A listed folder that is no longer a project adds nothing, as the list's own load drops it.
  for (const std::string& folder : listed)
    if (!core::IsBlank(folder) && winpath::IsAbs(core::TrimSpace(folder))) addProject(winpath::Clean(core::TrimSpace(folder)));
  return ports;
}

bool CanListenOnLoopback(int port) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  bool ok = false;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
    ::closesocket(s);
  }
  ::WSACleanup();
  return ok;
}

std::optional<TarvoxMCPPortClaim> ClaimTarvoxMCPPort(std::string_view listFile, int port) {
  // One name per list and port in the session's namespace: the object exists while some operation
  // of the program holds it, and a second creation of it says so (atomically, whichever process
  // asks).
  const std::wstring name = ListScopedName("TarvoxMCPPort", listFile) + core::Widen(fmt::format(".{}", port));
  TarvoxMCPPortClaim claim;
  claim.name_.reset(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  const DWORD gle = ::GetLastError();
  // No object (the name taken by an object of another kind) is no claim either.
  if (!claim.name_ || gle == ERROR_ALREADY_EXISTS) return std::nullopt;
  claim.port_ = port;
  return claim;
}

core::Result<TarvoxMCPPortClaim> NextAvailableTarvoxMCPPort(const std::vector<std::string>& roots,
                                                           const std::vector<std::string>& listed, std::string_view listFile) {
  const std::set<int> taken = AllocatedTarvoxMCPPorts(roots, {}, listed);
  for (int port = kFirstTarvoxMCPPort; port <= kLastTarvoxMCPPort; ++port) {
    if (taken.count(port) || !CanListenOnLoopback(port)) continue;
    if (auto claim = ClaimTarvoxMCPPort(listFile, port)) return std::move(*claim);
  }
  return core::Fail(core::NewError("未找到可用的 Tarvox MCP 端口（39188-39299）"));
}

}  // namespace projects
