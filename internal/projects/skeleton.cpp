#include "internal/projects/skeleton.h"

#include <utility>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/copy.h"
#include "internal/projects/mcp.h"
#include "internal/vscode/profile_settings.h"

namespace projects {
namespace {

// The names of an entry relative to the project folder.
std::vector<std::string> Names(std::string_view entry) {
  std::vector<std::string> names;
  for (const std::string& part : core::Split(winpath::Clean(entry), "\\"))
    if (!part.empty()) names.push_back(part);
  return names;
}

core::Error LinkRefused(std::string_view relative, const std::string& target) {
  if (target.empty())
    return core::Errorf("工程中的 {} 是无法解析的链接，为免改动工程外的文件已拒绝写入，请删除该链接后重试", relative);
  return core::Errorf(
      "工程中的 {} 是链接（指向 {}），Quillmere 写入的工程文件从不经由链接，为免改动其他位置的文件（如另一工程的配置）"
      "已拒绝写入，请删除该链接后重试",
      relative, target);
}

// Whether another program holds the file open in a way that keeps it from being replaced (it did
// not share deletion): the open that a replacement needs is refused as a sharing violation. Asked
// only after a read or write failed, to say why; the file is not touched.
bool HeldByAnotherProgram(const std::string& path) {
  core::UniqueFile h(::CreateFileW(core::FilePathW(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return !h && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// A failed read or write of the project's file `path` as the user should read it: one that another
// program holds says so and names the file.
core::Error ProjectFileFailure(core::Error cause, const std::string& path, const char* what) {
  const uint32_t os = cause.Root().os;
  if (os != ERROR_ACCESS_DENIED && os != ERROR_SHARING_VIOLATION && os != ERROR_LOCK_VIOLATION) return cause;
  if (!HeldByAnotherProgram(path)) return cause;
  core::Error e = core::Wrapf(std::move(cause), "工程文件 {} 正被其他程序占用，未能{}；请关闭打开它的程序（如编辑器、同步或杀毒软件）后重试：{}", path, what);
  e.sentinel = ProjectFileHeld().sentinel;
  return e;
}

}  // namespace

const core::Error& ProjectFileHeld() {
  static const int identity = 0;
  static const core::Error e = core::MakeSentinel("a project file is held open by another program", &identity);
  return e;
}

core::Status WriteSkeleton(std::string_view folder, const std::string& mcpURL, const std::string& token,
                           const std::string& codexConfig, const EnvironmentMap& terminalEnv, const SkeletonSpec& spec,
                           const TimeAndRandom& src) {
  // 1. The folder itself by its path (the caller's own new folder), everything below it through it.
  if (auto st = core::MakeDirs(folder); !st) return st;
  auto project = HoldProjectFolder(folder);
  if (!project) return core::Fail(project.error());
  for (const char* dir : {".vscode", ".claude", ".codex"})
    if (auto made = project->RootFolder().MakeFolder(dir); !made) return core::Fail(made.error());
  // 2.
  auto manifest = RenderManifest(spec.Request, spec.Series, spec.Quillmere, src);
  if (!manifest) return core::Fail(manifest.error());
  // 3.
  const std::vector<std::pair<std::string, std::string>> files = {
      {kCodexConfigEntry, codexConfig},
      {kClaudeSettingsEntry,
       RenderClaudeProjectLocalSettingsWithEnvironment(spec.Request.DevelopmentEnvironment, spec.Series.ID,
                                                       terminalEnv)},
      {kMCPFileEntry, RenderClaudeProjectMCPConfig(mcpURL, token)},
      {kGitignoreEntry, kProjectGitignore},
      {winpath::Base(ManifestPathForName(folder, spec.Request.Name)), *manifest},
  };
  for (const auto& [entry, text] : files)
    if (auto st = WriteProjectFile(*project, entry, text); !st) return st;
  // 4.
  return WriteVSCodeWorkspaceSettings(*project, terminalEnv);
}

core::Result<ownedtree::Tree> HoldProjectFolder(std::string_view folder) {
  const std::string path = winpath::Clean(core::TrimSpace(folder));
  auto tree = ownedtree::Tree::Open(path);
  if (tree) return tree;
  if (ownedtree::IsRootLink(tree.error())) {
    const std::string target = osutil::FinalPath(path).value_or("");
    return core::Fail(core::Errorf(
        "工程目录 {} 是链接（指向 {}），Quillmere 写入的工程文件从不经由链接，为免改动其他位置的文件已拒绝写入，"
        "请直接选择链接所指的目录",
        path, target.empty() ? "无法解析的位置" : target));
  }
  return core::Fail(tree.error());
}

core::Status CheckNoLinkInProject(const ownedtree::Tree& project, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    auto cur = project.OpenFolder("");
    if (!cur) return core::Fail(cur.error());
    const std::vector<std::string> names = Names(entry);
    std::string relative;
    for (size_t i = 0; i < names.size(); ++i) {
      relative = relative.empty() ? names[i] : relative + "\\" + names[i];
      auto link = cur->LinkTarget(names[i]);
      if (!link) return core::Fail(link.error());
      if (*link) return core::Fail(LinkRefused(relative, **link));
      if (i + 1 == names.size()) break;
      // Nothing there yet: what is made below is made inside the held folder.
      auto info = cur->Stat(names[i]);
      if (!info && core::IsNotFound(info.error())) break;
      auto next = cur->OpenFolder(names[i]);
      if (!next) return core::Fail(next.error());
      *cur = std::move(*next);
    }
  }
  return {};
}

core::Result<std::optional<std::string>> ReadProjectFile(const ownedtree::Tree& project, std::string_view entry) {
  std::vector<std::string> names = Names(entry);
  if (names.empty()) return core::Fail(core::Errorf("read {}: no file of the project", entry));
  const std::string name = names.back();
  names.pop_back();
  auto dir = project.OpenFolder(core::Join(names, "\\"));
  if (!dir) {
    if (core::IsNotFound(dir.error())) return std::optional<std::string>();
    return core::Fail(dir.error());
  }
  auto bytes = ownedtree::ReadWhole(*dir, name);
  if (!bytes) {
    if (core::IsNotFound(bytes.error())) return std::optional<std::string>();
    return core::Fail(ProjectFileFailure(bytes.error(), winpath::Join(dir->Path(), name), "读取"));
  }
  return std::optional<std::string>(std::move(*bytes));
}

core::Status WriteProjectFile(const ownedtree::Tree& project, std::string_view entry, std::string_view text) {
  const std::vector<std::string> names = Names(entry);
  if (names.empty()) return core::Fail(core::Errorf("write {}: no file of the project", entry));
  auto cur = project.OpenFolder("");
  if (!cur) return core::Fail(cur.error());
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = cur->MakeFolder(names[i]);
    if (!next) return core::Fail(next.error());
    *cur = std::move(*next);
  }
  if (auto st = cur->WriteReplacing(names.back(), text); !st)
    return core::Fail(ProjectFileFailure(st.error(), winpath::Join(cur->Path(), names.back()), "写入"));
  return {};
}

core::Status WriteProjectFilesTogether(const ownedtree::Tree& project, const std::vector<std::pair<std::string, std::string>>& files) {
  // What each file holds now (nothing: no file), read before the first write.
  std::vector<std::optional<std::string>> before;
  for (const auto& [entry, text] : files) {
    auto bytes = ReadProjectFile(project, entry);
    if (!bytes) return core::Fail(bytes.error());
    before.push_back(std::move(*bytes));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    auto st = WriteProjectFile(project, files[i].first, files[i].second);
    if (st) continue;
    // Those written before get back what they held, so that none of them names what the failed one
    // does not.
    std::vector<std::string> unrestored;
    for (size_t j = 0; j < i; ++j) {
      const auto& [entry, text] = files[j];
      auto back = before[j] ? WriteProjectFile(project, entry, *before[j]) : project.Remove(entry);
      if (!back) unrestored.push_back(entry + "（" + back.error().Text() + "）");
    }
    if (unrestored.empty()) return st;
    const std::string text = st.error().Text() + "；已写入的 " + core::Join(unrestored, "、") + " 未能恢复原样";
    return core::Fail(core::WrapText(st.error(), text));
  }
  return {};
}

core::Result<std::string> VSCodeWorkspaceSettingsText(const std::optional<std::string>& existing, std::string_view shown,
                                                      const EnvironmentMap& terminalEnv) {
  // VS Code accepts comments and trailing commas in its settings; such a file cannot be merged
  // without losing them, so it is left as it is and the user is told why.
  if (existing && !core::IsBlank(*existing))
    if (auto parsed = core::ParseJSON(*existing); !parsed)
      return core::Fail(core::Wrapf(parsed.error(),
                                    "{} 不是严格的 JSON（可能含注释或多余的逗号），为保留其内容未作修改，"
                                    "请删去注释和多余的逗号后重试：{}",
                                    shown));
  return vscode::WorkspaceSettingsText(existing, terminalEnv);
}

core::Status WriteVSCodeWorkspaceSettings(const ownedtree::Tree& project, const EnvironmentMap& terminalEnv) {
  auto existing = ReadProjectFile(project, kVSCodeSettingsEntry);
  if (!existing) return core::Fail(existing.error());
  auto text = VSCodeWorkspaceSettingsText(*existing, winpath::Join(project.Root(), kVSCodeSettingsEntry), terminalEnv);
  if (!text) return core::Fail(text.error());
  return WriteProjectFile(project, kVSCodeSettingsEntry, *text);
}

}  // namespace projects
