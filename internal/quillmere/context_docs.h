// The agent context documents: five short Markdown files in the install root's context folder that
// describe the workstation (environment, toolchain, chip tool, AI providers, projects), so that an
// AI agent can be pointed at its current state. Every writing replaces all five from fresh inputs.
#pragma once

#include <string>
#include <vector>

#include "internal/devenv/tools.h"
#include "internal/platform/core/error.h"
#include "internal/projects/list.h"
#include "internal/quillmere/state.h"
#include "internal/settings/runtime.h"
#include "internal/tarvox/state.h"

namespace quillmere {

/// What the chip tool document shows besides the tool sections: where the chip tool lives, where
/// its packages come from, and the series the local scan finds.
struct TarvoxContext {
  std::string InstallRoot;
  std::string UpdateSource;  // the chip tool folder on the update server, ending in "/"
  std::vector<tarvox::SeriesInfo> Installed;
};

std::string renderEnvironmentDoc(const settings::RuntimeConfig& config, const std::vector<HealthCheckResult>& health);
/// Every tool except the chip tool's own ("Vesk" category) and VS Code.
std::string renderToolchainsDoc(const std::vector<devenv::ToolStatus>& tools);
std::string renderVeskDoc(const std::vector<devenv::ToolStatus>& tools, const TarvoxContext& tarvox);
std::string renderAIDoc(const std::string& defaultProvider, const std::vector<AIProvider>& providers);
std::string renderProjectsDoc(const std::vector<projects::Summary>& list);

/// Everything the five documents are written from.
struct ContextInputs {
  settings::RuntimeConfig Config;
  std::vector<devenv::ToolStatus> Tools;
  AICenterState AI;
  std::vector<projects::Summary> Projects;
  std::vector<HealthCheckResult> Health;  // empty for the quiet refresh
  TarvoxContext Tarvox;
};

/// Creates the context folder with its parents and writes the five documents, each replaced whole.
/// A folder failure is returned before anything is written; otherwise the first failed write is
/// returned and the documents not yet written keep their old content.
core::Status WriteAgentContextDocs(const ContextInputs& in);

}  // namespace quillmere
