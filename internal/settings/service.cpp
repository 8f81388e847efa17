/*
 * Turns page calls into short reads or changes of the preferences kept under an install root.
 * Reads go through ReadPreferences; a change hands a small lambda to the package-level
 * UpdatePreferences, which applies it to the record just read, so the other preferences survive. A
 * new project root passes CheckDefaultProjectRoot first, and only its cleaned form is stored.
 * Failures come back as a status or as text in the returned record. NewService fills in the
 * functions the operations call, and the install root is asked for when an operation runs, not at
 * construction.
 */
#include "internal/settings/service.h"

#include <utility>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/settings/version.h"

namespace settings {

std::string NormalizeUITheme(std::string_view theme) {
  // Trimmed and lower-cased before the comparison, so " Dark " gives "dark"; "blue" and an empty
  // value both fall through to "classic".
  const std::string t = core::ToLowerASCII(core::TrimSpace(theme));
  if (t == "dark" || t == "light") return t;
  return "classic";
}

core::Result<std::string> CheckDefaultProjectRoot(std::string_view path) {
  const std::string trimmed = core::TrimSpace(path);
  if (trimmed.empty()) return core::Fail(core::NewError("默认工程目录不能为空。"));
  if (!winpath::IsAbs(trimmed)) return core::Fail(core::NewError("默认工程目录必须是绝对路径。"));
  // Cleaning comes before creation, so D:\Work\..\Projects creates D:\Projects and no Work folder.
  std::string clean = winpath::Clean(trimmed);
  if (auto st = core::MakeDirs(clean); !st) return core::Fail(core::Wrapf(st.error(), "无法创建默认工程目录：{}"));
  return clean;
}

core::Result<std::string> SaveDefaultProjectRoot(std::string_view installRoot, std::string_view path) {
  auto clean = CheckDefaultProjectRoot(path);
  if (!clean) return clean;
  if (auto st = UpdatePreferences(installRoot, [&](settings::Preferences& p) { p.DefaultProjectRoot = *clean; }); !st)
    return core::Fail(core::Wrapf(st.error(), "保存设置失败：{}"));
  return clean;
}

core::Status Service::UpdatePreferences(std::string_view root,
                                        const std::function<void(settings::Preferences&)>& change) const {
  // The settings:: qualifier is required: an unqualified call would find this member again and
  // recurse without end.
  return settings::UpdatePreferences(root, change);
}

settings::Preferences Service::Preferences() const { return ReadPreferences(installRoot()); }

std::string Service::DefaultProjectRootForInstallRoot(std::string_view root) const {
  return ReadPreferences(root).DefaultProjectRoot;
}

std::vector<std::string> Service::IgnoredHealthItemIDsForInstallRoot(std::string_view root) const {
  return ReadPreferences(root).IgnoredHealthItemIDs;
}

core::Status Service::WriteIgnoredHealthItemIDsForInstallRoot(std::string_view root,
                                                               const std::vector<std::string>& ids) const {
  return UpdatePreferences(root, [&](settings::Preferences& p) { p.IgnoredHealthItemIDs = ids; });
}

QuillmereState Service::QuillmereSettingsState(const RuntimeConfig& config) const {
  QuillmereState s;
  s.Config = config;
  // Inside the class the bare name Preferences means the member function that reads the file; the
  // type needs its settings:: prefix.
  s.UITheme = NormalizeUITheme(Preferences().UITheme);
  return s;
}

QuillmereState Service::SaveQuillmereSettings(const RuntimeConfig& config, std::string_view root) const {
  QuillmereState s;
  s.Config = config;
  // 1: the check, which creates the folder; the file is not touched when it fails.
  auto clean = CheckDefaultProjectRoot(root);
  // Returning here leaves UITheme empty and Config as passed in, so the record never shows a root
  // that was refused.
  if (!clean) {
    s.Error = clean.error().text;
    return s;
  }
  // 2: the change itself.
  const std::string install = installRoot();
  if (auto st = UpdatePreferences(install, [&](settings::Preferences& p) { p.DefaultProjectRoot = *clean; }); !st) {
    s.Error = "保存设置失败：" + st.error().text;
    return s;
  }
  // 3: the saved state.
  s.Config.DefaultProjectRoot = *clean;
  // Read after the write, because this change does not touch the theme and the record has to show
  // what is stored now.
  s.UITheme = NormalizeUITheme(ReadPreferences(install).UITheme);
  s.Message = "设置已保存。";
  return s;
}

QuillmereState Service::SaveUITheme(std::string_view theme) const {
  QuillmereState s;
  // Normalised before the write, so the lambda can store only "dark", "light" or "classic", and a
  // failed save still reports the theme asked for.
  s.UITheme = NormalizeUITheme(theme);
  if (auto st = UpdatePreferences(installRoot(), [&](settings::Preferences& p) { p.UITheme = s.UITheme; }); !st) {
    s.Error = "保存主题失败：" + st.error().text;
    return s;
  }
  s.Message = "主题已保存。";
  return s;
}

settings::OnboardingState Service::OnboardingState(int64_t version) const {
  const settings::Preferences p = Preferences();
  settings::OnboardingState s;
  // Both conditions count: a completed overlay stored with version 1 stays hidden for version 1
  // but shows again for version 2.
  s.Hidden = p.OnboardingCompleted && p.OnboardingVersion >= version;
  s.Show = !s.Hidden;
  s.Version = version;
  return s;
}

settings::OnboardingState Service::SetOnboardingHidden(int64_t version, bool hidden) const {
  settings::OnboardingState s;
  // The record is filled from the request before the write; a failure adds Error but does not turn
  // Show or Hidden back.
  s.Show = !hidden;
  s.Hidden = hidden;
  s.Version = version;
  auto st = UpdatePreferences(installRoot(), [&](settings::Preferences& p) {
    p.OnboardingCompleted = hidden;
    // Showing the overlay again clears the version with the flag, so no old number stays behind.
    p.OnboardingVersion = hidden ? version : 0;
  });
  if (!st) s.Error = "保存引导状态失败：" + st.error().text;
  return s;
}

bool Service::IsAIProviderWarningSuppressed() const { return Preferences().SuppressAIProviderWarning; }

std::string Service::SetAIProviderWarningSuppressed(bool suppressed) const {
  auto st = UpdatePreferences(installRoot(), [&](settings::Preferences& p) { p.SuppressAIProviderWarning = suppressed; });
  if (!st) return "保存 AI 服务提示偏好失败：" + st.error().text;
  return "";
}

core::Status Service::RememberDefaultProjectRoot(std::string_view path) const {
  // The folder check runs outside the lock; only the change of the file is serialised.
  auto clean = CheckDefaultProjectRoot(path);
  // Moves the error from a string result into a status and adds no prefix, so the text equals the
  // one SaveQuillmereSettings reports.
  if (!clean) return core::Fail(clean.error());
  if (auto st = UpdatePreferences(installRoot(), [&](settings::Preferences& p) { p.DefaultProjectRoot = *clean; });
      !st)
    return core::Fail(core::Wrapf(st.error(), "保存设置失败：{}"));
  return {};
}

std::string Service::VSCodeProfileSettingsPath() const { return Preferences().VSCodeProfileSettingsPath; }

core::Status Service::RememberVSCodeProfileSettingsPath(std::string_view path) const {
  return UpdatePreferences(installRoot(),
                           [&](settings::Preferences& p) { p.VSCodeProfileSettingsPath = std::string(path); });
}

Service NewService(std::optional<httpclient::Client> client, std::string_view version,
                   std::string_view softwareManifestURL, std::function<std::string()> installRoot, std::function<std::string()> localAppData,
                   std::function<core::Result<std::string>()> executable,
                   std::function<void(std::string_view line)> log) {
  Service s;
  if (client) {
    s.httpClient = *client;
  } else {
    httpclient::Options http;
    http.timeout = std::chrono::seconds(60);
    s.httpClient = httpclient::Client(http);
  }
  s.currentVersion = NormalizeVersion(version);
  s.softwareManifestURL = core::TrimSpace(softwareManifestURL);
  s.localAppData = localAppData ? std::move(localAppData) : [] { return core::Getenv("LOCALAPPDATA"); };
  if (installRoot) {
    s.installRoot = std::move(installRoot);
  } else {
    // Holds its own copy of the function, since a reference to the local s could dangle after the
    // return. The assignment of s.localAppData must come first, or the copy would be empty.
    s.installRoot = [lad = s.localAppData] { return winpath::Join(lad(), "Quillmere"); };
  }
  s.executable = executable ? std::move(executable) : OwnExecutablePath;
  // A function that does nothing, not an empty one: calling an empty std::function throws, and
  // this way the log can be called without a test.
  s.log = log ? std::move(log) : [](std::string_view) {};
  s.startProcess = [](const process::Command& cmd) -> core::Status {
    auto child = process::Start(cmd);
    // Success means only that the child started; its exit code is not looked at.
    if (!child) return core::Fail(child.error());
    return {};  // the child runs on; dropping it only closes our handle
  };
  s.preparePackage = PrepareDownloadedAppUpdate;
  return s;
}

}  // namespace settings
