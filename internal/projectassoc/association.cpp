/*
 * Picks a handler for a path by its extension and runs the checks a manifest must pass before its
 * folder is opened. Open trims and lower-cases only for that choice: a .drom path goes to its
 * handler untouched, a manifest goes on to OpenManifest. The first failure ends the opening and
 * comes back as the Status. The handlers run while the list scope taken at the top of Open is
 * still alive.
 */
#include "internal/projectassoc/association.h"

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/manifest.h"

namespace projectassoc {
namespace {

core::Status OpenManifest(const std::string& given, const OpenFolderFunc& openFolder, const CheckFolderFunc& checkFolder) {
  // 1.
  const std::string path = core::TrimSpace(given);
  if (path.empty() || !projects::IsManifestPath(path))
    return core::Fail(core::NewError("请选择有效的 .zkproj/.zkproject 工程文件"));
  // 2.
  if (auto info = core::Stat(path); !info || info->isDir) return core::Fail(core::Errorf("工程文件不存在：{}", path));
  // 3.
  const std::string folder = winpath::Dir(path);
  // A failed stat of the folder is passed on unchanged, while for the manifest itself a failed
  // stat and a directory share one message.
  auto info = core::Stat(folder);
  if (!info) return core::Fail(info.error());
  if (!info->isDir) return core::Fail(core::Errorf("工程所在路径不是目录：{}", folder));
  if (checkFolder)
    if (auto st = checkFolder(folder); !st) return st;
  // 4.
  if (const std::string message = openFolder(folder); !message.empty())
    return core::Fail(core::Errorf("打开 VS Code 失败：{}", message));
  applog::Logf("[Project] opened from manifest association: {}", core::Quote(path));
  return {};
}

}  // namespace

core::Status Open(const std::string& path, const OpenFolderFunc& openFolder, const OpenDromFunc& openDrom,
                  const CheckFolderFunc& checkFolder) {
  // The opening is one operation on the project list (the repair's entry, the opening's stamp): it
  // waits once at most for another process that holds the list.
  projects::ListLockScope operation;
  // The extension belongs to the last path component, so C:\p.drom\notes has none and ends in the
  // refusal at the bottom.
  const std::string ext = core::ToLowerASCII(winpath::Ext(core::TrimSpace(path)));
  if (ext == ".drom") {
    if (!openDrom) return core::Fail(core::NewError("未配置 .drom 打开处理器"));
    return openDrom(path);
  }
  if (ext == ".zkproj" || ext == ".zkproject") {
    if (!openFolder) return core::Fail(core::NewError("未配置工程目录打开处理器"));
    return OpenManifest(path, openFolder, checkFolder);
  }
  return core::Fail(core::Errorf("不支持的工程文件类型：{}", path));
}

}  // namespace projectassoc
