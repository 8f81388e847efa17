// The choice of a project's MCP port. A port counts as taken when a project the program knows
// records it (below the scan roots or in the project list) and also while an operation has chosen
// it and not yet written the files and the list entry that record it: that operation holds a
// claim, a named object of this session that belongs to the project list (ListScopedName), so
// neither another operation of this process nor another of the program's processes on that list (a
// file association opened beside the window) picks the same port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/unique.h"

namespace projects {

/// A port held for one project's endpoint until the value goes: from the choice (or the decision to
/// keep a port the project already has) until the project's files and its list entry record it.
/// A process that ends lets its claims go with it.
class TarvoxMCPPortClaim {
 public:
  TarvoxMCPPortClaim() = default;
  int Port() const { return port_; }
  explicit operator bool() const { return static_cast<bool>(name_); }

 private:
  friend std::optional<TarvoxMCPPortClaim> ClaimTarvoxMCPPort(std::string_view listFile, int port);
  core::UniqueHandle name_;
  int port_ = 0;
};

/// Claims the port among the operations on the project list file `listFile` (ListFilePath); none
/// when another operation (of this process or another of the program's) holds it now.
std::optional<TarvoxMCPPortClaim> ClaimTarvoxMCPPort(std::string_view listFile, int port);

/// The first port of the range that no known project has (AllocatedTarvoxMCPPorts of the scan
/// roots and the listed project folders), that no other operation on the list file has claimed and
/// that can be listened on at 127.0.0.1 now, claimed. The listen probe lets the port go at once:
/// only the claim keeps it from the program's other choices. None: "未找到可用的 Tarvox MCP 端口
/// （39188-39299）".
core::Result<TarvoxMCPPortClaim> NextAvailableTarvoxMCPPort(const std::vector<std::string>& roots,
                                                           const std::vector<std::string>& listed = {},
                                                           std::string_view listFile = {});

}  // namespace projects
