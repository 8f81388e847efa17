/*
 * Builds the health list of the development environment and registers the project file
 * association. DetectTools gathers one item per tool, then the editor, the file association, the
 * profile and the extension bundles, each starting from Item and given its state by Set. Callbacks
 * such as regQuery, executable and those in vscodeQueries take the place of the real system calls
 * when they are set. Detection reports problems in the items, whereas registration returns an
 * error that says which stage failed.
 */
#include "internal/devenv/tools.h"

#include <fmt/format.h>

#include "internal/devenv/jlink_support.h"
#include "internal/devenv/paths.h"
#include "internal/devenv/service.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/fileassoc/fileassoc.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/vscode/extensions.h"
#include "internal/vscode/mirror.h"
#include "internal/vscode/service.h"

namespace devenv {
namespace {

// Items start as required and without a result, so each path through a detector must call Set
// before returning.
ToolStatus Item(std::string_view id, std::string_view name, std::string_view category) {
  ToolStatus t;
  t.ID = id;
  t.Name = name;
  t.Category = category;
  t.Required = true;
  return t;
}

void Set(ToolStatus& t, std::string_view status, std::string path, std::string message) {
  t.Status = status;
  t.Path = std::move(path);
  t.Message = std::move(message);
}

}  // namespace

// The first existing file wins, and the configured PATH is asked before the fixed candidates, so a
// copy the user has put on PATH is reported ahead of the managed one.
ToolStatus toolFromPathCandidates(std::string_view id, std::string_view name, std::string_view category,
                                  std::string_view executable, bool required, const std::vector<std::string>& candidates) {
  ToolStatus t = Item(id, name, category);
  t.Required = required;
  std::vector<std::string> paths{FindToolInConfiguredPath(executable)};
  paths.insert(paths.end(), candidates.begin(), candidates.end());
  for (const auto& p : paths) {
    // The PATH lookup's answer is tested like the others, so a result that names no existing file
    // simply falls through to the candidates.
    if (osutil::FileExists(p)) {
      Set(t, kStatusOK, p, fmt::format("已检测到 {}。", name));
      return t;
    }
  }
  Set(t, kStatusMissing, "", fmt::format("未检测到 {}。", name));
  return t;
}

std::vector<std::string> jlinkCandidates(std::string_view toolchainDir) {
  // Both system-wide program folders come before the managed toolchain, so an existing vendor
  // installation is preferred.
  return {winpath::Join(core::Getenv("ProgramFiles"), "SEGGER", "JLink", "JLink.exe"),
          winpath::Join(core::Getenv("ProgramFiles(x86)"), "SEGGER", "JLink", "JLink.exe"),
          winpath::Join(toolchainDir, "SEGGER", "J-Link", "JLink.exe")};
}

ToolStatus jlinkMerovantDevicesTool(const std::string& jlinkDir) {
  ToolStatus t = Item(kHealthJLinkMerovant, "J-Link Merovant 芯片支持", "调试烧录");
  // Checked first because without a J-Link folder there is nothing to compare; the item is then
  // missing rather than in error.
  if (core::IsBlank(jlinkDir)) {
    Set(t, kStatusMissing, "", "未检测到 J-Link，无法检查芯片支持。");
    return t;
  }
  // An incomplete set of support files is an error, not a missing item, and the message names what
  // is absent so that a partial copy can be told apart from no J-Link at all.
  const std::vector<std::string> missing = MissingJLinkMerovantSupport(jlinkDir);
  if (!missing.empty())
    Set(t, kStatusError, jlinkDir, "芯片支持不完整：" + core::Join(missing, "、") + "。");
  else
    Set(t, kStatusOK, jlinkDir, "芯片支持已就绪。");
  return t;
}

ToolStatus Service::detectJLinkMerovantDevices(const std::string& toolchainDir) {
  // Starts from the install root rather than from the JLink.exe found by the previous item, so the
  // two items can disagree about where J-Link is.
  return jlinkMerovantDevicesTool(FindJLinkInstallRoot(toolchainDir, regQuery ? regQuery : RunRegQuery));
}

// The order of the calls is the order of the list. The profile item is the only one that can be
// left out; the others appear even when nothing is found.
std::vector<ToolStatus> Service::DetectTools() {
  const std::string toolchain = DefaultToolchainDir();
  std::vector<ToolStatus> out;
  out.push_back(toolFromPathCandidates(kHealthArmGCC, "Arm GCC 编译器", "编译器", "arm-none-eabi-gcc.exe", true,
                                       {winpath::Join(toolchain, "gcc-arm-none-eabi", "bin", "arm-none-eabi-gcc.exe")}));
  out.push_back(toolFromPathCandidates(kHealthMake, "Make", "构建系统", "make.exe", true,
                                       {winpath::Join(toolchain, "make", "make.exe")}));
  out.push_back(toolFromPathCandidates(kHealthOpenOCD, "OpenOCD", "调试烧录", "openocd.exe", true,
                                       {winpath::Join(toolchain, "openocd", "bin", "openocd.exe")}));
  // The installed-program entries are not consulted for this item; the chip support item below
  // finds J-Link's folder through them as well.
  out.push_back(toolFromPathCandidates(kHealthJLink, "J-Link", "调试烧录", "JLink.exe", true, jlinkCandidates(toolchain)));
  out.push_back(detectJLinkMerovantDevices(toolchain));

  // Kept for two uses: the editor's own item and the decision below whether a profile item makes
  // sense.
  const std::string vscodeDir = FindVSCodeInstallPath(localAppData(), userHome());
  ToolStatus vscodeItem = Item(kHealthVSCode, "VS Code", "编辑器");
  if (!vscodeDir.empty())
    Set(vscodeItem, kStatusOK, vscodeDir, "已检测到 VS Code。");
  else
    Set(vscodeItem, kStatusMissing, "", "未检测到 VS Code。");
  out.push_back(std::move(vscodeItem));

  out.push_back(detectProjectFileAssociationTool());
  if (shouldDetectVSCodeProfile(vscodeDir)) out.push_back(detectVSCodeProfileTool());
  for (auto& t : detectVSCodeExtensionTools()) out.push_back(std::move(t));
  return out;
}

EnvironmentStatus Service::GetEnvironmentStatus() {
  // Relative on purpose: the chip tool is looked for beside the working folder, as the overview does.
  return DetectEnvironment(userHome(), DefaultToolchainDir(), "tools\\veskexe\\Drom.exe");
}

ToolStatus Service::detectProjectFileAssociationTool() {
  ToolStatus t = Item(kHealthFileAssociation, "工程文件关联", "开发入口");
  // Without a callback the result is an error, so the check below handles an absent callback, a
  // failed lookup and a blank path in one place. The error test must stay first, since the path is
  // read only on success.
  auto exe = executable ? executable() : core::Result<std::string>(tl::unexpected(core::NewError("no executable")));
  if (!exe || core::IsBlank(*exe)) {
    Set(t, kStatusError, "", "无法定位 Quillmere 程序，无法注册工程文件关联。");
    return t;
  }
  // The executable's path is part of the question, so the answer is about this program and not
  // just about the file types having some handler.
  const bool registered = fileAssociationRegistered ? fileAssociationRegistered(*exe) : fileassoc::IsRegistered(*exe);
  if (registered)
    Set(t, kStatusOK, *exe, ".drom、.zkproj 和 .zkproject 已关联。");
  else
    Set(t, kStatusMissing, *exe, "未关联 .drom、.zkproj 和 .zkproject。");
  return t;
}

// Works in three stages: find the program, write the association, then read it back. Each failure
// returns at once with its own message, and the success line is logged only after the read-back.
core::Status Service::registerProjectFileAssociation() {
  auto exe = executable ? executable() : core::Result<std::string>(tl::unexpected(core::NewError("no executable")));
  if (!exe) return core::Fail(core::Wrapf(exe.error(), "定位 Quillmere 程序失败：{}"));
  // A blank path would register an open command that starts nothing.
  if (core::IsBlank(*exe)) return core::Fail(core::NewError("定位 Quillmere 程序失败：程序路径为空"));
  const core::Status written = writeFileAssociation ? writeFileAssociation(*exe) : fileassoc::Register(*exe);
  if (!written) return core::Fail(core::Wrapf(written.error(), "注册工程文件关联失败：{}"));
  // A write that reports success is not enough; the association is queried again so that a
  // registry change which did not take effect still ends as a failure.
  const bool registered = fileAssociationRegistered ? fileAssociationRegistered(*exe) : fileassoc::IsRegistered(*exe);
  if (!registered)
    return core::Fail(core::NewError("注册工程文件关联后校验失败，请检查 Windows 或安全软件是否阻止了注册表写入"));
  logEnvSetup("[文件关联] 已关联 .drom、.zkproj 和 .zkproject。");
  return {};
}

bool Service::hasManagedVSCodeEnvironment() {
  // The installed Quillmere extension is taken as the sign of a managed setup; the pointer test
  // comes first because the service may be absent.
  return vscodeService && !core::IsBlank(vscodeService->InstalledExtensionVersion(vscode::kQuillmereExtensionID));
}

bool Service::shouldDetectVSCodeProfile(const std::string& vscodeDir) {
  // Either sign is enough: the profile is still examined when the editor's folder was not found
  // but the extension is there.
  return !core::IsBlank(vscodeDir) || hasManagedVSCodeEnvironment();
}

ToolStatus Service::detectVSCodeProfileTool() {
  ToolStatus t = Item(kHealthVSCodeProfile, "Quillmere Profile", "VS Code");
  if (!vscodeService) {
    Set(t, kStatusMissing, "", "未检测到 VS Code Profile。");
    return t;
  }
  const std::string profile = profileName();
  const std::vector<std::string> ids = vscode::ManagedExtensionIDs();
  // The same profile name and managed ids go to the callback or the service, so both answer the
  // same question.
  const vscode::ProfileHealth h =
      vscodeQueries.profileHealth ? vscodeQueries.profileHealth(profile, ids) : vscodeService->ProfileHealth(profile, ids);
  // The first matching problem decides the item. A profile that lacks both extensions and settings
  // is reported only for its extensions, and the path points to the profile folder or, for
  // settings, to the settings file.
  if (!h.Exists)
    Set(t, kStatusMissing, "", h.Message);
  else if (!h.MissingExtensions.empty())
    Set(t, kStatusError, h.Dir, fmt::format("Profile 中有 {} 个插件未启用，需要修复。", h.MissingExtensions.size()));
  else if (!h.MissingSettings.empty())
    Set(t, kStatusError, h.SettingsPath, "Profile 配置需要更新，请一键修复。");
  else
    Set(t, kStatusOK, h.Dir, h.Message);
  return t;
}

std::vector<ToolStatus> Service::detectVSCodeExtensionTools() {
  // Two views are collected once and shared by all bundles: what is installed on disk under the
  // user's folder, and below what is enabled in the profile.
  const std::map<std::string, std::string> installed = vscode::InstalledExtensions(userHome());
  std::string command;
  // Stays empty without the service, as does command, so no installed extension can then count as
  // enabled.
  std::map<std::string, std::string> enabled;
  if (vscodeService) {
    command = vscodeService->FindCLICommand();
    const std::string profile = profileName();
    enabled = vscodeQueries.enabledExtensions ? vscodeQueries.enabledExtensions(command, profile)
                                              : vscodeService->ListExtensionVersionsForProfile(
                                                    core::Context::Background(), command, profile);
  }
  std::vector<ToolStatus> out;
  for (const auto& b : vscode::ManagedExtensionBundles())
    out.push_back(detectVSCodeExtensionBundleTool(b.ID, b.Name, b.IDs, installed, command, enabled));
  return out;
}

// Judges a bundle by all its members but reports it under its lead: the item id and the path come
// from the lead extension. The status is decided from the members first, and two version checks
// may then lower an OK to a warning.
ToolStatus Service::detectVSCodeExtensionBundleTool(const std::string& leadID, const std::string& name,
                                                    const std::vector<std::string>& memberIDs,
                                                    const std::map<std::string, std::string>& installed,
                                                    const std::string& command,
                                                    const std::map<std::string, std::string>& enabled) {
  ToolStatus t = Item(vscode::ExtensionHealthItemID(leadID), name, "VS Code 插件");
  const std::string leadFolder = vscode::FindInstalledExtension(installed, leadID);
  std::vector<std::string> missing;
  bool allEnabled = true;
  for (const auto& id : memberIDs) {
    if (!vscode::FindInstalledExtension(installed, id).empty()) {
      // Ids are looked up in lower case here. One member that is installed but not enabled is
      // enough to lose the enabled message for the whole bundle.
      if (!enabled.count(core::ToLowerASCII(id))) allEnabled = false;
      continue;
    }
    // Missing members are listed by display name, or by id when the spec has none, so the message
    // never holds an empty entry.
    std::string label = core::TrimSpace(vscode::ExtensionSpecForID(id).Name);
    missing.push_back(label.empty() ? id : label);
    allEnabled = false;
  }
  // A bundle of several members names the absent ones; for a single extension its own name says
  // enough. When all are installed but not all enabled, a known command line tool makes the item
  // OK as installed, and without one it is reported missing.
  if (!missing.empty() && memberIDs.size() > 1)
    Set(t, kStatusMissing, leadFolder, name + " 所需组件未安装：" + core::Join(missing, "、") + "。");
  else if (!missing.empty())
    Set(t, kStatusMissing, leadFolder, "未检测到 " + name + "。");
  else if (allEnabled)
    Set(t, kStatusOK, leadFolder, name + " 已启用。");
  else if (!core::IsBlank(command))
    Set(t, kStatusOK, leadFolder, name + " 已安装。");
  else
    Set(t, kStatusMissing, leadFolder, "未检测到 " + name + "。");

  // Applies only to an item that is already OK, so a missing extension is not reported as outdated
  // instead.
  if (t.Status == kStatusOK && vscodeService && core::EqualFold(leadID, vscode::kQuillmereExtensionID)) {
    const std::string carried = vscodeQueries.carriedQuillmereVersion ? vscodeQueries.carriedQuillmereVersion() : "";
    // The callback replaces the whole comparison; otherwise the version is compared with the
    // carried one, which is empty when no callback supplies it.
    const auto isCurrent = [&](const std::string& version) {
      if (vscodeQueries.quillmereExtensionIsCurrent) return vscodeQueries.quillmereExtensionIsCurrent(version);
      return vscode::QuillmereExtensionIsCurrentFor(version, carried);
    };
    const auto listed = enabled.find(core::ToLowerASCII(leadID));
    const std::string enabledVersion = listed == enabled.end() ? "" : listed->second;
    const std::string installedVersion = vscodeService->InstalledExtensionVersion(leadID);
    // Either version being current is enough. The warning needs both the version enabled in the
    // profile and the installed one to fail, so an old copy beside a current one does not raise
    // it.
    if (!isCurrent(enabledVersion) && !isCurrent(installedVersion)) {
      t.Status = kStatusWarning;
      // Without a known installed version the message leaves out the numbers rather than showing a
      // blank.
      t.Message = core::IsBlank(installedVersion)
                      ? name + " 版本过旧，需要更新。"
                      : fmt::format("{} 版本过旧：当前 {}，内置 {}。", name, installedVersion, carried);
    }
  }
  if (t.Status == kStatusOK && core::EqualFold(leadID, vscode::kClaudeCodeExtensionID)) {
    // Looks into the lead's installed folder, because an extension can be present and enabled and
    // still lack the files this platform needs; that becomes a warning with its own text.
    if (!vscode::ClaudeCodeExtensionSupportsWindowsX64(leadFolder)) {
      t.Status = kStatusWarning;
      t.Message = "Claude Code 插件缺少 Windows x64 运行文件，需要更新。";
    }
  }
  return t;
}

}  // namespace devenv
