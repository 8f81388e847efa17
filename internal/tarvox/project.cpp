#include "internal/tarvox/project.h"

#include "internal/platform/applog/applog.h"
#include "internal/platform/archive/archive.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"

namespace tarvox {

core::Result<LastLoadProject> ReadLastLoadProject(const std::string& path) {
  return ReadLastLoadProjectFrom(DromArchive{
      [&] { return archive::ListEntries(path); },
      [&](const std::string& name, uint64_t limit) { return archive::ReadEntry(path, name, limit); },
  });
}

core::Result<std::string> ValidateProjectPath(std::string_view path) {
  const std::string p = core::TrimSpace(path);
  if (p.empty() || !core::EqualFold(winpath::Ext(p), ".drom"))
    return core::Fail(core::NewError("请选择有效的 .drom 工程文件"));
  auto abs = osutil::AbsPath(p);
  if (!abs) return core::Fail(abs.error());
  if (!osutil::FileExists(*abs)) return core::Fail(core::Errorf(".drom 工程文件不存在：{}", *abs));
  return *abs;
}

core::Status LaunchProject(const std::string& executable, const std::string& projectFile, const std::string& series) {
  // The chip tool is a window the user is about to work in: it starts shown. (A hidden start
  // would hand SW_HIDE to its first ShowWindow, and the window might never appear.)
  process::Command cmd;
  cmd.program = executable;
  cmd.args = {projectFile};
  cmd.dir = winpath::Dir(projectFile);
  applog::Logf("[Drom] launching executable: {} args: [{}] dir: {}", core::Quote(executable), core::Quote(projectFile),
               core::Quote(cmd.dir));
  auto child = process::Start(cmd);
  if (!child) return core::Fail(core::Wrapf(child.error(), "启动 {} 系列的 Tarvox 失败：{}", series));
  applog::Logf("[Drom] launch request accepted for {} with {} ({})", core::Quote(projectFile), series, executable);
  return {};
}

}  // namespace tarvox
