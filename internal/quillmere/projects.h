// The overview's project list: the merged list of the projects package, loaded with the folders
// in force.
#pragma once

#include <string>
#include <vector>

#include "internal/projects/list.h"
#include "internal/settings/runtime.h"

namespace quillmere {

/// The merged list for the configuration's install root, default project root and default AI
/// provider, the working folder, the home and the program's own path. Rewrites the list file as
/// the load does. Never fails.
std::vector<projects::Summary> LoadProjectSummaries(const settings::RuntimeConfig& config, const std::string& workingDir,
                                                    const std::string& home, const std::string& executablePath);

}  // namespace quillmere
