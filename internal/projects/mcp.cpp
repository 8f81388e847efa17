#include "internal/projects/mcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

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

// The claims of one list's ports. A claim is a named section of the session, one per list and
// port, holding the key of the project folder it is for; it exists while some operation of the
// program holds a handle to it. The decisions (does one exist, for which folder) and the making of
// a new one with its key are taken under one named mutex per list, so no claim is ever seen before
// its key is in it.
class PortClaims {
 public:
  /// Waits a few seconds at most for another process's decision (which takes moments); none when
  /// that process holds on.
  static std::optional<PortClaims> Lock(std::string_view listFile) {
    PortClaims c;
    c.listFile_ = std::string(listFile);
    c.mutex_.reset(::CreateMutexW(nullptr, FALSE, ListScopedName("TarvoxMCPPortClaims", listFile).c_str()));
    if (!c.mutex_) return std::nullopt;
    const DWORD waited = ::WaitForSingleObject(c.mutex_.get(), 10000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return std::nullopt;
    c.owned_ = true;
    return c;
  }
  PortClaims(PortClaims&& o) noexcept
      : listFile_(std::move(o.listFile_)), mutex_(std::move(o.mutex_)), owned_(std::exchange(o.owned_, false)) {}
  PortClaims& operator=(PortClaims&&) = delete;
  ~PortClaims() {
    if (owned_) ::ReleaseMutex(mutex_.get());  // fails only for a mutex this thread does not own
  }

  std::optional<TarvoxMCPPortClaim> Claim(int port, uint64_t folderKey, PortClaim kind) const {
    const std::wstring name = ListScopedName("TarvoxMCPPort", listFile_) + core::Widen(fmt::format(".{}", port));
    TarvoxMCPPortClaim claim;
    claim.port_ = port;
    // Held by another operation: shared only by one that keeps the port for that same folder.
    claim.name_.reset(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (claim.name_) {
      if (kind != PortClaim::Kept || KeyOf(claim.name_.get()) != folderKey) return std::nullopt;
      return claim;
    }
    claim.name_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(uint64_t), name.c_str()));
    const DWORD gle = ::GetLastError();
    // No section (the name taken by an object of another kind) is no claim either; one that exists
    // after all was made by a process that did not take the mutex, and is not shared.
    if (!claim.name_ || gle == ERROR_ALREADY_EXISTS) return std::nullopt;
    void* view = ::MapViewOfFile(claim.name_.get(), FILE_MAP_WRITE, 0, 0, sizeof(uint64_t));
    if (!view) return std::nullopt;
    std::memcpy(view, &folderKey, sizeof folderKey);
    ::UnmapViewOfFile(view);
    return claim;
  }

 private:
  PortClaims() = default;

  // The folder key a claim holds; 0 (no folder's key) when it cannot be read.
  static uint64_t KeyOf(HANDLE section) {
    uint64_t key = 0;
    if (const void* view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(uint64_t))) {
      std::memcpy(&key, view, sizeof key);
      ::UnmapViewOfFile(view);
    }
    return key;
  }

  std::string listFile_;
  core::UniqueHandle mutex_;
  bool owned_ = false;
};

namespace {

// The key a claim holds for a project folder: the folder as the system resolves it (one not made
// yet by its path), never 0.
uint64_t FolderKey(std::string_view folder) {
  if (core::IsBlank(folder)) return 1;
  const std::string path = winpath::Clean(core::TrimSpace(folder));
  const uint64_t key = ResolvedPathKey(osutil::FinalPath(path).value_or(path));
  return key == 0 ? 1 : key;
}

}  // namespace

std::optional<TarvoxMCPPortClaim> ClaimTarvoxMCPPort(std::string_view listFile, int port, std::string_view folder,
                                                     PortClaim kind) {
  auto claims = PortClaims::Lock(listFile);
  if (!claims) return std::nullopt;
  return claims->Claim(port, FolderKey(folder), kind);
}

core::Result<TarvoxMCPPortClaim> NextAvailableTarvoxMCPPort(const std::vector<std::string>& roots,
                                                           const std::vector<std::string>& listed, std::string_view listFile,
                                                           std::string_view folder) {
  const std::set<int> taken = AllocatedTarvoxMCPPorts(roots, {}, listed);
  const uint64_t key = FolderKey(folder);
  // One decision over the whole range: a process that holds the claims' mutex on is waited for
  // once, not at every port.
  auto claims = PortClaims::Lock(listFile);
  if (!claims) return core::Fail(core::NewError("未能选择 Tarvox MCP 端口：另一 Quillmere 进程正在选择端口且长时间未完成"));
  for (int port = kFirstTarvoxMCPPort; port <= kLastTarvoxMCPPort; ++port) {
    if (taken.count(port) || !CanListenOnLoopback(port)) continue;
    if (auto claim = claims->Claim(port, key, PortClaim::New)) return std::move(*claim);
  }
  return core::Fail(core::NewError("未找到可用的 Tarvox MCP 端口（39188-39299）"));
}

}  // namespace projects
