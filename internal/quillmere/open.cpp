/*
 * Opens a project folder in VS Code or in the file manager, returning an empty string on success
 * and the text for the user on failure. For VS Code the folder passes a stat, the search for an
 * executable, the workspace refresh and the building of arguments and environment before the
 * launch. The project list is stamped only once the start has succeeded. The command and its
 * environment are built by free functions that start nothing, and launchVSCodeProject alone turns
 * them into a process.
 */
#include "internal/quillmere/open.h"

#include <fmt/format.h>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/timefmt.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "internal/quillmere/service.h"
#include "internal/vscode/profile.h"
#include "internal/vscode/service.h"

namespace quillmere {

namespace {

// The offset is looked up for that same second, not for the present, so it is the one in force at
// t. The fraction of a second is dropped.
core::ZonedTime LocalTime(core::Clock::time_point t) {
  const int64_t secs = core::UnixSeconds(t);
  return core::ZonedTime{secs, 0, core::LocalOffsetSeconds(secs)};
}

}  // namespace

// The list is taken by value and handed back, so a caller making several changes can move it
// through each call instead of copying it.
std::vector<std::string> upsertProcessEnv(std::vector<std::string> entries, std::string_view name,
                                          std::string_view value) {
  const std::string key = core::TrimSpace(name);
  std::string entry = key + "=" + std::string(value);
  for (auto& e : entries) {
    // A leading "=" belongs to the name (the hidden per-drive entries such as "=C:=C:\").
    const size_t eq = e.find('=', 1);
    // An entry without "=" gives npos, and substr then takes the whole entry as the name. Setting
    // PATH over "Path=C:\old" finds the "=" at 4, matches "Path" ignoring case, and leaves one
    // entry in the old position with the new spelling PATH.
    if (core::EqualFold(std::string_view(e).substr(0, eq), key)) {
      e = std::move(entry);
      return entries;
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

void applyProcessEnvironment(process::Command* cmd, const std::map<std::string, std::string>& env) {
  // An unset cmd->env is what lets the child inherit. Once assigned, the list replaces the
  // inherited environment, which is why the code below starts from all of Environ() and not from
  // the map alone.
  if (cmd == nullptr || env.empty()) return;
  std::vector<std::string> entries = core::Environ();
  // The map tells names apart by case but the upsert does not, so of "PATH" and "Path" in one map
  // the later in map order wins: "PATH" sorts first and "Path" then replaces it.
  for (const auto& [name, value] : env)
    if (!core::IsBlank(name)) entries = upsertProcessEnv(std::move(entries), name, value);
  cmd->env = std::move(entries);
}

process::Command vscodeProjectCommand(const std::string& executable, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env) {
  process::Command cmd;
  cmd.program = executable;
  cmd.args = args;
  if (process::IsBatchFile(executable)) {
    process::HideWindow(&cmd);  // no command window flashes; VS Code shows its own
  } else {
    process::DetachGUI(&cmd);
  }
  applyProcessEnvironment(&cmd, env);
  return cmd;
}

core::Status launchVSCodeProject(const std::string& executable, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
  // An argument refused for the command shell also surfaces here. The error is passed on as it is,
  // so that OpenProjectInVSCode can still recognise ErrUnsafeBatchArgument and explain it.
  auto child = process::Start(vscodeProjectCommand(executable, args, env));
  if (!child) return core::Fail(child.error());
  return {};  // the handles go with the value; VS Code is not waited for
}

std::string QuoteList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += core::Quote(list[i]);
  }
  return out + "]";
}

std::string Service::OpenProjectInVSCode(const std::string& folder) const {
  const auto logf = [this](std::string line) {
    if (log) log(line);
  };
  std::string path = core::TrimSpace(folder);
  // A blank folder means the working folder here, whereas OpenProjectFolder refuses it.
  if (path.empty()) path = workingDir ? workingDir() : ".";
  if (auto st = core::Stat(path); !st) {
    logf(fmt::format("[VS Code] project path unavailable: {}: {}", core::Quote(path), st.error().Text()));
    return "工程目录不存在：" + path;
  }
  logf(fmt::format("[VS Code] open project requested: {}", core::Quote(path)));
  const std::string exe = vscode ? vscode->FindCLICommand() : "";
  if (core::IsBlank(exe)) {
    logf(fmt::format("[VS Code] no executable was found while opening {}", core::Quote(path)));
    return "未找到 VS Code，请先完成环境检测或安装。";
  }
  // This runs before the launch so that VS Code finds the refreshed settings when it opens the
  // folder. A failure is only logged, because the project can be opened without them.
  if (ensureProjectWorkspace) {
    if (auto refreshed = ensureProjectWorkspace(path); !refreshed)
      logf(fmt::format("[Project] could not refresh VS Code workspace settings for {}: {}", core::Quote(path),
                       refreshed.error().Text()));
  }
  // Read once and used for both the profile argument and the list file below, so the launch and
  // the stamp agree on their settings.
  const settings::RuntimeConfig config = Config();
  const std::vector<std::string> args = vscode::ProjectOpenArgs(config.VSCodeProfile, path);
  const std::map<std::string, std::string> env =
      projectOpenEnvironment ? projectOpenEnvironment() : std::map<std::string, std::string>();
  logf(fmt::format("[VS Code] launching executable: {} args: {}", core::Quote(exe), QuoteList(args)));
  logf(fmt::format("[Project] opening folder: {}", core::Quote(path)));
  if (auto started = launchVSCodeProject(exe, args, env); !started) {
    logf(fmt::format("[Project] open folder failed: {}", started.error().Text()));
    logf(fmt::format("[VS Code] launch failed: {}", started.error().Text()));
    // Found only as its command script, VS Code starts through cmd.exe, which would read a "%" in
    // the folder's name as a variable: the user can rename the folder or install VS Code itself.
    if (started.error().Is(process::ErrUnsafeBatchArgument()) && path.find('%') != std::string::npos)
      return "打开 VS Code 失败：工程目录 " + path +
             " 的路径含有“%”，只找到 VS Code 的 code.cmd 时无法安全地打开它。请将该目录改名去掉“%”，"
             "或安装 VS Code，使 Quillmere 能找到 Code.exe。";
    return "打开 VS Code 失败：" + started.error().Text();
  }
  logf("[VS Code] launch request accepted");

  // The stamp: the load, the change and the write under the list's lock, so that no other writer
  // of this process comes between. A folder that is not listed gets no entry.
  {
    auto lock = projects::LockListFile(projects::ListFilePath(config.InstallRoot));
    std::vector<projects::Summary> list = loadProjectSummaries(config);
    // The list is written only if the path matched an entry. The result of Persist is dropped
    // because VS Code has already started: a lost stamp must not be reported as a failed opening.
    if (projects::TouchOpenedAt(list, path, LocalTime(now ? now() : core::Clock::now())))
      (void)projects::Persist(projects::ListFilePath(config.InstallRoot), list);
  }
  return "";
}

std::string Service::OpenProjectFolder(const std::string& folder) const {
  const auto logf = [this](std::string line) {
    if (log) log(line);
  };
  const std::string path = core::TrimSpace(folder);
  if (path.empty()) return "工程目录不能为空。";
  auto st = core::Stat(path);
  if (!st) return "工程目录不存在：" + path;
  // Stat succeeds for a plain file too, so a folder needs its own test.
  if (!st->isDir) return "工程路径不是目录：" + path;
  // cmd.env stays unset, so the file manager inherits this process's environment and gets none of
  // the project variables that VS Code receives.
  process::Command cmd;
  cmd.program = osutil::WindowsExplorerExecutable();
  cmd.args = {path};
  logf(fmt::format("[Project] opening folder in file manager: {}", core::Quote(path)));
  auto child = process::Start(cmd);
  if (!child) {
    logf(fmt::format("[Project] open folder failed: {}", child.error().Text()));
    return "打开工程目录失败：" + child.error().Text();
  }
  logf("[Project] file manager open request accepted");
  return "";
}

}  // namespace quillmere
