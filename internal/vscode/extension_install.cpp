// Installing, removing and listing the managed extensions through VS Code's command line, and the
// clean-up of extension folders that VS Code leaves behind.
#include <algorithm>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "internal/vscode/service.h"

namespace vscode {
namespace {

// Lower case, since CleanupQuillmereExtensionDirs compares it with lowercased folder names. The
// trailing hyphen makes the match end at the full id, so what follows it in a folder name is the
// version.
constexpr std::string_view kOwnFolderPrefix = "quillmere.quillmere-vscode-";

// Splits CLI output into trimmed lines and drops the blank ones, so "a\r\n\r\nb\n" gives "a" and
// "b".
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : core::Split(text, "\n")) {
    std::string t = core::TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

CLIOutput ProfileService::RunInstallExtensionCommon(const core::Ctx& ctx, std::string_view cliPath,
                                                    const vscodeExtensionSpec& spec, std::string_view target) const {
  // A LocalVSIX spec goes to VS Code even when a version is installed, because the carried package
  // may be newer. Any other extension is installed only while it has no installed path.
  if (spec.LocalVSIX || core::IsBlank(InstalledExtensionPath(spec.ID))) {
    // The carried VSIX is installed without --force: VS Code then keeps an equal version as it is.
    return runVSCodeCLICommand(ctx, cliPath, InstallExtensionArgs("", target, !spec.LocalVSIX));
  }
  logf("[VS Code] {} 已安装到通用扩展目录，跳过版本更新。", spec.Name);
  // A default CLIOutput carries no error, so callers see the skipped install as a success.
  return CLIOutput{};
}

CLIOutput ProfileService::RunInstallExtension(const core::Ctx& ctx, std::string_view cliPath, std::string_view profile,
                                              std::string_view target) const {
  return runVSCodeCLICommand(ctx, cliPath, InstallExtensionArgs(profile, target, true));
}

// The profile argument is ignored: the command has no --profile, so the uninstall is not limited
// to one profile.
CLIOutput ProfileService::RunUninstallExtension(const core::Ctx& ctx, std::string_view cliPath, std::string_view,
                                                std::string_view id) const {
  return runVSCodeCLICommand(ctx, cliPath, {"--uninstall-extension", std::string(id), "--force"});
}

// Works in layers: VS Code's own uninstall if a CLI is found, then the profile's list, the global
// registrations and last the folders. The file steps run even when the CLI fails. Entries go
// before folders, so an error in between leaves an unlisted folder rather than an entry whose
// folder this code has deleted.
core::Status ProfileService::RemoveExtensions(std::string_view profile, const std::vector<std::string>& rawIDs) const {
  const std::vector<std::string> ids = normalizeManagedExtensionIDs(rawIDs);
  if (ids.empty()) return {};
  if (const std::string cli = FindCLICommand(); !core::IsBlank(cli)) {
    // One 45-second budget covers all ids together, not each one. When it runs out the file
    // clean-up below still follows, as CLI failures are only logged.
    auto bounded = core::WithTimeout(core::Context::Background(), std::chrono::seconds(45));
    for (const std::string& id : ids) {
      const CLIOutput run = RunUninstallExtension(bounded.ctx, cli, profile, id);
      if (!run.ok() && !vscodeUninstallOutputSucceeded(run.output, id))
        logf("[VS Code] CLI uninstall {} will use registry cleanup fallback: {}", id, run.ErrorText());
    }
    bounded.cancel();
  }
  if (auto st = removeExtensionsFromProfileFile(profile, ids); !st) return st;
  const std::string dir = ExtensionsDirectory(userHome());
  if (auto st = removeGlobalExtensionRegistrations(dir, ids); !st) return st;
  auto entries = core::ReadDir(dir);
  // An unreadable directory is an error unless nothing exists at that path; a plain file sitting
  // there also counts as a failure.
  if (!entries) {
    if (!osutil::DirExists(dir) && !osutil::FileExists(dir)) return {};  // nothing was ever installed
    return core::Fail(entries.error());
  }
  for (const auto& e : *entries) {
    // The match must cover the whole id, not just a common beginning: removing ms-vscode.cpptools
    // takes ms-vscode.cpptools-1.2.3-win32-x64 but leaves ms-vscode.cpptools-extension-pack-1.3.0.
    if (!e.isDir || !extensionDirMatches(e.name, ids)) continue;
    if (auto st = ownedtree::RemoveAll(winpath::Join(dir, e.name)); !st)
      return core::Fail(core::Wrapf(st.error(), "remove VS Code extension {}: {}", e.name));
  }
  return {};
}

std::vector<std::string> ProfileService::CleanupTemporaryExtensionDirs() const {
  std::vector<std::string> removed;
  const std::string dir = ExtensionsDirectory(userHome());
  auto entries = core::ReadDir(dir);
  if (!entries) return removed;
  for (const auto& e : *entries) {
    // Installed extensions sit in folders named publisher.name-version, so a leading dot marks a
    // leftover such as .3f9c-extract. Plain files are left alone.
    if (!e.isDir || e.name.empty() || e.name.front() != '.') continue;
    const std::string path = winpath::Join(dir, e.name);
    // Best effort: a folder that cannot be deleted is skipped and missing from the returned list.
    if (ownedtree::RemoveAll(path)) removed.push_back(path);
  }
  return removed;
}

std::vector<std::string> ProfileService::CleanupQuillmereExtensionDirs(std::string_view currentVersion) const {
  std::vector<std::string> removed;
  const std::string dir = ExtensionsDirectory(userHome());
  auto entries = core::ReadDir(dir);
  if (!entries) return removed;
  // The whole folder name is compared, so version 1.0.1 keeps only
  // quillmere.quillmere-vscode-1.0.1. A blank version leaves the bare prefix, which equals no
  // versioned folder, and then all of them are removed.
  const std::string keep = core::ToLowerASCII(std::string(kOwnFolderPrefix) + core::TrimSpace(currentVersion));
  for (const auto& e : *entries) {
    const std::string name = core::ToLowerASCII(e.name);
    if (!e.isDir || !core::HasPrefix(name, kOwnFolderPrefix) || name == keep) continue;
    const std::string path = winpath::Join(dir, e.name);
    if (auto st = ownedtree::RemoveAll(path); !st) {
      logf("[VS Code] could not remove old Quillmere extension {}: {}", path, st.error().text);
      continue;
    }
    removed.push_back(path);
  }
  return removed;
}

CLIOutput ProfileService::runVSCodeCLIListing(const core::Ctx& ctx, std::string_view cliPath,
                                              const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                              bool withStderr) const {
  process::Command cmd{CLIExecutable(cliPath), args};
  cmd.dir = vscodeCLIWorkingDirectory();
  process::HideWindow(&cmd);
  auto bounded = core::WithTimeout(ctx, limit);
  // Callers that parse the listing read stdout alone, so warnings on stderr cannot pass for
  // extension ids. The readiness check needs stderr too, to see VS Code's error message.
  auto run = withStderr ? process::RunCombined(cmd, bounded.ctx) : process::Run(cmd, bounded.ctx);
  bounded.cancel();
  if (!run) return CLIOutput{"", run.error()};
  std::string output = decodeOutput(run->stdoutBytes);
  // The output is kept beside the error so that a caller can still look for a known message in it.
  if (run->exitCode != 0) return CLIOutput{std::move(output), core::Errorf("exit status {}", run->exitCode)};
  return CLIOutput{std::move(output), std::nullopt};
}

std::map<std::string, std::string> ProfileService::listExtensionVersionsFromCLI(const core::Ctx& ctx,
                                                                                std::string_view cliPath,
                                                                                std::string_view profile) const {
  std::map<std::string, std::string> out;
  if (core::IsBlank(cliPath)) return out;
  const CLIOutput run = runVSCodeCLIListing(
      ctx, cliPath, {"--profile", std::string(profile), "--list-extensions", "--show-versions"},
      std::chrono::seconds(8), false);
  // A failed listing gives an empty map, which callers cannot tell from a profile without
  // extensions.
  if (!run.ok()) return out;
  return decodeVSCodeExtensionVersions(run.output);
}

std::map<std::string, std::string> ProfileService::ListExtensionVersionsForProfile(const core::Ctx& ctx,
                                                                                   std::string_view cliPath,
                                                                                   std::string_view profile) const {
  if (core::IsBlank(profile)) return {};
  // The profile's own list is read first: it needs no VS Code start.
  if (ProfileExtensionVersions listed = listExtensionVersionsForProfileFile(profile); listed.usable)
    return std::move(listed.versions);
  return listExtensionVersionsFromCLI(ctx, cliPath, profile);
}

std::set<std::string> ProfileService::ListExtensionsForProfile(const core::Ctx& ctx, std::string_view cliPath,
                                                               std::string_view profile) const {
  std::set<std::string> ids;
  for (const auto& [id, version] : ListExtensionVersionsForProfile(ctx, cliPath, profile)) ids.insert(id);
  // An empty result is checked once more with a plain listing and a longer limit, 20 seconds
  // instead of 8. Without a CLI the empty set stands.
  if (!ids.empty() || core::IsBlank(cliPath)) return ids;
  const CLIOutput run = runVSCodeCLIListing(ctx, cliPath, {"--profile", std::string(profile), "--list-extensions"},
                                            std::chrono::seconds(20), false);
  if (!run.ok()) return ids;
  for (const std::string& line : Lines(run.output)) ids.insert(core::ToLowerASCII(line));
  return ids;
}

// The flag and the error are independent: {true, error} means the check failed without showing
// that the profile is missing. Callers must not read an error as "not ready".
std::pair<bool, std::optional<core::Error>> ProfileService::VSCodeProfileCLIReady(const core::Ctx& ctx,
                                                                                  std::string_view cliPath,
                                                                                  std::string_view profile) const {
  const CLIOutput run = runVSCodeCLIListing(ctx, cliPath, {"--profile", std::string(profile), "--list-extensions"},
                                            std::chrono::seconds(15), true);
  if (run.ok()) return {true, std::nullopt};
  // Only VS Code's own "profile not found" says the profile is unusable; any other failure (a
  // slow start, a crash) leaves that open.
  return {!vscodeProfileNotFoundOutput(run.output), core::NewError(run.output)};
}

}  // namespace vscode
