/*
 * Gathers the configuration's folders and default provider with the caller's paths into one
 * LoadInputs, and leaves the merging itself to LoadMergedSummaries.
 */
#include "internal/quillmere/projects.h"

namespace quillmere {

std::vector<projects::Summary> LoadProjectSummaries(const settings::RuntimeConfig& config, const std::string& workingDir,
                                                    const std::string& home, const std::string& executablePath) {
  projects::LoadInputs in;
  in.InstallRoot = config.InstallRoot;
  in.WorkingDir = workingDir;
  in.Home = home;
  in.DefaultProjectRoot = config.DefaultProjectRoot;
  in.DefaultAIProvider = config.DefaultAIProvider;
  in.ExecutablePath = executablePath;
  return projects::LoadMergedSummaries(in);
}

}  // namespace quillmere
