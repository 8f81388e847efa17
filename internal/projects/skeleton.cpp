#include "internal/projects/skeleton.h"

#include <utility>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/mcp.h"
#include "internal/vscode/profile_settings.h"

namespace projects {

core::Status WriteSkeleton(std::string_view folder, const std::string& mcpURL, const std::string& token,
                           const std::string& codexConfig, const EnvironmentMap& terminalEnv, const SkeletonSpec& spec,
                           const TimeAndRandom& src) {
  // 1.
  for (const std::string& dir : {std::string(folder), winpath::Join(folder, ".vscode"), winpath::Join(folder, ".claude"),
                                 winpath::Join(folder, ".codex")})
    if (auto st = core::MakeDirs(dir); !st) return st;
  // 2.
  auto manifest = RenderManifest(spec.Request, spec.Series, spec.Quillmere, src);
  if (!manifest) return core::Fail(manifest.error());
  // 3.
  const std::vector<std::pair<std::string, std::string>> files = {
      {winpath::Join(folder, kCodexConfigEntry), codexConfig},
      {winpath::Join(folder, kClaudeSettingsEntry),
       RenderClaudeProjectLocalSettingsWithEnvironment(spec.Request.DevelopmentEnvironment, spec.Series.ID,
                                                       terminalEnv)},
      {winpath::Join(folder, kMCPFileEntry), RenderClaudeProjectMCPConfig(mcpURL, token)},
      {winpath::Join(folder, kGitignoreEntry), kProjectGitignore},
      {ManifestPathForName(folder, spec.Request.Name), *manifest},
  };
  for (const auto& [path, text] : files)
    if (auto st = core::WriteFileAtomic(path, text); !st) return st;
  // 4.
  return WriteVSCodeWorkspaceSettings(folder, terminalEnv);
}

core::Status CheckNoLinkInProject(std::string_view folder, const std::vector<std::string>& entries) {
  auto root = osutil::FinalPath(folder);
  if (!root) return core::Fail(root.error());
  for (const std::string& entry : entries) {
    std::string relative;
    for (const std::string& part : core::Split(winpath::Clean(entry), "\\")) {
      relative = relative.empty() ? part : relative + "\\" + part;
      const std::string path = winpath::Join(folder, relative);
      auto info = core::Stat(path);
      if (!info) break;  // nothing there yet: what is made below is made inside the folder
      auto target = osutil::FinalPath(path);
      if (!target)
        return core::Fail(core::Errorf("工程中的 {} 是无法解析的链接，为免改动工程外的文件已拒绝写入，请删除该链接后重试",
                                       relative));
      // A link shows as a reparse point, or (a link of the host's file system under Wine shows no
      // such attribute) by a final name other than its own place in the folder.
      if (info->isLink || !winpath::Equal(*target, winpath::Join(*root, relative)))
        return core::Fail(core::Errorf(
            "工程中的 {} 是链接（指向 {}），Quillmere 写入的工程文件从不经由链接，为免改动其他位置的文件（如另一工程的配置）"
            "已拒绝写入，请删除该链接后重试",
            relative, *target));
    }
  }
  return {};
}

core::Status WriteVSCodeWorkspaceSettings(std::string_view folder, const EnvironmentMap& terminalEnv) {
  const std::string path = winpath::Join(folder, kVSCodeSettingsEntry);
  // VS Code accepts comments and trailing commas in its settings; such a file cannot be merged
  // without losing them, so it is left as it is and the user is told why.
  if (auto bytes = core::ReadFile(path); bytes && !core::IsBlank(*bytes))
    if (auto parsed = core::ParseJSON(*bytes); !parsed)
      return core::Fail(core::Wrapf(parsed.error(),
                                    "{} 不是严格的 JSON（可能含注释或多余的逗号），为保留其内容未作修改，"
                                    "请删去注释和多余的逗号后重试：{}",
                                    path));
  return vscode::ConfigureWorkspaceSettings(path, terminalEnv);
}

}  // namespace projects
