#include "internal/projectassoc/drom.h"

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/tarvox/paths.h"
#include "internal/tarvox/project.h"

namespace projectassoc {
namespace {

bool IsFile(const std::string& path) {
  auto info = core::Stat(path);
  return info && !info->isDir;
}

}  // namespace

core::Status DromService::OpenProjectFile(const std::string& path) const {
  // 1. These failures come as they are.
  auto file = tarvox::ValidateProjectPath(path);
  if (!file) return core::Fail(file.error());
  auto record = tarvox::ReadLastLoadProject(*file);
  if (!record) return core::Fail(record.error());
  auto series = tarvox::SeriesForMCU(record->mcuModel);
  if (!series) return core::Fail(series.error());
  const auto launch = [this](const Prepared& p, const std::string& project) {
    return LaunchProject ? LaunchProject(p.executable, project, p.series)
                         : tarvox::LaunchProject(p.executable, project, p.series);
  };

  // 2. Not a VS Code project: only the chip tool.
  if (!tarvox::ProjectUsesVSCode(record->projectIDE)) {
    auto prepared = PrepareTarvoxExecutable(*series, *file);
    if (!prepared) return core::Fail(prepared.error());
    return launch(*prepared, *file);
  }

  // 3. A VS Code project. The project files hold the chip tool's agent instructions, which its
  // Drom.exe gives: a missing series is installed before the files are written.
  if (!EnsureProjectFiles) return core::Fail(core::NewError("未配置 Quillmere 工程文件补齐处理器"));
  if (!OpenProjectFolder) return core::Fail(core::NewError("未配置 VS Code 工程打开处理器"));
  const std::string folder = winpath::Dir(*file);
  // A folder that can never be a project is refused before a series is downloaded for it, with the
  // refusal the project files would give.
  if (CheckProjectFolder)
    if (auto st = CheckProjectFolder(folder); !st) return core::Fail(core::Wrapf(st.error(), "补齐 Quillmere 工程配置失败：{}"));
  auto prepared = PrepareTarvoxExecutable(*series, *file);
  if (!prepared) return core::Fail(core::Wrapf(prepared.error(), "启动 Tarvox 前准备失败：{}"));
  if (auto st = EnsureProjectFiles(folder, winpath::Base(*file), record->mcuModel, *series); !st)
    return core::Fail(core::Wrapf(st.error(), "补齐 Quillmere 工程配置失败：{}"));
  if (const std::string message = OpenProjectFolder(folder); !message.empty())
    return core::Fail(core::Errorf("打开 VS Code 失败：{}", message));
  applog::Logf("[Drom] projectIDE={}; VS Code open requested, launching Tarvox: {}", record->projectIDE,
               core::Quote(*file));
  return launch(*prepared, *file);
}

core::Result<DromService::Prepared> DromService::PrepareTarvoxExecutable(const std::string& series,
                                                                         const std::string& projectFile) const {
  // 1.
  const std::string exe = tarvox::ExePath(series);
  if (IsFile(exe)) return Prepared{series, exe};
  // 2-4.
  if (!EnsureSeries) return core::Fail(core::NewError("未配置 Tarvox 自动安装处理器"));
  applog::Logf("[Drom] Tarvox {} is not installed; installing before opening {}", series, core::Quote(projectFile));
  if (auto st = EnsureSeries(series); !st) return core::Fail(core::Wrapf(st.error(), "自动安装 Tarvox {} 失败：{}", series));
  // 5-6.
  if (!IsFile(exe)) return core::Fail(core::Errorf("Tarvox {} 未安装或启动文件不存在：{}", series, exe));
  return Prepared{series, exe};
}

}  // namespace projectassoc
