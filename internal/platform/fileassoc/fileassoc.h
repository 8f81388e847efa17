// The per-user association of the program with its project files (.zkproj, .zkproject) and the
// chip configuration tool's project files (.drom). A double click on such a file starts the
// program with the file as its only argument; the editor extension finds the executable through
// the same entries.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace fileassoc {

/// How one run of the system tool `reg` ended: the run's error (it did not start, or "exit status
/// N") and what it wrote to standard output and standard error together.
struct RegOutcome {
  core::Status status;
  std::string output;
};
using RegRunner = std::function<RegOutcome(const std::vector<std::string>& args)>;

/// Runs the system's reg.exe hidden with the arguments and waits for it.
RegOutcome RunRegHidden(const std::vector<std::string>& args);

/// Writes and removes the association. Values are written only through `reg` and only where the
/// stored value differs, so a repeated Register starts no `reg` at all.
struct Registrar {
  RegRunner runReg;

  /// Writes the nine entries in order; the first failure ends it (what was written stays).
  core::Status Register(const std::string& executable) const;
  /// Removes what Register wrote. An extension key that another program has taken is left alone;
  /// of one that names our file class only that default value goes, and the key with it only when
  /// nothing else is left in it.
  core::Status Unregister() const;
};

/// A registrar that runs the real `reg`.
Registrar NewRegistrar();

core::Status Register(const std::string& executable);
core::Status Unregister();

/// Whether both kinds of project file are associated with this executable (the open commands
/// compared without regard to case).
bool IsRegistered(const std::string& executable);

/// Whether the path names a project file by its extension (.drom, .zkproj, .zkproject; case
/// ignored). The file need not exist.
bool IsProjectFile(std::string_view path);

}  // namespace fileassoc
