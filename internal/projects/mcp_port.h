// The choice of a project's MCP port. A port counts as taken when a project the program knows
// records it (below the scan roots or in the project list) and also while an operation has chosen
// it and not yet written the files and the list entry that record it: that operation holds a
// claim, a named object of this session that belongs to the project list (ListScopedName), so
// neither another operation of this process nor another of the program's processes on that list (a
// file association opened beside the window) picks the same port. A claim names the project folder
// it is for: two operations on one project at once (its .drom double-clicked twice, the window's
// import while the association opens it) keep the one port its files record, while a port held for
// one project is never handed to another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/unique.h"

namespace projects {

/// What a claim asks for.
enum class PortClaim {
  New,   // a port for a new endpoint: only while no other operation holds it at all
  Kept,  // the port the project's own files record: also while other operations hold it for that
         // same project folder, never while one holds it for another
};

/// A port held for one project's endpoint until the value goes: from the choice (or the decision to
/// keep a port the project already has) until the project's files and its list entry record it.
/// A process that ends lets its claims go with it.
class TarvoxMCPPortClaim {
 public:
  TarvoxMCPPortClaim() = default;
  int Port() const { return port_; }
  explicit operator bool() const { return static_cast<bool>(name_); }

 private:
  friend class PortClaims;
  core::UniqueHandle name_;
  int port_ = 0;
};

/// Claims the port for the project folder `folder` (compared as the system resolves it) among the
/// operations on the project list file `listFile` (ListFilePath), as `kind` says; none when another
/// operation (of this process or another of the program's) holds it in a way `kind` does not share.
std::optional<TarvoxMCPPortClaim> ClaimTarvoxMCPPort(std::string_view listFile, int port, std::string_view folder,
                                                     PortClaim kind);

/// The first port of the range that no known project has (AllocatedTarvoxMCPPorts of the scan
/// roots and the listed project folders), that no other operation on the list file holds and that
/// can be listened on at 127.0.0.1 now, claimed as new for the project folder `folder`. The listen
/// probe lets the port go at once: only the claim keeps it from the program's other choices. None:
/// "未找到可用的 Tarvox MCP 端口（39188-39299）".
core::Result<TarvoxMCPPortClaim> NextAvailableTarvoxMCPPort(const std::vector<std::string>& roots,
                                                           const std::vector<std::string>& listed = {},
                                                           std::string_view listFile = {}, std::string_view folder = {});

}  // namespace projects
