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
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/mcp.h"
#include "internal/projects/mcp_port.h"
#include "internal/projects/service.h"
#include "internal/projects/skeleton.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/project.h"

namespace projects {
namespace {

constexpr const char* kImported = "工程已导入。";
// The answer of an import whose files are written while another process holds the project list.
constexpr const char* kImportedListHeld =
    "工程文件已写入，但工程列表正被另一 Quillmere 进程占用，未能立即加入列表；Quillmere 已另行记下本工程，该进程释放列表后会自动列入。"
    "若本工程迟迟不出现在列表中，请关闭其他 Quillmere 窗口（或在任务管理器中结束其余的 Quillmere.exe），再重新导入。";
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

// The chip tool series of a project: the manifest's own, else the one its README names; "" when it
// names none (the card's placeholder for an unknown series is no chip tool's name). It names a
// folder below the chip tool's install root and enters the agent hook's command line, so it must
// pass the one series-name rule: a README of a foreign project never picks the program that runs.
core::Result<std::string> ProjectSeries(const Manifest& m, const std::optional<std::string>& readme) {
  std::string series = core::TrimSpace(m.Vesk.TarvoxSeries);
  if (series.empty() && readme) series = core::TrimSpace(SeriesFromReadme(*readme));
  if (series.empty()) return series;
  if (!tarvox::IsSafeSeriesName(series)) return core::Fail(core::Errorf("工程的 Tarvox 系列名称无效：{}", core::Quote(series)));
  return series;
}

// The chip tool's instructions need a series to ask.
core::Status RequireSeries(std::string_view series) {
  if (!series.empty()) return {};
  return core::Fail(core::NewError(
      "工程未指定 Tarvox 系列（.zkproj 中没有 vesk.tarvoxSeries，README.md 中也未写明），无法向 Tarvox 读取 Codex 指令"));
}

// The older layout's endpoint: the first entry that is exactly the chip tool's MCP tool.
TarvoxMCPConfig LegacyEndpoint(const Manifest& m) {
  for (const ManifestConfigTool& t : m.ConfigTools)
    if (t.Type == "mcp" && t.Server == "tarvox" && t.Tool == "tarvox_command")
      return TarvoxMCPConfig{core::TrimSpace(t.Endpoint), core::TrimSpace(t.Token)};
  return {};
}

// Claude Code's local settings: merged into the present file, or new when there is none.
core::Result<std::string> ClaudeSettingsText(const std::optional<std::string>& existing, std::string_view developmentEnvironment,
                                             std::string_view series, const EnvironmentMap& env) {
  if (existing) return MergeClaudeProjectLocalSettingsWithEnvironment(*existing, developmentEnvironment, series, env);
  return RenderClaudeProjectLocalSettingsWithEnvironment(developmentEnvironment, series, env);
}

// The entry of the project's MCP client file read through the held folder.
core::Result<TarvoxMCPConfig> ReadHeldMCPConfig(const ownedtree::Tree& project, const Manifest& manifest) {
  auto entry = MCPConfigEntry(manifest);
  if (!entry) return core::Fail(entry.error());
  auto bytes = ReadProjectFile(project, *entry);
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return core::Fail(core::Errorf("{} 不存在", *entry));
  return ParseTarvoxMCPConfig(**bytes);
}

// The manifest the held folder holds (FindManifestName's choice); "" when there is none.
core::Result<std::string> HeldManifestName(const ownedtree::Tree& project) {
  auto entries = project.RootFolder().List();
  if (!entries) return core::Fail(entries.error());
  return FindManifestName(*entries, winpath::Base(project.Root()));
}

// After the writes: the folder's path must still lead to the folder that was held and written. One
// renamed away meanwhile (and its name given to a link) got the files where it now lies; its old
// path, now another place, does not enter the list.
core::Status CheckStillAt(const ownedtree::Tree& project) {
  // A path the system cannot resolve now (gone, or too long for Wine to name) proves nothing.
  auto now = osutil::FinalPath(project.Root());
  if (!now || winpath::Equal(winpath::Clean(*now), project.FinalRoot())) return {};
  return core::Fail(core::Errorf("工程目录 {} 在写入期间被改名或换成了其他目录，写入的文件留在原目录中，未加入工程列表", project.Root()));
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

bool Service::upsertListEntry(const Summary& entry, std::string_view what) const {
  const std::string listPath = ListFilePath(text(deps_.InstallRoot));
  auto lock = LockListFile(listPath);
  if (!lock.Held()) {
    // Another process holds the list past the wait: the entry waits beside it, so that it is listed
    // (and its port known) all the same.
    applog::Logf("{} but summary persistence failed: 工程列表文件正被另一 Quillmere 进程使用，未能写入：{}", what, listPath);
    if (auto st = KeepPendingEntry(listPath, entry); !st)
      applog::Logf("{} and the entry could not be kept for later: {}", what, st.error().Text());
    return false;
  }
  std::vector<Summary> list = UpsertSummary(loadProjectSummaries(), entry);
  if (auto st = Persist(listPath, list); !st) applog::Logf("{} but summary persistence failed: {}", what, st.error().Text());
  return true;
}

ImportResult Service::ImportProject(const std::string& raw) {
  // One wait at most for another process that holds the project list, whatever the import reads.
  ListLockScope operation;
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
  // Held from here until the list entry is written: nothing is read or written through another
  // folder put in its place, and a deletion meanwhile waits (its probe cannot rename it).
  auto project = holdProjectFolder(folder);
  if (!project) return Refused(project.error().Text());
  // 1-2. The manifest lies directly in the folder.
  auto bytes = ReadProjectFile(*project, winpath::Base(manifestPath));
  if (bytes && !*bytes) bytes = core::Fail(core::Errorf("{} 不存在", manifestPath));
  if (!bytes) return Refused("读取 .zkproj 失败：" + bytes.error().Text());
  auto manifest = DecodeManifest(**bytes);
  if (!manifest) return Refused("现有 .zkproj 格式无效：" + manifest.error().Text());
  // 3.
  if (auto st = ensureTarvoxSeriesReady(manifest->Vesk.TarvoxSeries); !st) return Refused(st.error().Text());
  // 4.
  TarvoxMCPPortClaim claim;
  if (auto st = ensureImportedManifestProjectFiles(*project, *manifest, claim); !st)
    return Refused("修复工程配置失败：" + st.error().Text());
  if (auto st = CheckStillAt(*project); !st) return Refused("修复工程配置失败：" + st.error().Text());
  // 5.
  auto readme = ReadProjectFile(*project, "README.md");
  Summary s;
  s.Name = core::TrimSpace(manifest->Project.Name);
  if (s.Name.empty()) s.Name = Stem(winpath::Base(manifestPath));
  s.ID = Slugify(s.Name);
  s.Path = folder;
  s.Chip = core::TrimSpace(manifest->Vesk.Chip);
  if (s.Chip.empty()) s.Chip = GuessSeriesFrom(manifest->Vesk.TarvoxSeries, readme ? *readme : std::nullopt);
  s.DevelopmentEnvironment = core::TrimSpace(manifest->DevelopmentEnvironment);
  if (s.DevelopmentEnvironment.empty()) s.DevelopmentEnvironment = kVSCodeGCC;
  s.AIProvider = defaultAIProvider();
  s.LastOpenedAt = LocalNow(deps_.Sources);
  s.LastModifiedAt = FolderModifiedAt(folder);
  const bool listed = upsertListEntry(s, "[Project] imported .zkproj");
  // 6.
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  applog::Logf("[Project] imported .zkproj project: {}", core::Quote(folder));
  return ImportResult{true, (listed ? kImported : kImportedListHeld) + merovant::CodexProviderNotice(s.AIProvider), s};
}

core::Status Service::ensureImportedManifestProjectFiles(const ownedtree::Tree& project, const Manifest& manifest,
                                                         TarvoxMCPPortClaim& claim) {
  const std::string& folder = project.Root();
  // Nothing through a link.
  if (auto st = CheckNoLinkInProject(project, {kCodexConfigEntry, kMCPFileEntry, kVSCodeSettingsEntry, kClaudeSettingsEntry});
      !st)
    return st;
  // 1.
  const EnvironmentMap env = terminalEnvironment();
  // Every input before the first write: the MCP client file, the README, the VS Code and Claude
  // Code settings.
  auto read = ReadHeldMCPConfig(project, manifest);
  auto readme = ReadProjectFile(project, "README.md");
  if (!readme) return core::Fail(readme.error());
  auto vscodeSettings = ReadProjectFile(project, kVSCodeSettingsEntry);
  if (!vscodeSettings) return core::Fail(vscodeSettings.error());
  auto vscodeText = VSCodeWorkspaceSettingsText(*vscodeSettings, winpath::Join(folder, kVSCodeSettingsEntry), env);
  if (!vscodeText) return core::Fail(vscodeText.error());
  auto claudeText = claudeProjectLocalSettingsText(project, manifest, env);
  if (!claudeText) return core::Fail(claudeText.error());
  // 3. The chip tool is asked for its instructions: a project that names no series cannot be.
  auto series = ProjectSeries(manifest, *readme);
  if (!series) return core::Fail(series.error());
  if (auto st = RequireSeries(*series); !st) return st;
  // 2 and 4-5 under the service's lock: the choice and the writes of one import, creation or
  // repair do not overlap another's.
  std::unique_lock lock(mu_);
  // 2. A readable endpoint the editor extension can serve is kept, unless another project the
  // program knows records its port (a copied project folder): two projects would then serve one
  // port. The older layout's entry is not looked at here.
  auto endpoint = keepOrRenewEndpoint(folder, read ? *read : TarvoxMCPConfig{});
  if (!endpoint) return core::Fail(endpoint.error());
  claim = std::move(endpoint->claim);
  const TarvoxMCPConfig& mcp = endpoint->endpoint;
  // 4.
  auto instructions = codexDeveloperInstructions(*series);
  if (!instructions) return core::Fail(instructions.error());
  // Looked at again after the chip tool's run, which takes seconds: a link put in place meanwhile
  // is named as such (the writes below go through the held folders and never through a link in
  // any case).
  if (auto st = CheckNoLinkInProject(project, {kCodexConfigEntry, kMCPFileEntry, kVSCodeSettingsEntry, kClaudeSettingsEntry});
      !st)
    return st;
  // 5. The two files that name the endpoint, as one: a failure of either leaves both as they were.
  const std::string codex = merovant::RenderCodexProjectConfig(mcp.URL, defaultAIProvider(), mcp.Token, *instructions);
  if (auto st = WriteProjectFilesTogether(project, {{kCodexConfigEntry, codex}, {kMCPFileEntry, RenderClaudeProjectMCPConfig(mcp.URL, mcp.Token)}});
      !st)
    return st;
  lock.unlock();
  // 6-7.
  if (auto st = WriteProjectFile(project, kVSCodeSettingsEntry, *vscodeText); !st) return st;
  return WriteProjectFile(project, kClaudeSettingsEntry, *claudeText);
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
  const bool listed = upsertListEntry(s, "[Project] imported .drom");
  // 8.
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  applog::Logf("[Project] imported .drom project: {}", core::Quote(folder));
  return ImportResult{true, (listed ? kImported : kImportedListHeld) + merovant::CodexProviderNotice(s.AIProvider), s};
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
  // One wait at most for another process that holds the project list.
  ListLockScope operation;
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
  // The folder held from here to the list entry; every input is read through it before the first
  // write.
  auto project = holdProjectFolder(folder);
  if (!project) return core::Fail(project.error());
  // 4.
  auto found = HeldManifestName(*project);
  if (!found) return core::Fail(found.error());
  const std::string manifestName = found->empty() ? winpath::Base(ManifestPathForName(folder, name)) : *found;
  if (auto st = CheckNoLinkInProject(*project, {manifestName}); !st) return st;
  // 5-6. An existing project keeps its endpoint (unless another known project records its port);
  // only a folder without a manifest, or such a copy, gets a new one.
  KeptOrNewEndpoint endpoint;
  bool endpointFromLegacy = false;
  auto bytes = ReadProjectFile(*project, manifestName);
  if (!bytes) return core::Fail(bytes.error());
  if (*bytes) {
    auto manifest = DecodeManifest(**bytes);
    if (!manifest) return core::Fail(core::Wrapf(manifest.error(), "现有 .zkproj 格式无效：{}"));
    // Only an endpoint the editor extension can serve counts; any other is as good as none.
    const auto servable = [](const TarvoxMCPConfig& e) { return IsTarvoxMCPURL(e.URL) && !e.Token.empty(); };
    TarvoxMCPConfig recorded;
    auto read = ReadHeldMCPConfig(*project, *manifest);
    // A client file that another program holds is no missing one.
    if (!read && read.error().Is(ProjectFileHeld())) return core::Fail(read.error());
    if (read) recorded = *read;
    if (!servable(recorded)) {
      recorded = LegacyEndpoint(*manifest);
      endpointFromLegacy = true;
    }
    if (!servable(recorded))
      return core::Fail(core::NewError("现有工程缺少 .mcp.json 中的 tarvox MCP 配置，未覆盖原文件"));
    auto kept = keepOrRenewEndpoint(folder, recorded);
    if (!kept) return core::Fail(kept.error());
    endpoint = std::move(*kept);
  } else {
    auto fresh = newEndpoint(folder);
    if (!fresh) return core::Fail(fresh.error());
    endpoint = std::move(*fresh);
  }
  const TarvoxMCPConfig& mcp = endpoint.endpoint;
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
  auto claudeExisting = ReadProjectFile(*project, kClaudeSettingsEntry);
  if (!claudeExisting) return core::Fail(claudeExisting.error());
  auto claude = ClaudeSettingsText(*claudeExisting, kVSCodeGCC, option.ID, env);
  if (!claude) return core::Fail(claude.error());
  auto vscodeSettings = ReadProjectFile(*project, kVSCodeSettingsEntry);
  if (!vscodeSettings) return core::Fail(vscodeSettings.error());
  auto vscodeText = VSCodeWorkspaceSettingsText(*vscodeSettings, winpath::Join(folder, kVSCodeSettingsEntry), env);
  if (!vscodeText) return core::Fail(vscodeText.error());
  // 10. .mcp.json is written when missing, and also when the endpoint came from the older entry
  // or is new: the agents must find the endpoint the Codex file names.
  std::vector<std::pair<std::string, std::string>> files = {{manifestName, *manifestText}, {kClaudeSettingsEntry, *claude}};
  for (const auto& [entry, text, always] :
       {std::tuple{kMCPFileEntry, RenderClaudeProjectMCPConfig(mcp.URL, mcp.Token), endpointFromLegacy || endpoint.renewed},
        std::tuple{kGitignoreEntry, std::string(kProjectGitignore), false}}) {
    auto exists = project->Present(entry);
    if (!exists) return core::Fail(exists.error());
    if (always || !*exists) files.emplace_back(entry, text);
  }
  // Nothing is written through a link.
  std::vector<std::string> written = {kCodexConfigEntry, kVSCodeSettingsEntry};
  for (const auto& [entry, text] : files) written.push_back(entry);
  if (auto st = CheckNoLinkInProject(*project, written); !st) return st;
  // 9.
  auto instructions = codexDeveloperInstructions(option.ID);
  if (!instructions) return core::Fail(instructions.error());
  // Again after the chip tool's run (seconds): a link put in place meanwhile is named as such.
  if (auto st = CheckNoLinkInProject(*project, written); !st) return st;
  files.emplace_back(kCodexConfigEntry, merovant::RenderCodexProjectConfig(mcp.URL, defaultAIProvider(), mcp.Token, *instructions));
  // As one: a file that cannot be written (another program holds it) leaves the others as they
  // were, so the Codex file and .mcp.json never name two endpoints, and a folder that had no
  // manifest does not keep a new one without the endpoint it records (which a later repair would
  // refuse to replace).
  if (auto st = WriteProjectFilesTogether(*project, files); !st) return st;
  // 11.
  if (auto st = WriteProjectFile(*project, kVSCodeSettingsEntry, *vscodeText); !st) return st;
  if (auto st = CheckStillAt(*project); !st) return st;
  // 12. The port's claim holds until the list entry records the project.
  Summary s;
  s.Name = name;
  s.ID = Slugify(name);
  s.Path = folder;
  s.Chip = request.Chip;
  s.DevelopmentEnvironment = kVSCodeGCC;
  s.AIProvider = defaultAIProvider();
  s.LastOpenedAt = LocalNow(deps_.Sources);
  (void)upsertListEntry(s, "[Drom] project metadata created");  // a list held elsewhere lists the entry later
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
  if (FindManifestPath(folder).empty()) return core::Fail(core::NewError("工程目录缺少 .zkproj"));
  // 3. Never the user's global files, and nothing through a link; the folder held throughout.
  if (auto st = CheckProjectFolder(folder); !st) return st;
  auto project = holdProjectFolder(folder);
  if (!project) return core::Fail(project.error());
  auto manifestName = HeldManifestName(*project);
  if (!manifestName) return core::Fail(manifestName.error());
  if (manifestName->empty()) return core::Fail(core::NewError("工程目录缺少 .zkproj"));
  if (auto st = CheckNoLinkInProject(*project, {kVSCodeSettingsEntry, kClaudeSettingsEntry}); !st) return st;
  auto bytes = ReadProjectFile(*project, *manifestName);
  if (!bytes) return core::Fail(bytes.error());
  if (!*bytes) return core::Fail(core::NewError("工程目录缺少 .zkproj"));
  auto manifest = DecodeManifest(**bytes);
  if (!manifest) return core::Fail(core::Wrapf(manifest.error(), "现有 .zkproj 格式无效：{}"));
  const EnvironmentMap env = terminalEnvironment();
  auto vscodeSettings = ReadProjectFile(*project, kVSCodeSettingsEntry);
  if (!vscodeSettings) return core::Fail(vscodeSettings.error());
  auto vscodeText = VSCodeWorkspaceSettingsText(*vscodeSettings, winpath::Join(folder, kVSCodeSettingsEntry), env);
  if (!vscodeText) return core::Fail(vscodeText.error());
  auto claudeText = claudeProjectLocalSettingsText(*project, *manifest, env);
  if (!claudeText) return core::Fail(claudeText.error());
  if (auto st = WriteProjectFile(*project, kVSCodeSettingsEntry, *vscodeText); !st) return st;
  return WriteProjectFile(*project, kClaudeSettingsEntry, *claudeText);
}

core::Result<std::string> Service::claudeProjectLocalSettingsText(const ownedtree::Tree& project, const Manifest& manifest,
                                                                  const EnvironmentMap& env) const {
  // 2.
  const std::string environment = claudeProjectDevelopmentEnvironment(manifest.DevelopmentEnvironment);
  auto readme = ReadProjectFile(project, "README.md");
  if (!readme) return core::Fail(readme.error());
  auto series = ProjectSeries(manifest, *readme);
  if (!series) return core::Fail(series.error());
  // 3.
  auto existing = ReadProjectFile(project, kClaudeSettingsEntry);
  if (!existing) return core::Fail(existing.error());
  return ClaudeSettingsText(*existing, environment, *series, env);
}

}  // namespace projects
