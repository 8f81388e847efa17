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
namespace {

using Json = core::JSONDecoder::Json;

// A JSON object read into a map of texts; the names as written.
void StringMap(core::JSONDecoder& d, const Json& j, const std::string& path, std::map<std::string, std::string>& out) {
  if (j.is_null() || d.Failed()) return;
  if (!j.is_object()) return d.TypeError(j, path, "map[string]string");
  for (auto it = j.begin(); it != j.end() && !d.Failed(); ++it) {
    std::string v;
    d.String(it.value(), path + "." + it.key(), v);
    out[it.key()] = std::move(v);
  }
}

void DecodeServer(core::JSONDecoder& d, const Json& j, const std::string& path, MCPServer& s) {
  auto text = [&d](std::string& out) {
    return [&d, &out](const Json& v, const std::string& q) { d.String(v, q, out); };
  };
  d.Object(j, path, "projects.MCPServer",
           {{"type", text(s.Type)},
            {"url", text(s.URL)},
            {"command", text(s.Command)},
            {"args",
             [&](const Json& v, const std::string& q) {
               d.List(v, q, s.Args, "[]string",
                      [&](const Json& e, const std::string& p, std::string& out) { d.String(e, p, out); });
             }},
            {"env", [&](const Json& v, const std::string& q) { StringMap(d, v, q, s.Env); }},
            {"headers", [&](const Json& v, const std::string& q) { StringMap(d, v, q, s.Headers); }}});
}

// The port an address reserves: only http(s) addresses of 127.0.0.1 with a decimal port.
std::optional<int> LoopbackPort(std::string_view address) {
  auto u = core::ParseURL(address);
  if (!u || u->Hostname() != "127.0.0.1") return std::nullopt;
  const std::string port = u->Port();
  if (port.empty()) return std::nullopt;
  const auto n = core::ParseDecimal(port);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

core::Result<MCPFile> DecodeMCPFile(std::string_view bytes) {
  // Bytes that are not UTF-8 read as replacement characters, as a typed decoder reads them.
  const auto parsed = core::ParseJSON<Json>(core::ReplaceInvalidUTF8(bytes));
  if (!parsed) return core::Fail(parsed.error());
  const Json& j = *parsed;
  core::JSONDecoder d;
  MCPFile f;
  d.Object(j, "", "projects.MCPFile", {{"mcpServers", [&](const Json& v, const std::string& q) {
                                          if (v.is_null() || d.Failed()) return;
                                          if (!v.is_object()) return d.TypeError(v, q, "map[string]projects.MCPServer");
                                          for (auto it = v.begin(); it != v.end() && !d.Failed(); ++it) {
                                            MCPServer s;
                                            DecodeServer(d, it.value(), q + "." + it.key(), s);
                                            f.MCPServers[it.key()] = std::move(s);
                                          }
                                        }}});
  if (d.err) return core::Fail(*d.err);
  return f;
}

std::string TarvoxMCPURL(int port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

std::optional<int> TarvoxMCPURLPort(std::string_view url) {
  constexpr std::string_view kHead = "http://127.0.0.1:", kTail = "/mcp";
  if (!core::HasPrefix(url, kHead) || !core::HasSuffix(url, kTail) || url.size() <= kHead.size() + kTail.size())
    return std::nullopt;
  const auto port = core::ParseDecimal(url.substr(kHead.size(), url.size() - kHead.size() - kTail.size()));
  if (!port || *port < kFirstTarvoxMCPPort || *port > kLastTarvoxMCPPort || TarvoxMCPURL(static_cast<int>(*port)) != url)
    return std::nullopt;
  return static_cast<int>(*port);
}

bool IsTarvoxMCPURL(std::string_view url) { return TarvoxMCPURLPort(url).has_value(); }

std::string RenderClaudeProjectMCPConfig(const std::string& url, const std::string& token) {
  // The value type keeps object keys sorted: headers, type, url.
  const nlohmann::json file = {
      {"mcpServers",
       {{"tarvox", {{"headers", {{"Authorization", "Bearer " + token}}}, {"type", "http"}, {"url", url}}}}}};
  return core::DumpJSON(file, 2) + "\n";
}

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
  const auto it = file->MCPServers.find("tarvox");
  if (it == file->MCPServers.end() || core::IsBlank(it->second.URL))
    return core::Fail(core::NewError(".mcp.json 缺少 tarvox MCP 配置"));
  std::string token;
  if (const auto h = it->second.Headers.find("Authorization"); h != it->second.Headers.end()) token = h->second;
  token = core::TrimSpace(token);
  if (core::HasPrefix(token, "Bearer ")) token = core::TrimSpace(token.substr(7));
  if (token.empty()) return core::Fail(core::NewError(".mcp.json 缺少 tarvox MCP Authorization"));
  return TarvoxMCPConfig{core::TrimSpace(it->second.URL), token};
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
      std::string address;
      if (auto mcp = ReadTarvoxMCPConfig(folder, *manifest)) address = mcp->URL;
      else if (!manifest->ConfigTools.empty()) address = manifest->ConfigTools.front().Endpoint;
      if (auto port = LoopbackPort(address)) ports.insert(*port);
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
