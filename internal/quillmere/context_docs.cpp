/*
 * Renders the workstation's state as five Markdown texts and writes them into the context folder.
 * The render functions build their text from their arguments alone and put outside strings through
 * Line or OrDash. Both writings on Service start from GatherContextInputs: GenerateAgentContext
 * adds the health results and reports the outcome in the returned state, while
 * RefreshAgentContextDocs leaves health empty and drops the outcome. WriteAgentContextDocs pairs
 * texts with file names by position, so the two orders have to agree.
 */
#include "internal/quillmere/context_docs.h"

#include <fmt/format.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/quillmere/service.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/service.h"
#include "internal/tarvox/version.h"

namespace quillmere {

namespace {

// Every value comes from outside (manifests, chip tool files, tool and provider messages): it is
// written as one line, so that no value can add a line or a section of its own.
std::string Line(const std::string& value) { return core::SingleLine(value); }

// A value that may be missing: written as it is, or "-" when it is blank (also once its control
// characters are blanks).
std::string OrDash(const std::string& value) {
  // Cleaning comes before the blank test, so "\r\n" ends up as "-". A value with visible text
  // keeps its outer blanks: " 7.94 " is not trimmed.
  std::string line = Line(value);
  return core::IsBlank(line) ? "-" : line;
}

const char* YesNo(bool b) { return b ? "true" : "false"; }

// Shared by the toolchain and chip tool documents, so a change of form here shows in both. The
// closing blank line separates the section from whatever follows.
void AppendToolSection(std::string& out, const devenv::ToolStatus& t) {
  out += "## " + Line(t.Name) + "\n\n";
  out += "- Status: " + Line(t.Status) + "\n";
  out += "- Version: " + OrDash(t.Version) + "\n";
  out += "- Path: " + OrDash(t.Path) + "\n";
  out += "- Message: " + Line(t.Message) + "\n\n";
}

// Divides the tools between two documents: renderToolchainsDoc skips this category and
// renderVeskDoc takes nothing else.
constexpr std::string_view kChipToolCategory = "Vesk";

}  // namespace

std::string renderEnvironmentDoc(const settings::RuntimeConfig& c, const std::vector<HealthCheckResult>& health) {
  std::string out = "# Quillmere Environment\n\n";
  out += "- Current system: windows/amd64\n";
  out += "- Install root: " + Line(c.InstallRoot) + "\n";
  out += "- Toolchain root: " + Line(c.ToolchainRoot) + "\n";
  out += "- Tarvox root: " + Line(c.TarvoxRoot) + "\n";
  out += "- VS Code profile: " + Line(c.VSCodeProfile) + "\n";
  out += "- Default project root: " + Line(c.DefaultProjectRoot) + "\n";
  out += "- Default AI platform: " + Line(c.DefaultAIProvider) + "\n\n";
  // The heading is written even without results, so after a quiet refresh the document ends right
  // here.
  out += "## Health\n\n";
  for (const auto& h : health) out += fmt::format("- {}: {} - {}\n", Line(h.Name), Line(h.Status), Line(h.Message));
  return out;
}

std::string renderToolchainsDoc(const std::vector<devenv::ToolStatus>& tools) {
  std::string out = "# Toolchains\n\n";
  for (const auto& t : tools)
    if (t.Category != kChipToolCategory && t.ID != "vscode") AppendToolSection(out, t);
  return out;
}

std::string renderVeskDoc(const std::vector<devenv::ToolStatus>& tools, const TarvoxContext& tarvox) {
  std::string out = "# Tarvox And Packs\n\n";
  out += "- Tarvox root: " + Line(tarvox.InstallRoot) + "\n";
  out += "- Update source: " + Line(tarvox.UpdateSource) + "\n\n";
  for (const auto& t : tools)
    if (t.Category == kChipToolCategory) AppendToolSection(out, t);
  out += "## Installed Series\n\n";
  // An explicit "None" tells the reader that the scan found nothing, where a bare heading could
  // pass for a cut-off document.
  if (tarvox.Installed.empty()) {
    out += "- None\n";
  } else {
    for (const auto& s : tarvox.Installed)
      out += fmt::format("- {}: version {}, path {}\n", Line(s.name), s.installedVersion, OrDash(s.exePath));
  }
  return out;
}

std::string renderAIDoc(const std::string& defaultProvider, const std::vector<AIProvider>& providers) {
  // Only the card fields below go in: a card never carries a token or a key.
  std::string out = "# AI Providers\n\n";
  out += "- Default provider: " + Line(defaultProvider) + "\n";
  out += "- Security: access_token and refresh_token must not be written here.\n\n";
  for (const auto& p : providers) {
    out += "## " + Line(p.Name) + "\n\n";
    out += "- ID: " + Line(p.ID) + "\n";
    out += "- Type: " + Line(p.Type) + "\n";
    out += "- Base URL: " + OrDash(p.BaseURL) + "\n";
    out += "- Auth type: " + Line(p.AuthType) + "\n";
    out += std::string("- Enabled: ") + YesNo(p.Enabled) + "\n";
    out += std::string("- Logged in: ") + YesNo(p.LoggedIn) + "\n";
    out += "- Export to: " + OrDash(p.ExportTo) + "\n";
    out += "- Message: " + Line(p.Message) + "\n\n";
  }
  return out;
}

std::string renderProjectsDoc(const std::vector<projects::Summary>& list) {
  std::string out = "# Projects\n\n";
  for (const auto& p : list) {
    out += "## " + Line(p.Name) + "\n\n";
    out += "- Path: " + Line(p.Path) + "\n";
    out += "- Chip: " + Line(p.Chip) + "\n";
    out += "- Board: " + OrDash(p.Board) + "\n";
    // Fixed text for each project; it is not read from the Summary.
    out += "- SDK type: Vesk\n";
    out += "- Development environment: " + OrDash(p.DevelopmentEnvironment) + "\n";
    out += "- AI provider: " + Line(p.AIProvider) + "\n\n";
  }
  return out;
}

core::Status WriteAgentContextDocs(const ContextInputs& in) {
  const std::string& dir = in.Config.ContextDir;
  if (auto made = core::MakeDirs(dir); !made) return made;
  const std::vector<std::string>& names = ContextDocFiles();
  // The texts below must stand in the order of ContextDocFiles(), and that list must not grow past
  // them, because the loop indexes both with the same i. All are rendered before the first write.
  const std::string texts[] = {
      renderEnvironmentDoc(in.Config, in.Health),
      renderToolchainsDoc(in.Tools),
      renderVeskDoc(in.Tools, in.Tarvox),
      renderAIDoc(in.AI.DefaultProvider, in.AI.Providers),
      renderProjectsDoc(in.Projects),
  };
  for (size_t i = 0; i < names.size(); ++i)
    if (auto written = core::WriteFileAtomic(winpath::Join(dir, names[i]), texts[i]); !written) return written;
  return {};
}

// ---- The overview's two writings ----

namespace {

// The configuration is taken first because the AI state and the project summaries are looked up
// with it. Health stays empty here; a caller that wants it fills it in afterwards.
ContextInputs GatherContextInputs(const Service& s) {
  ContextInputs in;
  in.Config = s.Config();
  in.Tools = s.EnvironmentTools();
  in.AI = s.detectAICenter(in.Config);
  in.Projects = s.loadProjectSummaries(in.Config);
  in.Tarvox.InstallRoot = tarvox::InstallRoot();
  in.Tarvox.UpdateSource = tarvox::DefaultUpdateBaseURL() + "/";
  in.Tarvox.Installed = tarvox::InstalledSeriesFallback();
  return in;
}

}  // namespace

quillmere::State Service::GenerateAgentContext() const {
  ContextInputs in = GatherContextInputs(*this);
  // The checks judge the gathered inputs, so they can only run now. The ignored IDs are looked up
  // under the install root, and without that callback no ID is ignored.
  in.Health = ApplyIgnoredHealthChecks(BuildHealthChecks(in.Tools, in.AI, in.Config, in.Projects),
                                       ignoredHealthItemIDs ? ignoredHealthItemIDs(in.Config.InstallRoot)
                                                            : std::vector<std::string>());
  const core::Status written = WriteAgentContextDocs(in);
  // Taken after the writing so that it sees the documents now on disk. State() knows nothing of
  // the write result, so a failure has to be laid over its context fields below.
  quillmere::State s = State();
  if (!written) {
    s.Context.Generated = false;
    s.Context.Message = written.error().Text();
  }
  return s;
}

// With Health left empty, a refresh that follows a full generation removes the health lines from
// the environment document. A failed write is not reported to the caller.
void Service::RefreshAgentContextDocs() const { (void)WriteAgentContextDocs(GatherContextInputs(*this)); }

}  // namespace quillmere
