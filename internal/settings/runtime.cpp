/*
 * Derives the whole folder configuration by joining and copying the five strings it is given, so
 * the same arguments give the same result.
 */
#include "internal/settings/runtime.h"

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace settings {

RuntimeConfig DefaultRuntimeConfig(std::string_view localAppData, std::string_view home,
                                   std::string_view toolchainRoot, std::string_view tarvoxRoot,
                                   std::string_view preferredDefaultProjectRoot) {
  std::string base = core::TrimSpace(localAppData);
  // With home C:\Users\a and a blank first argument, base becomes C:\Users\a\AppData\Local.
  if (base.empty()) base = winpath::Join(home, "AppData", "Local");
  RuntimeConfig c;
  c.InstallRoot = winpath::Join(base, "Quillmere");
  c.ToolchainRoot = std::string(toolchainRoot);
  c.TarvoxRoot = std::string(tarvoxRoot);
  c.DefaultProjectRoot = core::IsBlank(preferredDefaultProjectRoot) ? winpath::Join(home, "VeskProjects")
                                                                    : std::string(preferredDefaultProjectRoot);
  c.VSCodeProfile = "Quillmere";
  c.DefaultAIProvider = "codex";
  // Built from InstallRoot, so it must follow that assignment: base C:\L gives
  // C:\L\Quillmere\context.
  c.ContextDir = winpath::Join(c.InstallRoot, "context");
  return c;
}

}  // namespace settings
