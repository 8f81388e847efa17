#include "internal/uninstall/service.h"

#include <windows.h>

#include <thread>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/random.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"
#include "internal/uninstall/commands.h"
#include "internal/vscode/service.h"

namespace uninstall {
namespace {

constexpr char kStartedMessage[] = "卸载程序已启动，Quillmere 将关闭。J-Link 如被选择，随后会请求管理员授权。";
constexpr char kAlreadyUnderWay[] = "卸载已在进行中，请勿重复启动。";

core::Error Prefixed(const char* prefix, core::Error cause) {
  return core::WrapText(cause, prefix + cause.text);
}

// A new folder of our name in the temporary folder; the random part is tried again on the rare
// collision.
core::Result<std::string> CreateStageFolder() {
  const std::string temp = osutil::TempDir();
  if (temp.empty()) return core::Fail(core::NewError("the system reports no temporary folder"));
  for (int attempt = 0;; ++attempt) {
    auto random = core::RandomHex(kStageRandomBytes);
    if (!random) return core::Fail(random.error());
    const std::string dir = winpath::Join(temp, std::string(kStagePrefix) + *random);
    if (::CreateDirectoryW(core::FilePathW(dir).c_str(), nullptr)) return dir;
    const DWORD gle = ::GetLastError();
    if (gle != ERROR_ALREADY_EXISTS || attempt >= 10) return core::Fail(core::Win32Error(gle));
  }
}

}  // namespace

bool isPackageManagedExecutable(std::string_view path) {
  return core::ToLower(cleanPath(path)).find("\\windowsapps\\") != std::string::npos;
}

core::Status waitForHelperReady(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (osutil::FileExists(path)) return {};
    if (std::chrono::steady_clock::now() >= until) return core::Fail(core::NewError("timed out waiting for uninstall helper"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool vendorUninstallerAvailable(const winregistry::UninstallInfo& entry) {
  std::string command = core::TrimSpace(entry.quietUninstallString);
  if (command.empty()) command = core::TrimSpace(entry.uninstallString);
  return !command.empty() && uninstallerCommandAvailable(command);
}

std::string Service::cleanInstallRoot() const {
  std::string root = installRoot ? installRoot() : "";
  if (core::IsBlank(root)) root = winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");
  return cleanPath(root);
}

void Service::logf(const std::string& line) const {
  if (log) log(line);
}

State Service::Preview() const {
  // 1, 2.
  const std::string root = cleanInstallRoot();
  const std::string toolchain = winpath::Join(root, "Toolchain"), tarvox = winpath::Join(root, "Tarvox");
  std::string exe;
  if (executable)
    if (auto e = executable()) exe = *e;
  // 3. Any status that can be read counts, file or folder.
  const auto exists = [](const std::string& p) { return !p.empty() && core::Stat(p).has_value(); };
  // 4. Extensions where VS Code keeps them for the user, as a service without dependencies sees it.
  const auto vs = vscode::NewProfileService({});
  const auto anyInstalled = [&](std::string_view id) {
    for (const std::string& ext : ExtensionIDsOf(id))
      if (!vs->InstalledExtensionPath(ext).empty()) return true;
    return false;
  };
  // 5.
  const auto vendorAvailable = [&](const VendorProduct& v) {
    return findVendor && vendorUninstallerAvailable(findVendor(v));
  };
  // 6, 7.
  State s;
  for (const std::string& id : ItemIDs()) {
    Item item = ItemTemplate(id);
    if (id == kApplication) {
      item.description = exe;
      item.available = !core::IsBlank(exe) && !isPackageManagedExecutable(exe);
    } else if (id == kLocalData) {
      item.description = root + "（设置、缓存、日志和下载文件）";
      item.available = exists(root);
    } else if (id == kToolchain) {
      item.description = toolchain + "（Arm GCC、Make、OpenOCD）";
      item.available = exists(toolchain);
    } else if (id == kTarvox) {
      item.description = tarvox;
      item.available = exists(tarvox);
    } else if (id == kVSCodeProfile || id == kFileAssociation || id == kCredentials) {
      item.available = true;
    } else if (id == kVSCodeApp) {
      item.available = vendorAvailable(VSCodeVendor());
    } else if (id == kJLinkApp) {
      item.available = vendorAvailable(JLinkVendor());
    } else {
      item.available = anyInstalled(id);
    }
    if (item.available) s.items.push_back(std::move(item));
  }
  return s;
}

core::Result<std::string> Service::stageAndStart(const std::vector<std::string>& rawIDs) const {
  // 1, 2.
  const std::vector<std::string> ids = normalizeIDs(rawIDs);
  if (ids.empty()) return core::Fail(core::NewError("请至少选择一项卸载内容。"));
  if (auto st = validateIDs(ids); !st) return core::Fail(st.error());
  // 3.
  const State offered = Preview();
  for (const std::string& id : ids) {
    bool found = false;
    for (const Item& item : offered.items) found = found || item.id == id;
    if (!found) return core::Fail(core::Errorf("当前不可卸载：{}", id));
  }
  // 4. Only what changes VS Code's files waits for VS Code to close; its own uninstaller copes.
  bool vscodeItems = false;
  for (const std::string& id : ids) vscodeItems = vscodeItems || NeedsVSCodeClosed(id);
  if (vscodeItems && isRunning && isRunning("Code.exe"))
    return core::Fail(core::NewError("请先关闭全部 VS Code 窗口，再确认卸载。"));
  // 5.
  auto exe = executable ? executable() : core::Result<std::string>(core::Fail(core::NewError("unknown")));
  if (!exe) return core::Fail(Prefixed("无法定位 Quillmere 程序：", exe.error()));
  auto absExe = osutil::AbsPath(*exe);
  if (!absExe) return core::Fail(absExe.error());
  // 6.
  auto stage = CreateStageFolder();
  if (!stage) return core::Fail(Prefixed("创建卸载临时目录失败：", stage.error()));
  // 7 to 9. From here on a failure takes the stage folder with it.
  const auto failed = [&](core::Error e) -> core::Result<std::string> {
    (void)ownedtree::RemoveAll(*stage);  // best effort: the failure is what the user must see
    return core::Fail(std::move(e));
  };
  const std::string stagedExe = winpath::Join(*stage, kStagedExecutable);
  if (auto st = core::CopyFileContents(*absExe, stagedExe); !st) return failed(Prefixed("准备卸载程序失败：", st.error()));
  Plan plan;
  plan.parentPid = ::GetCurrentProcessId();
  plan.originalExecutable = *absExe;
  plan.installRoot = cleanInstallRoot();
  plan.itemIds = ids;
  plan.stageDir = *stage;
  const std::string planPath = winpath::Join(*stage, kPlanFile);
  if (auto st = core::WriteFileAtomic(planPath, EncodePlan(plan)); !st)
    return failed(Prefixed("写入卸载计划失败：", st.error()));
  process::Command cmd{stagedExe, {std::string(kRunSwitch), planPath}};
  cmd.dir = *stage;
  process::DetachGUI(&cmd);  // its own window; it outlives this process
  auto child = process::Start(cmd);
  if (!child) return failed(Prefixed("启动卸载程序失败：", child.error()));
  // 10, 11. A helper that is not ready in time must not go ahead later: it finds the cancel file.
  if (!waitForHelperReady(winpath::Join(*stage, kReadyFile), readyLimit)) {
    (void)core::WriteFileAtomic(winpath::Join(*stage, kCancelFile), "cancel");  // nothing more to do if it fails
    return core::Fail(core::NewError("卸载辅助程序未能启动，请稍后重试。"));
  }
  // 12.
  logf("[Uninstall] staged selected items: " + core::Join(ids, ","));
  return *stage;
}

State Service::Start(const std::vector<std::string>& ids) const {
  // A second helper would stage its own plan and remove, beside the first, what that one removes
  // (or what the user has unticked since): one start at a time, and none after a helper started.
  // The gate is held only around the flags, not while staging, so a refused call answers at once.
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    refused = gate->starting || gate->started;
    if (!refused) gate->starting = true;
  }
  if (refused) {
    State s;
    s.items = Preview().items;
    s.error = kAlreadyUnderWay;
    logf("[Uninstall] staging failed: " + s.error);
    return s;
  }
  auto staged = stageAndStart(ids);
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->starting = false;
    gate->started = staged.has_value();
  }
  State s;
  s.items = Preview().items;
  if (!staged) {
    s.error = staged.error().text;
    logf("[Uninstall] staging failed: " + s.error);
    return s;
  }
  s.started = true;
  s.message = kStartedMessage;
  logf("[Uninstall] helper is ready");
  return s;
}

Service NewService(std::function<std::string()> installRoot, std::function<core::Result<std::string>()> executable,
                   std::function<void(std::string_view line)> log) {
  Service s;
  s.installRoot = installRoot ? std::move(installRoot)
                              : std::function<std::string()>([] {
                                  return winpath::Join(core::Getenv("LOCALAPPDATA"), "Quillmere");
                                });
  s.executable = std::move(executable);
  s.log = std::move(log);
  s.isRunning = process::IsExecutableRunning;
  s.findVendor = [](const VendorProduct& v) { return winregistry::FindUninstallEntry(v.accepts, v.machineOnly); };
  return s;
}

}  // namespace uninstall
