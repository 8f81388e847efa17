// The uninstaller inside the running program: the items that can be removed now, and the start of
// an uninstall, which stages a copy of the program with the plan in a fresh temporary folder and
// waits until that copy (the helper, run.h) is ready. Nothing is removed by the program itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/winregistry/winregistry.h"
#include "internal/uninstall/items.h"

namespace uninstall {

/// Whether the path lies in the folder where the system's store installs applications (a
/// "\windowsapps\" element, case ignored): such a program is removed by the store, not by us.
bool isPackageManagedExecutable(std::string_view path);

/// Checks every 50 ms whether the file exists, until it does or `limit` has passed:
/// "timed out waiting for uninstall helper".
core::Status waitForHelperReady(const std::string& path, std::chrono::milliseconds limit);

/// Whether the vendor has an installed-program entry whose command (the quiet one, else the plain
/// one) splits and names an existing program.
bool vendorUninstallerAvailable(const winregistry::UninstallInfo& entry);

/// Whether a start is under way or has started a helper. Shared by the copies of one service.
struct StartGate {
  std::mutex mu;
  bool starting = false;
  bool started = false;
};

/// Built once by the application object; its one state is the start gate.
struct Service {
  /// The install root; empty or giving "": <LOCALAPPDATA>\Quillmere.
  std::function<std::string()> installRoot;
  /// The running executable's full path.
  std::function<core::Result<std::string>()> executable;
  /// The application log, one line per call.
  std::function<void(std::string_view line)> log;

  // Seams with the real operations filled in by NewService.
  /// Whether a process of that image name runs.
  std::function<bool(std::string_view image)> isRunning;
  /// The vendor's installed-program entry.
  std::function<winregistry::UninstallInfo(const VendorProduct& vendor)> findVendor;
  /// How long Start waits for the helper's ready file.
  std::chrono::milliseconds readyLimit{std::chrono::seconds(12)};
  /// One start at a time, and none once a helper has started.
  std::shared_ptr<StartGate> gate = std::make_shared<StartGate>();

  /// The items that can be removed now, in the page's order.
  State Preview() const;
  /// Checks the choice and stages the helper; every answer carries a fresh Preview. Refused while
  /// another start is under way or after one has started a helper.
  State Start(const std::vector<std::string>& ids) const;

 private:
  std::string cleanInstallRoot() const;
  core::Result<std::string> stageAndStart(const std::vector<std::string>& ids) const;
  void logf(const std::string& line) const;
};

Service NewService(std::function<std::string()> installRoot, std::function<core::Result<std::string>()> executable,
                   std::function<void(std::string_view line)> log);

}  // namespace uninstall
