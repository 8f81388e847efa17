// The projects service: answers the new-project wizard's pages and creates projects. Built once by
// the application object from function values that it calls afresh on every use, so a changed
// setting or AI configuration shows at the next call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/core/error.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/list.h"
#include "internal/projects/manifest.h"
#include "internal/projects/mcp.h"
#include "internal/projects/mcp_port.h"
#include "internal/projects/wizard.h"

namespace projects {

/// What the service is built with; a missing value is replaced by the fallback noted.
struct ServiceDependencies {
  /// The configuration's default project folder; "" when missing.
  std::function<std::string()> DefaultProjectRoot;
  /// The provider choice of a request that names none; "codex" when missing.
  std::function<std::string()> DefaultAIProvider;
  /// The program's data folder (the project list lives below it); "" when missing.
  std::function<std::string()> InstallRoot;
  /// The embedded toolchain's folder; "" when missing.
  std::function<std::string()> ToolchainRoot;
  /// J-Link's folder; "" when missing.
  std::function<std::string()> JLinkRoot;
  std::function<std::string()> UserHome;
  /// "." when missing.
  std::function<std::string()> WorkingDir;
  /// Installs a chip tool series; the error "未配置 Tarvox 安装服务" when missing.
  std::function<core::Status(std::string_view series)> InstallSeries;
  /// The chip tool series the AI configuration supports; R90x alone when missing. An empty list
  /// from a present function stays empty: then no series can be chosen.
  std::function<std::vector<std::string>()> AISupportedSeries;
  /// The program's build version; "" when missing.
  std::function<std::string()> QuillmereVersion;
  /// The version text of a series' installed chip tool; "" when missing.
  std::function<std::string(std::string_view series)> TarvoxVersion;
  /// Stores a folder as the default project root; not called when missing.
  std::function<core::Status(std::string_view folder)> RememberDefaultRoot;
  /// Brings the agents' context documents up to date; not called when missing.
  std::function<void()> RefreshAgentContextDocs;
  /// The chip tool's agent instructions for Codex; ReadCodexDeveloperInstructions when missing.
  std::function<core::Result<std::string>(std::string_view series)> CodexInstructions;

  /// The clock and random source of what a creation makes new (the manifest's id and time, the
  /// token, the list entry's time); the system's when missing. Tests fix them.
  TimeAndRandom Sources;
};

/// The answer to a creation.
struct CreateResult {
  bool OK = false;          // ok
  std::string Message;      // message
  Summary Project;          // project: the empty record unless ok
};

/// The answer to a series download ahead of creation; the wizard as it is after the attempt.
struct TarvoxSeriesInstallResult {
  bool OK = false;           // ok
  std::string Message;       // message
  projects::WizardState Wizard;  // wizard
};

/// The answer to an import: the new list entry when ok, every field of it empty otherwise.
struct ImportResult {
  bool OK = false;      // ok
  std::string Message;  // message
  Summary Project;      // project
};

/// ok, message, project.
void to_json(nlohmann::ordered_json& j, const CreateResult& r);
/// ok, message, project.
void to_json(nlohmann::ordered_json& j, const ImportResult& r);
/// ok, message, wizard.
void to_json(nlohmann::ordered_json& j, const TarvoxSeriesInstallResult& r);

/// The request with its texts trimmed (the provider choice excepted), the chip standing in for a
/// missing series, the wizard's one development environment for a missing one, and the default
/// provider for a missing choice.
CreateRequest NormalizeCreateRequest(std::string_view defaultAIProvider, const CreateRequest& request);

/// The project name rules, checked on the trimmed name in this order; the first broken one gives
/// its message: empty; a character Windows forbids in file names; anything but visible ASCII; a
/// character that command lines or Makefiles treat specially; a name ending in "." (so also "."
/// and ".."), which Windows would drop from the folder; a name Windows reserves for a device
/// (CON, NUL, COM0 ..., with or without an extension).
core::Status ValidateName(std::string_view name);

/// The chip tool's agent instructions for the series' project, which the tool prints for
/// "Drom.exe command claude_hook" (run hidden, 10 seconds at most, then ended): without a leading
/// byte order mark, trimmed, invalid UTF-8 replaced. Errors: "未找到 %s 系列的 Drom.exe" (no
/// LOCALAPPDATA, or a series that fails the series-name rule), "读取 Drom Codex 指令超时",
/// "读取 Drom Codex 指令失败：<cause>", "Drom 未返回 Codex 指令".
core::Result<std::string> ReadCodexDeveloperInstructions(std::string_view series);
/// As ReadCodexDeveloperInstructions, with another time limit.
core::Result<std::string> readCodexDeveloperInstructions(std::string_view series, std::chrono::milliseconds limit);

/// The .drom file to import from a folder without a manifest: of the files with the extension
/// .drom (any letter case), the one named as the folder (letter case ignored) first, else the
/// first by the lower-cased full path. None: "目录中未找到 .zkproj 或 .drom 工程文件。"; a listing
/// error comes as it is.
core::Result<std::string> findImportDromFile(std::string_view folder);

class Service {
 public:
  explicit Service(ServiceDependencies deps) : deps_(std::move(deps)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The wizard's record, computed now: installed supported series first in folder order, then
  /// the supported ones still to download, the chip table and the development environment.
  projects::WizardState WizardState() const;
  /// Installs a supported series that is missing, ahead of creation. Never fails: the outcome is
  /// in the message.
  TarvoxSeriesInstallResult EnsureTarvoxSeries(const std::string& series) const;
  /// Creates <location>\<name> with everything a project starts with, under the service's lock.
  /// The files are written into a temporary folder inside the location that is renamed into place
  /// only when complete (never over a file or folder that appeared meanwhile) and removed on every
  /// failure. Then the project list, the remembered default root and the context documents.
  CreateResult CreateProject(const CreateRequest& request);
  /// The environment of a VS Code started on a project: the toolchain environment with PATH
  /// expanded.
  std::map<std::string, std::string> ProjectOpenEnvironment() const;
  /// Deletes a listed project's folder (see DeleteProject in delete.h) and rewrites the list. The
  /// empty text on success, else a message for the user. Takes no lock of the service.
  std::string DeleteProject(const std::string& path) const;

  /// Imports what the import dialog picked: a folder (its manifest, else its .drom file), a
  /// manifest or a .drom file, given as an absolute path. Writes the folder's agent files, puts the
  /// project first in the list and refreshes the context documents. Never fails: the outcome is in
  /// the message. A folder that is, or holds, the home folder, the install root or a scan root is
  /// refused (CheckProjectFolder) before anything is written or installed. The project folder is
  /// held (HoldProjectFolder) from the read of its manifest until its list entry is written, every
  /// input read before the first write. The choice of a manifest project's endpoint with the writes
  /// that record it, and the repair of a .drom folder, hold the service's lock.
  ImportResult ImportProject(const std::string& path);
  /// Makes the folder of a .drom file a project: the endpoint of an existing manifest is kept (its
  /// MCP client file, else its older layout's entry; without either nothing is written) unless
  /// another project the program knows records its port (a copied project folder), a folder
  /// without a manifest or with such a port gets a new one. The manifest, the Codex and Claude
  /// Code files are written anew, .mcp.json and .gitignore only when missing (.mcp.json also when
  /// the endpoint came from the older entry or is new), then the workspace settings, the list and
  /// the context documents. Holds the service's lock and the folder throughout. The file name
  /// (with extension) must make a valid project name.
  core::Status EnsureQuillmereFilesForDromProject(const std::string& folder, const std::string& fileName,
                                                  const std::string& model, const std::string& series);
  /// Before a project opens in VS Code: its workspace settings and Claude Code's local settings
  /// brought up to date, through the held folder. The folder must be absolute and hold a manifest.
  core::Status EnsureVSCodeWorkspaceSettings(const std::string& folder) const;
  /// Whether a project's files may be written into the folder: never when it is, or holds, the
  /// home folder, the install root, a scan root or the application data folders (the deletion's
  /// guard, compared as the system resolves them), since the files a project gets there (Codex's
  /// .codex\config.toml first) would be the user's global ones. The refusal names the folder.
  /// Import, the repair and the refresh before an opening check it before they write anything.
  core::Status CheckProjectFolder(std::string_view folder) const;

  // Shared with the import and the repair of projects.
  /// The toolchain's terminal environment, PATH ending in ${env:PATH}.
  std::map<std::string, std::string> terminalEnvironment() const;
  core::Status installSeries(std::string_view series) const;
  /// A copy of the AI-supported series, or the fallback.
  std::vector<std::string> aiSupportedSeries() const;
  core::Result<std::string> codexDeveloperInstructions(std::string_view series) const;
  /// The product record of a manifest: the build version and the series' chip tool version, both
  /// trimmed. A series that fails the series-name rule gets no tool version.
  ManifestQuillmere quillmereManifest(std::string_view series) const;
  /// The merged project list of the service's folders (rewrites the list file).
  std::vector<Summary> loadProjectSummaries() const;
  /// What the list is loaded from: the service's folders and default provider.
  LoadInputs listInputs() const;
  std::string defaultAIProvider() const;

  // The steps of an import.
  ImportResult importProjectFile(const std::string& file);
  ImportResult importManifestProject(const std::string& folder, const std::string& manifestPath);
  /// Chooses or keeps the endpoint and writes the files that record it, through the held project
  /// folder, under the service's lock. The port stays claimed in `claim` until the caller has
  /// written the project's list entry.
  core::Status ensureImportedManifestProjectFiles(const ownedtree::Tree& project, const Manifest& manifest,
                                                  TarvoxMCPPortClaim& claim);
  ImportResult importDromProject(const std::string& file);
  /// A series that is not blank must pass the series-name rule, be AI-supported and be installed
  /// (installing it when missing).
  core::Status ensureTarvoxSeriesReady(std::string_view series) const;
  /// The text of the held project's Claude Code local settings: the manifest's trimmed development
  /// environment, "vscode_gcc" when blank, and its series, its own or the one its README names
  /// (ProjectSeries), merged into the present file or new. Read through the held folder.
  core::Result<std::string> claudeProjectLocalSettingsText(const ownedtree::Tree& project, const Manifest& manifest,
                                                           const EnvironmentMap& terminalEnv) const;
  /// The scan roots new endpoints avoid the ports of.
  std::vector<std::string> portScanRoots() const;
  /// The ports that the projects the program knows record (below the scan roots and in the list
  /// files), the project folder `ignored` aside.
  std::set<int> knownPorts(std::string_view ignored = {}) const;
  /// A new port for the project folder `folder`, claimed: the first that no known project records
  /// and no other operation holds.
  core::Result<TarvoxMCPPortClaim> newPort(std::string_view folder) const;
  /// A project's endpoint as found in its files, kept with its port claimed when no other known
  /// project records that port and no other operation holds it for another project (operations on
  /// this same folder share it); else (a copied project folder) a new endpoint with a new port and
  /// token. `renewed` says which.
  struct KeptOrNewEndpoint {
    TarvoxMCPConfig endpoint;
    TarvoxMCPPortClaim claim;
    bool renewed = false;
  };
  core::Result<KeptOrNewEndpoint> keepOrRenewEndpoint(std::string_view folder, const TarvoxMCPConfig& found) const;
  /// A new endpoint for the project folder `folder`: a port from newPort, claimed, and a new token.
  core::Result<KeptOrNewEndpoint> newEndpoint(std::string_view folder) const;
  /// HoldProjectFolder, then the check of CheckProjectFolder on the held folder as the system
  /// resolved it when it was opened (the refusal names the folder as given).
  core::Result<ownedtree::Tree> holdProjectFolder(std::string_view folder) const;
  /// Puts the entry first in the merged list and writes it; a failed write is logged with `what`.
  /// False when another process held the list past the wait: the entry then waits beside the list
  /// (KeepPendingEntry), listed by every load and moved into the file by the first that can write.
  bool upsertListEntry(const Summary& entry, std::string_view what) const;

 private:
  std::string text(const std::function<std::string()>& f, const char* fallback = "") const;

  /// The application data folders a project folder must not be or contain besides the list's own.
  std::vector<std::string> protectedFolders() const;
  /// CheckProjectFolder's check of `folder`, its refusal naming `shown`.
  core::Status checkProjectFolderAs(std::string_view folder, std::string_view shown) const;

  ServiceDependencies deps_;
  /// Held through a creation, including the series download and the chip tool run, through a
  /// repair, and through an import's choice of its endpoint until the files that record it are
  /// written.
  std::mutex mu_;
};

/// Only stores the dependencies.
std::unique_ptr<Service> NewService(ServiceDependencies deps);

}  // namespace projects
