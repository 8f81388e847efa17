#include "internal/projects/delete.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/manifest.h"
#include "internal/projects/skeleton.h"

namespace projects {

namespace {

// The name under which the system finally opens an existing folder: a short 8.3 name, another
// letter case, a ".." or a link on the way all give the one text of that folder. A path that cannot
// be resolved (it does not exist) keeps its cleaned text.
std::string Resolved(std::string_view path) {
  const std::string cleaned = winpath::Clean(core::TrimSpace(path));
  auto final = osutil::FinalPath(cleaned);
  return final ? *final : cleaned;
}

// Writes the manifest back into what is left of a project folder whose removal failed, when the
// folder is still there and lacks it. `resolved` is the folder as the system resolved it before the
// removal: a folder that now opens as another (its name given to a link, or to another folder)
// gets nothing.
core::Status RestoreManifest(const std::string& path, const std::string& resolved, const std::string& name,
                             const std::string& bytes) {
  auto left = HoldProjectFolder(path);
  if (!left) return core::IsNotFound(left.error()) ? core::Status{} : core::Fail(left.error());
  if (!winpath::Equal(left->FinalRoot(), resolved))
    return core::Fail(core::Errorf("{} now leads to {}, not to the folder that was being removed; nothing is written there", path,
                                   left->FinalRoot()));
  auto present = left->Present(name);
  if (!present) return core::Fail(present.error());
  if (*present) return {};
  return WriteProjectFile(*left, name, bytes);
}

}  // namespace

std::vector<std::string> GuardedFolders(const LoadInputs& li, const std::vector<std::string>& more) {
  std::vector<std::string> guarded = {li.Home, li.InstallRoot};
  for (const std::string& root : ScanRoots(li.DefaultProjectRoot, li.Home, core::IsBlank(li.WorkingDir) ? "." : li.WorkingDir,
                                           li.ExecutablePath))
    guarded.push_back(root);
  guarded.insert(guarded.end(), more.begin(), more.end());
  return guarded;
}

std::string GuardedFolderHeldBy(std::string_view folder, const std::vector<std::string>& guarded) {
  std::string path = winpath::Clean(core::TrimSpace(folder));
  if (!winpath::IsAbs(path)) path = osutil::AbsPath(path).value_or(path);
  const std::string resolved = Resolved(path);
  for (const std::string& g : guarded) {
    if (core::IsBlank(g) || !winpath::IsAbs(core::TrimSpace(g))) continue;
    for (const std::string& guard : {winpath::Clean(core::TrimSpace(g)), Resolved(g)})
      if (winpath::Within(guard, path) || winpath::Within(guard, resolved)) return guard;
  }
  return "";
}

std::string strconvFormatUnixNano(core::Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  uint64_t v = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return ns < 0 ? "-" + digits : digits;
}

core::Status ProbeDirectoryDeleteAccess(std::string_view folder, core::Clock::time_point now) {
  const std::string from(folder);
  const std::string probe = from + ".quillmere-delete-probe-" + strconvFormatUnixNano(now);
  if (auto moved = core::RenameNoReplace(from, probe); !moved) return moved;
  if (auto back = core::RenameNoReplace(probe, from); !back)
    return core::Fail(core::Wrapf(back.error(), "工程目录已临时重命名为 {}，请关闭占用程序后将其改回原名称：{}", probe));
  return {};
}

std::string DeleteProject(const DeleteInputs& in, std::string_view rawPath) {
  const auto logf = [&](std::string line) {
    if (in.Log) in.Log(line);
  };
  const std::string trimmed = core::TrimSpace(rawPath);
  // The device and literal-path forms pass no name through the system's checks; they never name a
  // project the list could hold.
  if (core::HasPrefix(trimmed, "\\\\?\\") || core::HasPrefix(trimmed, "\\\\.\\") || core::HasPrefix(trimmed, "//?/") ||
      core::HasPrefix(trimmed, "//./"))
    return "工程路径无效，未执行删除。";
  const std::string path = trimmed.empty() ? "" : winpath::Clean(trimmed);
  if (path.empty() || !winpath::IsAbs(path)) return "工程路径无效，未执行删除。";
  const std::string volume = winpath::VolumeName(path);
  if (!volume.empty() && core::EqualFold(path, volume + "\\")) return "不能删除磁盘根目录。";

  auto st = core::Stat(path);
  if (!st) return "无法访问工程目录：" + st.error().Text();
  if (!st->isDir) return "工程路径不是目录。";

  const std::string manifestPath = FindManifestPath(path);
  if (manifestPath.empty()) return "工程目录缺少 .zkproj，已拒绝删除。";
  auto manifestBytes = core::ReadFile(manifestPath);
  // A file that does not decode as a manifest does not make its folder a project.
  if (!manifestBytes || !DecodeManifest(*manifestBytes)) return "工程目录缺少 .zkproj，已拒绝删除。";

  // Never a folder that is, or holds, one of the user's or the program's own folders: a stray
  // manifest in the home folder must not make the whole profile deletable. The list file is one
  // other programs can write, and it may name a folder by any of its spellings.
  const LoadInputs& li = in.List;
  std::vector<std::string> more = {li.WorkingDir};
  more.insert(more.end(), in.ProtectedFolders.begin(), in.ProtectedFolders.end());
  if (!GuardedFolderHeldBy(path, GuardedFolders(li, more)).empty())
    return "该目录是或包含用户目录、Quillmere 安装目录或工程根目录，已拒绝删除：" + path;
  const std::string resolved = Resolved(path);

  // Only a project the program lists: the page hands back a path it was shown.
  bool listed = false;
  for (const Summary& s : LoadMergedSummaries(li))
    if (winpath::Equal(Resolved(s.Path), resolved)) listed = true;
  if (!listed) return "该目录不在工程列表中，已拒绝删除：" + path;

  const auto now = in.Now ? in.Now() : core::Clock::now();
  if (auto probe = ProbeDirectoryDeleteAccess(path, now); !probe)
    return "工程正在被占用，请关闭 VS Code 或相关程序后重试：" + probe.error().Text();

  const auto removeAll = in.RemoveAll ? in.RemoveAll : [](std::string_view p) { return ownedtree::RemoveAll(p); };
  if (auto removed = removeAll(path); !removed) {
    // What is left stays recognisable as a project, so it is listed and can be deleted again. The
    // manifest goes back only into the folder that was being removed, held and written by handle:
    // never through a link put at its name meanwhile.
    if (auto restored = RestoreManifest(path, resolved, winpath::Base(manifestPath), *manifestBytes); !restored)
      logf(fmt::format("[Project] failed to restore manifest after partial deletion: {}", restored.error().Text()));
    return "删除工程失败：" + removed.error().Text();
  }

  auto lock = LockListFile(ListFilePath(li.InstallRoot));
  std::vector<Summary> list = LoadMergedSummaries(li);
  if (auto persisted = Persist(ListFilePath(li.InstallRoot), list); !persisted) {
    logf(fmt::format("[Project] deleted directory but failed to update project list: {}", persisted.error().Text()));
    return "工程已删除，但列表刷新失败：" + persisted.error().Text();
  }
  logf(fmt::format("[Project] deleted: {}", core::Quote(path)));
  return "";
}

}  // namespace projects
