// What the uninstall helper shows and waits for: its own small progress window (it runs after the
// program's window has closed), the message boxes, the waits on other processes and the run of a
// vendor uninstaller. Everything here calls the Windows user interface and process functions
// directly; nothing uses the program's page window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace uninstall {

/// Takes one status text for the progress window.
using ProgressFunc = std::function<void(const std::string& text)>;

/// The window's class, title and first text.
inline constexpr std::wstring_view kProgressWindowClass = L"QuillmereUninstallProgressWindow";
inline constexpr std::string_view kProgressWindowTitle = "正在卸载 Quillmere";
inline constexpr std::string_view kProgressFirstText = "正在准备卸载，请勿关闭此窗口…";

/// A slot of one text between the work and the window: a newer text replaces one not yet taken,
/// so the window only ever shows the newest.
class LatestText {
 public:
  void Put(std::string text);
  std::optional<std::string> Take();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
};

/// Runs `work` on a task of its own while the progress window is shown and pumped on the calling
/// thread, which must be the one that creates, pumps and destroys it; gives the work's result.
/// When the window cannot be created (no desktop), the work runs right here without a display.
core::Status showUninstallProgress(const std::function<core::Status(const ProgressFunc& progress)>& work);

/// Message box flags as the system defines them.
inline constexpr unsigned kBoxError = 0x10010;        // OK, error icon, to the foreground
inline constexpr unsigned kBoxInformation = 0x10040;  // OK, information icon, to the foreground
inline constexpr unsigned kBoxRetryCancel = 0x10035;  // Retry and Cancel, warning icon, to the foreground
inline constexpr int kAnswerRetry = 4;                // IDRETRY

/// Shows a message box without owner window and gives the button chosen.
using MessageBoxFunc = std::function<int(const std::string& title, const std::string& text, unsigned flags)>;
/// The system's MessageBoxW.
int SystemMessageBox(const std::string& title, const std::string& text, unsigned flags);

/// The closing box: error or information icon, answer not used.
void showUninstallResult(const MessageBoxFunc& box, const std::string& title, const std::string& text, bool isError);

/// While a Code.exe runs: says so, asks the user to close VS Code (Retry checks again, anything else
/// ends with "已取消卸载：请关闭 VS Code 后重新执行卸载"). Returns at once when none runs.
core::Status waitForVSCodeToClose(const ProgressFunc& progress, const std::function<bool()>& vscodeRunning,
                                  const MessageBoxFunc& box);

/// Waits for the process to end, at most `limit`: "等待 Quillmere 退出超时" on the time-out. A process
/// that cannot be opened counts as ended. `cancelled`, when given, is asked about five times a
/// second while the process runs; once it says yes, the wait ends at once with "卸载启动已取消".
core::Status waitForProcess(uint32_t pid, std::chrono::milliseconds limit,
                            const std::function<bool()>& cancelled = {});

/// The full path of the program a running process was started from, in Win32 form; an error when
/// the process cannot be opened or its image cannot be read.
core::Result<std::string> processImagePath(uint32_t pid);

/// The process, while it can still be opened, must run `expected` (paths compared cleaned, case
/// ignored): "卸载来源程序不匹配" otherwise, "无法读取卸载来源程序：%w" when its image cannot be read.
core::Status verifyParentExecutable(uint32_t pid, const std::string& expected);

/// Runs the program hidden in its own folder, output of both streams collected, and waits at most
/// `limit` (then the program is ended). Exit code 0 is success; otherwise
/// "原厂卸载程序失败：<cause>: <output>" ("原厂卸载程序失败：<cause>" without output).
core::Status runDetachedAndWait(std::chrono::milliseconds limit, const std::string& program,
                                const std::vector<std::string>& args);

}  // namespace uninstall
