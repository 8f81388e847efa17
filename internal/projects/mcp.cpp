#include "internal/projects/mcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <nlohmann/json.hpp>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/url.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/list.h"

namespace projects {

core::Result<TarvoxMCPConfig> ReadTarvoxMCPConfig(std::string_view folder, const Manifest& manifest) {
  // 1-2. The file stays inside the project folder.
  std::string name = core::TrimSpace(manifest.MCPConfig);
  if (name.empty()) name = ".mcp.json";
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (winpath::IsAbs(name) || slashed.find("../") != std::string::npos)
    return core::Fail(core::NewError(".zkproj 的 mcpConfig 路径无效"));
  // 3-4.
  auto bytes = core::ReadFile(winpath::Join(folder, winpath::FromSlash(name)));
  if (!bytes) return core::Fail(bytes.error());
  auto file = DecodeMCPFile(*bytes);
  if (!file) return core::Fail(file.error());
  // 5-7.
  return TarvoxMCPConfigOf(*file);
}

core::Result<std::string> NewMCPToken(const TimeAndRandom& src) {
  auto hex = src.RandomHex(32);
  if (!hex) return core::Fail(core::Wrapf(hex.error(), "生成 MCP 访问令牌失败：{}"));
  return *hex;
}

std::set<int> AllocatedTarvoxMCPPorts(const std::vector<std::string>& roots, std::string_view ignored) {
  // The ignored folder by the name the system finally opens, so that another spelling of it (a
  // short name, another letter case) is still that folder.
  std::string ignoredFinal;
  if (!core::IsBlank(ignored)) ignoredFinal = osutil::FinalPath(winpath::Clean(core::TrimSpace(ignored))).value_or("");
  std::set<int> ports;
  for (const std::string& root : roots) {
    auto entries = core::ReadDir(root);
    if (!entries) continue;
    for (const core::DirEntry& e : *entries) {
      // The folders the project list's scan takes: no links, no temporary folder of a creation.
      if (!e.isDir || e.isLink || IsCreationTempName(e.name)) continue;
      const std::string folder = winpath::Join(root, e.name);
      const std::string manifestPath = FindManifestPath(folder);
      if (manifestPath.empty()) continue;
      if (!ignoredFinal.empty())
        if (auto final = osutil::FinalPath(folder); final && winpath::Equal(*final, ignoredFinal)) continue;
      auto bytes = core::ReadFile(manifestPath);
      if (!bytes) continue;
      auto manifest = DecodeManifest(*bytes);
      if (!manifest) continue;
      if (auto port = RecordedTarvoxMCPPort(*manifest, ReadTarvoxMCPConfig(folder, *manifest))) ports.insert(*port);
    }
  }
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

core::Result<int> NextAvailableTarvoxMCPPort(const std::vector<std::string>& roots) {
  const std::set<int> taken = AllocatedTarvoxMCPPorts(roots);
  for (int port = kFirstTarvoxMCPPort; port <= kLastTarvoxMCPPort; ++port)
    if (!taken.count(port) && CanListenOnLoopback(port)) return port;
  return core::Fail(core::NewError("未找到可用的 Tarvox MCP 端口（39188-39299）"));
}

}  // namespace projects
