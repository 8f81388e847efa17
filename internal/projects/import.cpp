// Bringing an existing project into the program: a folder with a manifest (made here or on another
// machine) or a chip tool project file (.drom), whose folder becomes a project; and the refresh of
// a project's workspace and agent settings before it opens in VS Code.
#include <algorithm>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/merovant/codex_project.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/mcp.h"
#include "internal/projects/service.h"
#include "internal/projects/skeleton.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/project.h"

namespace projects {
namespace {

constexpr const char* kImported = "工程已导入。";
constexpr const char* kVSCodeGCC = "vscode_gcc";

ImportResult Refused(std::string message) { return ImportResult{false, std::move(message), {}}; }

std::string Stem(std::string_view name) {
  const std::string base(name);
  return base.substr(0, base.size() - winpath::Ext(base).size());
}

// The folder's modification time as the list writes it; "" when it cannot be examined.
std::string FolderModifiedAt(std::string_view folder) {
  auto info = core::Stat(folder);
  if (!info) return "";
  const int64_t t = core::UnixSecondsFromFileTime(info->modTime);
  return core::FormatRFC3339(t, core::LocalOffsetSeconds(t));
}

std::string LocalNow(const TimeAndRandom& src) {
  const int64_t now = core::UnixSeconds(src.Now());
  return core::FormatRFC3339(now, core::LocalOffsetSeconds(now));
}

// The chip tool series of a project: the manifest's own, else the one a README names. It names a
// folder below the chip tool's install root and enters the agent hook's command line, so it must
// pass the one series-name rule: a README of a foreign project never picks the program that runs.
core::Result<std::string> ProjectSeries(std::string_view folder, const Manifest& m) {
  std::string series = core::TrimSpace(m.Vesk.TarvoxSeries);
  if (series.empty()) series = core::TrimSpace(GuessSeries(folder));
  if (!tarvox::IsSafeSeriesName(series)) return core::Fail(core::Errorf("工程的 Tarvox 系列名称无效：{}", core::Quote(series)));
  return series;
}

// The older layout's endpoint: the first entry that is exactly the chip tool's MCP tool.
TarvoxMCPConfig LegacyEndpoint(const Manifest& m) {
  for (const ManifestConfigTool& t : m.ConfigTools)
    if (t.Type == "mcp" && t.Server == "tarvox" && t.Tool == "tarvox_command")
      return TarvoxMCPConfig{core::TrimSpace(t.Endpoint), core::TrimSpace(t.Token)};
  return {};
}

core::Status WriteFileIn(std::string_view path, std::string_view text) {
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  return core::WriteFileAtomic(path, text);
}

// Claude Code's local settings: merged into the existing file, or new when there is none.
core::Result<std::string> ClaudeSettingsText(std::string_view path, std::string_view developmentEnvironment,
                                             std::string_view series, const EnvironmentMap& env) {
  auto existing = core::ReadFile(path);
  if (existing) return MergeClaudeProjectLocalSettingsWithEnvironment(*existing, developmentEnvironment, series, env);
  if (!core::IsNotFound(existing.error())) return core::Fail(existing.error());
  return RenderClaudeProjectLocalSettingsWithEnvironment(developmentEnvironment, series, env);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ImportResult& r) {
  j = nlohmann::ordered_json{{"ok", r.OK}, {"message", r.Message}, {"project", r.Project}};
}

core::Result<std::string> findImportDromFile(std::string_view folder) {
  auto entries = core::ReadDir(folder);
  if (!entries) return core::Fail(entries.error());
  const std::string own = core::TrimSpace(winpath::Base(folder));
  std::vector<std::string> found;
  for (const core::DirEntry& e : *entries)
    if (!e.isDir && core::EqualFold(winpath::Ext(e.name), ".drom")) found.push_back(e.name);
  if (found.empty()) return core::Fail(core::NewError("目录中未找到 .zkproj 或 .drom 工程文件。"));
  const auto rank = [&](const std::string& name) {
    return std::pair{core::EqualFold(Stem(name), own) ? 0 : 1, core::ToLower(winpath::Join(folder, name))};
  };
  std::stable_sort(found.begin(), found.end(), [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return winpath::Join(folder, found.front());
}

std::vector<std::string> Service::portScanRoots() const {
  return ScanRoots(text(deps_.DefaultProjectRoot), text(deps_.UserHome), text(deps_.WorkingDir, "."), "");
}

void Service::upsertListEntry(const Summary& entry, std::string_view what) const {
  auto lock = LockListFile();
  std::vector<Summary> list = UpsertSummary(loadProjectSummaries(), entry);
  if (auto st = Persist(ListFilePath(text(deps_.InstallRoot)), list); !st)
    applog::Logf("{} but summary persistence failed: {}", what, st.error().Text());
}

ImportResult Service::ImportProject(const std::string& raw) {
  // 1.
  const std::string trimmed = core::TrimSpace(raw);
  if (trimmed.empty() || !winpath::IsAbs(trimmed)) return Refused("请选择要导入的工程文件。");
  const std::string path = winpath::Clean(trimmed);
  // 2.
  auto info = core::Stat(path);
  if (!info) return Refused("无法访问工程文件：" + info.error().Text());
  // 3.
  if (info->isDir) {
    if (const std::string manifest = FindManifestPath(path); !manifest.empty()) return importManifestProject(path, manifest);
    auto drom = findImportDromFile(path);
    if (!drom) return Refused(drom.error().Text());
    return importDromProject(*drom);
  }
  // 4.
  return importProjectFile(path);
}

ImportResult Service::importProjectFile(const std::string& file) {
  if (IsManifestPath(file)) return importManifestProject(winpath::Dir(file), file);
  if (core::EqualFold(winpath::Ext(file), ".drom")) return importDromProject(file);
  return Refused("请选择 .drom、.zkproj 或 .zkproject 工程文件。");
}

ImportResult Service::importManifestProject(const std::string& folder, const std::string& manifestPath) {
  // A manifest in the home folder (or any folder holding one of the user's or the program's own)
  // never makes it a project.
  if (auto st = CheckProjectFolder(folder); !st) return Refused(st.error().Text());
  // 1-2.
  auto bytes = core::ReadFile(manifestPath);
  if (!bytes) return Refused("读取 .zkproj 失败：" + bytes.error().Text());
  auto manifest = DecodeManifest(*bytes);
  if (!manifest) return Refused("现有 .zkproj 格式无效：" + manifest.error().Text());
  // 3.
  if (auto st = ensureTarvoxSeriesReady(manifest->Vesk.TarvoxSeries); !st) return Refused(st.error().Text());
  // 4.
  if (auto st = ensureImportedManifestProjectFiles(folder, manifestPath, *manifest); !st)
    return Refused("修复工程配置失败：" + st.error().Text());
  // 5.
  Summary s;
  s.Name = core::TrimSpace(manifest->Project.Name);
  if (s.Name.empty()) s.Name = Stem(winpath::Base(manifestPath));
  s.ID = Slugify(s.Name);
  s.Path = folder;
  s.Chip = core::TrimSpace(manifest->Vesk.Chip);
  if (s.Chip.empty()) s.Chip = GuessSeries(folder);
  s.DevelopmentEnvironment = core::TrimSpace(manifest->DevelopmentEnvironment);
  if (s.DevelopmentEnvironment.empty()) s.DevelopmentEnvironment = kVSCodeGCC;
  s.AIProvider = defaultAIProvider();
  s.LastOpenedAt = LocalNow(deps_.Sources);
  s.LastModifiedAt = FolderModifiedAt(folder);
  upsertListEntry(s, "[Project] imported .zkproj");
  // 6.
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  applog::Logf("[Project] imported .zkproj project: {}", core::Quote(folder));
  return ImportResult{true, kImported + merovant::CodexProviderNotice(s.AIProvider), s};
}

core::Status Service::ensureImportedManifestProjectFiles(const std::string& folder, const std::string& manifestPath,
                                                         const Manifest& manifest) {
  // Never the user's global files, and nothing through a link.
  if (auto st = CheckProjectFolder(folder); !st) return st;
  if (auto st = CheckNoLinkInProject(folder, {kCodexConfigEntry, kMCPFileEntry, kVSCodeSettingsEntry, kClaudeSettingsEntry}); !st)
    return st;
  // 1.
  const EnvironmentMap env = terminalEnvironment();
  // 2-5 under the service's lock: a port counts as taken only once a file below a scan root
  // records it, so the choice and the writes of one import, creation or repair must not overlap
  // another's.
  std::unique_lock lock(mu_);
  // 2. A readable endpoint the editor extension can serve is kept, unless another project below
  // the scan roots records its port (a copied project folder): two projects would then serve one
  // port. The older layout's entry is not looked at here.
  const std::vector<std::string> roots = portScanRoots();
  TarvoxMCPConfig endpoint;
  auto read = ReadTarvoxMCPConfig(folder, manifest);
  const std::optional<int> readPort = read ? TarvoxMCPURLPort(read->URL) : std::nullopt;
  if (readPort && !read->Token.empty() && !AllocatedTarvoxMCPPorts(roots, folder).count(*readPort)) {
    endpoint = *read;
  } else {
    auto port = NextAvailableTarvoxMCPPort(roots);
    if (!port) return core::Fail(port.error());
    auto token = NewMCPToken(deps_.Sources);
    if (!token) return core::Fail(token.error());
    endpoint = TarvoxMCPConfig{TarvoxMCPURL(*port), *token};
  }
  // 3-4.
  auto series = ProjectSeries(folder, manifest);
  if (!series) return core::Fail(series.error());
  auto instructions = codexDeveloperInstructions(*series);
  if (!instructions) return core::Fail(instructions.error());
  // 5.
  const std::string codex =
      merovant::RenderCodexProjectConfig(endpoint.URL, defaultAIProvider(), endpoint.Token, *instructions);
  if (auto st = WriteFileIn(winpath::Join(folder, kCodexConfigEntry), codex); !st) return st;
  if (auto st = WriteFileIn(winpath::Join(folder, kMCPFileEntry), RenderClaudeProjectMCPConfig(endpoint.URL, endpoint.Token));
      !st)
    return st;
  lock.unlock();
  // 6-7.
  if (auto st = WriteVSCodeWorkspaceSettings(folder, env); !st) return st;
  return ensureClaudeProjectLocalSettings(folder, manifestPath, env);
}

ImportResult Service::importDromProject(const std::string& file) {
  // 1. Refused before the series is looked at or installed; the repair checks it again.
  const std::string folder = winpath::Dir(file);
  if (auto st = CheckProjectFolder(folder); !st) return Refused(st.error().Text());
  const std::string modifiedAt = FolderModifiedAt(folder);
  // 2.
  auto record = tarvox::ReadLastLoadProject(file);
  if (!record) return Refused(record.error().Text());
  // 3.
  if (!tarvox::ProjectUsesVSCode(record->projectIDE))
    return Refused("该 .drom 工程当前是 " + tarvox::ProjectIDELabel(record->projectIDE) +
                   " 工程，不能导入到 Quillmere。请先在 Tarvox 中把代码生成开发环境切换为 VS Code + GCC 或 VS Code + MDK v6。");
  // 4-5.
  auto series = tarvox::SeriesForMCU(record->mcuModel);
  if (!series) return Refused(series.error().Text());
  if (auto st = ensureTarvoxSeriesReady(*series); !st) return Refused(st.error().Text());
  // 6.
  if (auto st = EnsureQuillmereFilesForDromProject(folder, winpath::Base(file), record->mcuModel, *series); !st)
    return Refused("修复工程配置失败：" + st.error().Text());
  // 7.
  Summary s;
  s.Name = Stem(winpath::Base(file));
  s.ID = Slugify(s.Name);
  s.Path = folder;
  s.Chip = record->mcuModel;
  s.DevelopmentEnvironment = kVSCodeGCC;
  s.AIProvider = defaultAIProvider();
  s.LastOpenedAt = LocalNow(deps_.Sources);
  s.LastModifiedAt = modifiedAt;
  upsertListEntry(s, "[Project] imported .drom");
  // 8.
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  applog::Logf("[Project] imported .drom project: {}", core::Quote(folder));
  return ImportResult{true, kImported + merovant::CodexProviderNotice(s.AIProvider), s};
}

core::Status Service::ensureTarvoxSeriesReady(std::string_view raw) const {
  // 1.
  const std::string series = core::TrimSpace(raw);
  if (series.empty()) return {};
  // The series names the folder a download goes to: the one series-name rule first.
  if (!tarvox::IsSafeSeriesName(series)) return core::Fail(core::Errorf("工程的 Tarvox 系列名称无效：{}", core::Quote(series)));
  // 2.
  if (!IsSupportedTarvoxSeries(series, aiSupportedSeries()))
    return core::Fail(core::Errorf("当前 AI 配置未支持导入 {} 系列工程。", series));
  // 3-4.
  if (IsTarvoxSeriesInstalled(series)) return {};
  if (auto st = installSeries(series); !st) return core::Fail(core::Wrapf(st.error(), "下载 {} 失败：{}", series));
  return {};
}

core::Status Service::EnsureQuillmereFilesForDromProject(const std::string& rawFolder, const std::string& fileName,
                                                         const std::string& model, const std::string& series) {
  // 1.
  const std::string trimmed = core::TrimSpace(rawFolder);
  if (trimmed.empty() || !winpath::IsAbs(trimmed)) return core::Fail(core::NewError(".drom 工程目录无效"));
  const std::string folder = winpath::Clean(trimmed);
  auto info = core::Stat(folder);
  if (!info) return core::Fail(info.error());
  if (!info->isDir) return core::Fail(core::NewError(".drom 所在路径不是工程目录"));
  // Never the user's global files.
  if (auto st = CheckProjectFolder(folder); !st) return st;
  // 2.
  std::lock_guard lock(mu_);
  // 3. The name becomes the manifest's file name and the project's name in the agents' files: it
  // must keep the rules a new project's name keeps.
  std::string name = core::TrimSpace(Stem(fileName));
  if (name.empty()) name = winpath::Base(folder);
  if (auto st = ValidateName(name); !st)
    return core::Fail(core::Wrapf(st.error(), "{} 不能用作工程名：{}", core::Quote(name)));
  if (!tarvox::IsSafeSeriesName(core::TrimSpace(series)))
    return core::Fail(core::Errorf("工程的 Tarvox 系列名称无效：{}", core::Quote(core::TrimSpace(series))));
  // 4.
  std::string manifestPath = FindManifestPath(folder);
  if (manifestPath.empty()) manifestPath = ManifestPathForName(folder, name);
  // 5-6. An existing project keeps its endpoint; only a folder without a manifest gets a new one.
  TarvoxMCPConfig endpoint;
  bool endpointFromLegacy = false;
  if (auto bytes = core::ReadFile(manifestPath)) {
    auto manifest = DecodeManifest(*bytes);
    if (!manifest) return core::Fail(core::Wrapf(manifest.error(), "现有 .zkproj 格式无效：{}"));
    // Only an endpoint the editor extension can serve counts; any other is as good as none.
    const auto servable = [](const TarvoxMCPConfig& e) { return IsTarvoxMCPURL(e.URL) && !e.Token.empty(); };
    if (auto read = ReadTarvoxMCPConfig(folder, *manifest)) endpoint = *read;
    if (!servable(endpoint)) {
      endpoint = LegacyEndpoint(*manifest);
      endpointFromLegacy = true;
    }
    if (!servable(endpoint))
      return core::Fail(core::NewError("现有工程缺少 .mcp.json 中的 tarvox MCP 配置，未覆盖原文件"));
  } else if (core::IsNotFound(bytes.error())) {
    auto port = NextAvailableTarvoxMCPPort(portScanRoots());
    if (!port) return core::Fail(port.error());
    auto token = NewMCPToken(deps_.Sources);
    if (!token) return core::Fail(token.error());
    endpoint = TarvoxMCPConfig{TarvoxMCPURL(*port), *token};
  } else {
    return core::Fail(bytes.error());
  }
  // 7. A new id and creation time on every repair.
  CreateRequest request;
  request.Name = name;
  request.Chip = core::TrimSpace(model);
  request.DevelopmentEnvironment = kVSCodeGCC;
  request.AIProvider = defaultAIProvider();
  TarvoxSeriesOption option;
  option.ID = core::TrimSpace(series);
  option.Name = option.ID;
  option.Installed = true;
  auto manifestText = RenderManifest(request, option, quillmereManifest(option.ID), deps_.Sources);
  if (!manifestText) return core::Fail(manifestText.error());
  // 8.
  const EnvironmentMap env = terminalEnvironment();
  const std::string claudePath = winpath::Join(folder, kClaudeSettingsEntry);
  auto claude = ClaudeSettingsText(claudePath, kVSCodeGCC, option.ID, env);
  if (!claude) return core::Fail(claude.error());
  // 9.
  auto instructions = codexDeveloperInstructions(option.ID);
  if (!instructions) return core::Fail(instructions.error());
  // 10. .mcp.json is written when missing, and also when the endpoint came from the older entry:
  // the file then is missing or unreadable, and the agents must find the endpoint the Codex file
  // names.
  // The files by their names in the folder (the manifest lies directly in it).
  std::vector<std::pair<std::string, std::string>> files = {
      {winpath::Base(manifestPath), *manifestText},
      {kCodexConfigEntry,
       merovant::RenderCodexProjectConfig(endpoint.URL, defaultAIProvider(), endpoint.Token, *instructions)},
      {kClaudeSettingsEntry, *claude},
  };
  for (const auto& [entry, text, always] :
       {std::tuple{kMCPFileEntry, RenderClaudeProjectMCPConfig(endpoint.URL, endpoint.Token), endpointFromLegacy},
        std::tuple{kGitignoreEntry, std::string(kProjectGitignore), false}}) {
    auto exists = PathExists(winpath::Join(folder, entry));
    if (!exists) return core::Fail(exists.error());
    if (always || !*exists) files.emplace_back(entry, text);
  }
  // Nothing is written through a link.
  std::vector<std::string> written = {kVSCodeSettingsEntry};
  for (const auto& [entry, text] : files) written.push_back(entry);
  if (auto st = CheckNoLinkInProject(folder, written); !st) return st;
  for (const auto& [entry, text] : files)
    if (auto st = WriteFileIn(winpath::Join(folder, entry), text); !st) return st;
  // 11.
  if (auto st = WriteVSCodeWorkspaceSettings(folder, env); !st) return st;
  // 12.
  Summary s;
  s.Name = name;
  s.ID = Slugify(name);
  s.Path = folder;
  s.Chip = request.Chip;
  s.DevelopmentEnvironment = kVSCodeGCC;
  s.AIProvider = defaultAIProvider();
  s.LastOpenedAt = LocalNow(deps_.Sources);
  upsertListEntry(s, "[Drom] project metadata created");
  // 13.
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  applog::Logf("[Drom] Quillmere integration files ensured for {}", core::Quote(folder));
  return {};
}

core::Status Service::EnsureVSCodeWorkspaceSettings(const std::string& rawFolder) const {
  // 1.
  const std::string trimmed = core::TrimSpace(rawFolder);
  if (trimmed.empty() || !winpath::IsAbs(trimmed)) return core::Fail(core::NewError("工程目录无效"));
  const std::string folder = winpath::Clean(trimmed);
  // 2.
  const std::string manifestPath = FindManifestPath(folder);
  if (manifestPath.empty()) return core::Fail(core::NewError("工程目录缺少 .zkproj"));
  // 3. Never the user's global files, and nothing through a link.
  if (auto st = CheckProjectFolder(folder); !st) return st;
  if (auto st = CheckNoLinkInProject(folder, {kVSCodeSettingsEntry, kClaudeSettingsEntry}); !st) return st;
  const EnvironmentMap env = terminalEnvironment();
  if (auto st = WriteVSCodeWorkspaceSettings(folder, env); !st) return st;
  return ensureClaudeProjectLocalSettings(folder, manifestPath, env);
}

core::Status Service::ensureClaudeProjectLocalSettings(const std::string& folder, const std::string& manifestPath,
                                                       const EnvironmentMap& env) const {
  // 1.
  auto bytes = core::ReadFile(manifestPath);
  if (!bytes) return core::Fail(bytes.error());
  auto manifest = DecodeManifest(*bytes);
  if (!manifest) return core::Fail(core::Wrapf(manifest.error(), "现有 .zkproj 格式无效：{}"));
  // 2.
  const std::string environment = claudeProjectDevelopmentEnvironment(manifest->DevelopmentEnvironment);
  auto series = ProjectSeries(folder, *manifest);
  if (!series) return core::Fail(series.error());
  // 3-4.
  const std::string path = winpath::Join(folder, kClaudeSettingsEntry);
  auto text = ClaudeSettingsText(path, environment, *series, env);
  if (!text) return core::Fail(text.error());
  return WriteFileIn(path, *text);
}

}  // namespace projects
