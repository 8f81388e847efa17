#include "internal/projects/service.h"

#include <nlohmann/json.hpp>

#include "internal/merovant/codex_project.h"
#include "internal/platform/applog/applog.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "internal/platform/toolchain/toolchain.h"
#include "internal/projects/claude_settings.h"
#include "internal/projects/delete.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/mcp.h"
#include "internal/projects/skeleton.h"
#include "internal/settings/service.h"
#include "internal/tarvox/paths.h"
#include "internal/vscode/profile_settings.h"

namespace projects {
namespace {

constexpr std::chrono::seconds kInstructionsLimit{10};

std::string SeriesNotSupported(std::string_view series) {
  return "当前 AI 配置未支持 Tarvox " + std::string(series) + " 系列。";
}

CreateResult Refused(std::string message) { return CreateResult{false, std::move(message), {}}; }

}  // namespace

void to_json(nlohmann::ordered_json& j, const CreateResult& r) {
  j = nlohmann::ordered_json{{"ok", r.OK}, {"message", r.Message}, {"project", r.Project}};
}

void to_json(nlohmann::ordered_json& j, const TarvoxSeriesInstallResult& r) {
  j = nlohmann::ordered_json{{"ok", r.OK}, {"message", r.Message}, {"wizard", r.Wizard}};
}

CreateRequest NormalizeCreateRequest(std::string_view defaultAIProvider, const CreateRequest& request) {
  CreateRequest r = request;
  // 1.
  r.Name = core::TrimSpace(r.Name);
  r.Location = core::TrimSpace(r.Location);
  r.Series = core::TrimSpace(r.Series);
  r.Chip = core::TrimSpace(r.Chip);
  if (r.Series.empty() && !r.Chip.empty()) r.Series = r.Chip;
  // 2.
  r.DevelopmentEnvironment = core::TrimSpace(r.DevelopmentEnvironment);
  const auto options = DevelopmentEnvironmentOptions();
  if (r.DevelopmentEnvironment.empty() && options.size() == 1) r.DevelopmentEnvironment = options.front().ID;
  // 3. The provider choice is passed on as the page sent it.
  if (r.AIProvider.empty()) r.AIProvider = std::string(defaultAIProvider);
  return r;
}

core::Status ValidateName(std::string_view raw) {
  const std::string name = core::TrimSpace(raw);
  const auto refuse = [](const char* message) { return core::Fail(core::NewError(message)); };
  if (name.empty()) return refuse("请输入工程名称。");
  if (name.find_first_of("<>:\"/\\|?*") != std::string::npos) return refuse("工程名不能包含 Windows 文件名非法字符。");
  for (unsigned char c : name)
    if (c < 33 || c > 126) return refuse("工程名请使用不含空格的可见 ASCII 字符；中文可用于存放路径，但不建议用于工程名。");
  if (name.find_first_of("&^%!';()`") != std::string::npos)
    return refuse("工程名不能包含会影响命令行或 Makefile 的特殊字符。");
  // Windows drops a trailing dot from a folder name, so "demo." would become the folder "demo"
  // (and "." or ".." no folder of its own at all).
  if (name.back() == '.') return refuse("工程名不能以“.”结尾。");
  if (winpath::IsDeviceName(name)) return refuse("工程名不能使用 Windows 保留的设备名（如 CON、NUL、COM1）。");
  return {};
}

core::Result<std::string> readCodexDeveloperInstructions(std::string_view series, std::chrono::milliseconds limit) {
  // 1.
  const std::string exe = claudeProjectTarvoxExecutable(series);
  if (exe.empty()) return core::Fail(core::Errorf("未找到 {} 系列的 Drom.exe", core::TrimSpace(series)));
  // 2.
  process::Command cmd{exe, {"command", "claude_hook"}};
  process::HideWindow(&cmd);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
  core::ScopeExit done{[&cancel = cancel] { cancel(); }};
  auto out = process::Run(cmd, ctx);
  // 3-4.
  if (ctx->Err() && ctx->Err()->Is(core::ErrDeadlineExceeded())) return core::Fail(core::NewError("读取 Drom Codex 指令超时"));
  if (!out) return core::Fail(core::Wrapf(out.error(), "读取 Drom Codex 指令失败：{}"));
  if (out->exitCode != 0)
    return core::Fail(core::Wrapf(core::Errorf("exit status {}", out->exitCode), "读取 Drom Codex 指令失败：{}"));
  // 5. The text goes into a TOML file, which must be valid UTF-8.
  std::string text = out->stdoutBytes;
  if (core::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  text = core::TrimSpace(core::ReplaceInvalidUTF8(text));
  if (text.empty()) return core::Fail(core::NewError("Drom 未返回 Codex 指令"));
  return text;
}

core::Result<std::string> ReadCodexDeveloperInstructions(std::string_view series) {
  return readCodexDeveloperInstructions(series, kInstructionsLimit);
}

std::unique_ptr<Service> NewService(ServiceDependencies deps) { return std::make_unique<Service>(std::move(deps)); }

std::string Service::text(const std::function<std::string()>& f, const char* fallback) const {
  return f ? f() : std::string(fallback);
}

std::vector<std::string> Service::aiSupportedSeries() const {
  if (!deps_.AISupportedSeries) return DefaultAISupportedSeries();
  return deps_.AISupportedSeries();
}

std::string Service::defaultAIProvider() const { return text(deps_.DefaultAIProvider, "codex"); }

std::map<std::string, std::string> Service::terminalEnvironment() const {
  return toolchain::Environment(text(deps_.ToolchainRoot), text(deps_.JLinkRoot));
}

std::map<std::string, std::string> Service::ProjectOpenEnvironment() const {
  return vscode::ProcessEnvironment(terminalEnvironment()).value_or(std::map<std::string, std::string>{});
}

core::Status Service::installSeries(std::string_view series) const {
  if (!deps_.InstallSeries) return core::Fail(core::NewError("未配置 Tarvox 安装服务"));
  return deps_.InstallSeries(series);
}

core::Result<std::string> Service::codexDeveloperInstructions(std::string_view series) const {
  if (deps_.CodexInstructions) return deps_.CodexInstructions(series);
  return ReadCodexDeveloperInstructions(series);
}

ManifestQuillmere Service::quillmereManifest(std::string_view series) const {
  ManifestQuillmere q;
  q.Version = core::TrimSpace(text(deps_.QuillmereVersion));
  // The version is read from <install root>\<series>\Drom.exe: only a series that may name a folder.
  if (deps_.TarvoxVersion && tarvox::IsSafeSeriesName(core::TrimSpace(series)))
    q.TarvoxVersion = core::TrimSpace(deps_.TarvoxVersion(series));
  return q;
}

LoadInputs Service::listInputs() const {
  LoadInputs in;
  in.InstallRoot = text(deps_.InstallRoot);
  in.WorkingDir = text(deps_.WorkingDir, ".");
  in.Home = text(deps_.UserHome);
  in.DefaultProjectRoot = text(deps_.DefaultProjectRoot);
  in.DefaultAIProvider = defaultAIProvider();
  in.ExecutablePath = settings::OwnExecutablePath().value_or("");
  return in;
}

std::vector<Summary> Service::loadProjectSummaries() const { return LoadMergedSummaries(listInputs()); }

std::vector<std::string> Service::protectedFolders() const {
  return {core::Getenv("LOCALAPPDATA"), core::Getenv("APPDATA")};
}

core::Status Service::CheckProjectFolder(std::string_view folder) const { return checkProjectFolderAs(folder, folder); }

core::Status Service::checkProjectFolderAs(std::string_view folder, std::string_view shown) const {
  // The deletion's guard without the working folder: the program may well run in a project's own
  // folder (started from a command prompt there, or in the folder of the project file it opens).
  if (GuardedFolderHeldBy(folder, GuardedFolders(listInputs(), protectedFolders())).empty()) return {};
  return core::Fail(core::Errorf(
      "工程目录不能是或包含用户目录、Quillmere 安装目录或工程根目录，为免改动用户的全局配置（如 Codex 的 "
      ".codex\\config.toml）已拒绝写入：{}",
      winpath::Clean(core::TrimSpace(shown))));
}

core::Result<ownedtree::Tree> Service::holdProjectFolder(std::string_view folder) const {
  auto project = HoldProjectFolder(folder);
  if (!project) return project;
  // Checked again on what was opened and is now held: a folder put in place of the checked one
  // before the open (a link to the home under the project's name) is refused here.
  if (auto st = checkProjectFolderAs(project->FinalRoot(), folder); !st) return core::Fail(st.error());
  return project;
}

std::set<int> Service::knownPorts(std::string_view ignored) const {
  return AllocatedTarvoxMCPPorts(portScanRoots(), ignored, ListedProjectFolders(listInputs()));
}

core::Result<TarvoxMCPPortClaim> Service::newPort(std::string_view folder) const {
  return NextAvailableTarvoxMCPPort(portScanRoots(), ListedProjectFolders(listInputs()), ListFilePath(text(deps_.InstallRoot)), folder);
}

core::Result<Service::KeptOrNewEndpoint> Service::keepOrRenewEndpoint(std::string_view folder, const TarvoxMCPConfig& found) const {
  KeptOrNewEndpoint out;
  // Kept only while no other project the program knows records the port (a copy of a project keeps
  // the original's files) and no operation holds it for another project (two copies brought in at
  // once). Another operation on this same project (its .drom opened twice, the window's import
  // while the association opens it) holds it for this folder and keeps it too: both then write the
  // endpoint the files already record.
  if (const std::optional<int> port = TarvoxMCPURLPort(found.URL); port && !found.Token.empty() && !knownPorts(folder).count(*port))
    if (auto claim = ClaimTarvoxMCPPort(ListFilePath(text(deps_.InstallRoot)), *port, folder, PortClaim::Kept)) {
      out.endpoint = found;
      out.claim = std::move(*claim);
      return out;
    }
  return newEndpoint(folder);
}

core::Result<Service::KeptOrNewEndpoint> Service::newEndpoint(std::string_view folder) const {
  auto claim = newPort(folder);
  if (!claim) return core::Fail(claim.error());
  auto token = NewMCPToken(deps_.Sources);
  if (!token) return core::Fail(token.error());
  KeptOrNewEndpoint out;
  out.endpoint = TarvoxMCPConfig{TarvoxMCPURL(claim->Port()), *token};
  out.claim = std::move(*claim);
  out.renewed = true;
  return out;
}

std::string Service::DeleteProject(const std::string& path) const {
  // One wait at most for another process that holds the project list.
  ListLockScope operation;
  DeleteInputs in;
  in.List = listInputs();
  in.ProtectedFolders = protectedFolders();
  in.Log = [](std::string_view line) { applog::Logf("{}", line); };
  return projects::DeleteProject(in, path);
}

projects::WizardState Service::WizardState() const {
  const std::string root = text(deps_.DefaultProjectRoot);
  const std::vector<std::string> supported = aiSupportedSeries();
  return WizardStateFromSeriesNames(root, LocalWizardSeriesNames(supported), supported);
}

TarvoxSeriesInstallResult Service::EnsureTarvoxSeries(const std::string& raw) const {
  const std::string series = core::TrimSpace(raw);
  const auto answer = [this](bool ok, std::string message) {
    return TarvoxSeriesInstallResult{ok, std::move(message), WizardState()};
  };
  // 1. The one series-name rule: what passes may name a folder and stand in a command line.
  if (!tarvox::IsSafeSeriesName(series)) return answer(false, "请选择 Tarvox 系列。");
  // 2.
  if (!IsSupportedTarvoxSeries(series, aiSupportedSeries())) return answer(false, SeriesNotSupported(series));
  // 3.
  if (!IsTarvoxSeriesInstalled(series))
    if (auto st = installSeries(series); !st) return answer(false, "下载 " + series + " 失败：" + st.error().Text());
  // 4.
  return answer(true, series + " 已安装。");
}

CreateResult Service::CreateProject(const CreateRequest& request) {
  // One wait at most for another process that holds the project list.
  ListLockScope operation;
  std::lock_guard lock(mu_);
  // 1-7. The request's checks; nothing is made before they pass.
  const CreateRequest req = NormalizeCreateRequest(defaultAIProvider(), request);
  if (!tarvox::IsSafeSeriesName(req.Series)) return Refused("请选择 Tarvox 系列。");
  if (!IsSupportedTarvoxSeries(req.Series, aiSupportedSeries())) return Refused(SeriesNotSupported(req.Series));
  if (auto st = ValidateName(req.Name); !st) return Refused(st.error().Text());
  bool knownEnvironment = false;
  for (const auto& o : DevelopmentEnvironmentOptions()) knownEnvironment = knownEnvironment || o.ID == req.DevelopmentEnvironment;
  if (!knownEnvironment) return Refused("请选择开发环境。");
  if (req.Location.empty()) return Refused("请选择工程存放路径。");
  if (IsFilesystemRoot(req.Location)) return Refused("存放路径不能是磁盘根目录。");

  // 8. A series installed here stays installed whatever happens later.
  if (!IsTarvoxSeriesInstalled(req.Series))
    if (auto st = installSeries(req.Series); !st) return Refused("下载 " + req.Series + " 失败：" + st.error().Text());
  // 9.
  TarvoxSeriesOption series;
  series.ID = req.Series;
  series.Name = req.Series;

  // 10-11.
  const std::string target = winpath::Join(req.Location, req.Name);
  auto exists = PathExists(target);
  if (!exists) return Refused(exists.error().Text());
  if (*exists) return Refused("工程目录已存在：" + target);
  if (auto st = core::MakeDirs(req.Location); !st) return Refused(st.error().Text());

  // 12. From here on every way out before the rename removes the temporary folder.
  auto tmp = core::MakeTempDir(req.Location, CreationTempPrefix(req.Name));
  if (!tmp) return Refused(tmp.error().Text());
  core::ScopeExit removeTmp{[&] { (void)ownedtree::RemoveAll(*tmp); }};  // a failed removal changes nothing to report

  // 13-15. The port is claimed until the list entry records it (wherever the location lies, the
  // list is what makes the project known).
  auto fresh = newEndpoint(target);
  if (!fresh) return Refused(fresh.error().Text());
  const std::string& url = fresh->endpoint.URL;
  const std::string& token = fresh->endpoint.Token;
  // 16-17.
  auto instructions = codexDeveloperInstructions(req.Series);
  if (!instructions) return Refused(instructions.error().Text());
  const std::string codex = merovant::RenderCodexProjectConfig(url, req.AIProvider, token, *instructions);
  const auto env = terminalEnvironment();
  // 18.
  SkeletonSpec spec{req, series, quillmereManifest(req.Series)};
  if (auto st = WriteSkeleton(*tmp, url, token, codex, env, spec, deps_.Sources); !st) return Refused(st.error().Text());
  // 19. Never over a file or folder that has appeared at the target meanwhile.
  if (auto st = core::RenameNoReplace(*tmp, target); !st) return Refused("保存工程记录失败：" + st.error().Text());
  removeTmp.Release();

  // 20.
  const int64_t now = core::UnixSeconds(deps_.Sources.Now());
  Summary summary;
  summary.ID = Slugify(req.Name);
  summary.Name = req.Name;
  summary.Path = target;
  summary.Chip = req.Series;
  summary.DevelopmentEnvironment = req.DevelopmentEnvironment;
  summary.AIProvider = req.AIProvider;
  summary.LastOpenedAt = core::FormatRFC3339(now, core::LocalOffsetSeconds(now));
  // 21. The list lock spans the load and the write, so no other writer comes between.
  (void)upsertListEntry(summary, "[Project] project created");  // a list held elsewhere lists the entry later
  // 22-23.
  if (deps_.RememberDefaultRoot)
    if (auto st = deps_.RememberDefaultRoot(req.Location); !st)
      applog::Logf("[Project] created but could not remember project root {}: {}", core::Quote(req.Location),
                   st.error().Text());
  if (deps_.RefreshAgentContextDocs) deps_.RefreshAgentContextDocs();
  // 24. A platform choice that this Codex does not follow is said here, where it was made.
  return CreateResult{true, "工程已创建。" + merovant::CodexProviderNotice(req.AIProvider), summary};
}

}  // namespace projects
