#include "internal/uninstall/progress.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include "internal/platform/core/context.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/process/process.h"
#include "internal/uninstall/commands.h"

namespace uninstall {
namespace {

constexpr DWORD kWindowStyle = 0x10C00000;  // visible, caption, no system menu: no close button
constexpr DWORD kStatusStyle = 0x50000000;  // child, visible; left-aligned text

// The close message is swallowed, so Alt+F4 leaves the window up while the work runs.
LRESULT CALLBACK uninstallProgressWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) return 0;
  return ::DefWindowProcW(window, message, wParam, lParam);
}

struct ProgressWindow {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HWND status = nullptr;

  void Close() {
    if (window) ::DestroyWindow(window);
    window = status = nullptr;
    ::UnregisterClassW(std::wstring(kProgressWindowClass).c_str(), instance);
  }
};

core::Result<ProgressWindow> createUninstallProgressWindow() {
  ProgressWindow w;
  w.instance = ::GetModuleHandleW(nullptr);
  if (!w.instance) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Win32Error(gle));
  }
  const std::wstring className(kProgressWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = uninstallProgressWindowProc;
  wc.hInstance = w.instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = className.c_str();
  if (!::RegisterClassExW(&wc)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Win32Error(gle));
  }
  w.window = ::CreateWindowExW(0, className.c_str(), core::Widen(kProgressWindowTitle).c_str(), kWindowStyle,
                               CW_USEDEFAULT, CW_USEDEFAULT, 460, 150, nullptr, nullptr, w.instance, nullptr);
  if (!w.window) {
    const DWORD gle = ::GetLastError();
    ::UnregisterClassW(className.c_str(), w.instance);
    return core::Fail(core::Win32Error(gle));
  }
  w.status = ::CreateWindowExW(0, L"STATIC", core::Widen(kProgressFirstText).c_str(), kStatusStyle, 26, 48, 400, 54,
                               w.window, nullptr, w.instance, nullptr);
  if (!w.status) {
    const DWORD gle = ::GetLastError();
    w.Close();
    return core::Fail(core::Win32Error(gle));
  }
  // The dialog font instead of the old system font, so the text reads as in the system's own boxes.
  if (HGDIOBJ font = ::GetStockObject(DEFAULT_GUI_FONT))
    ::SendMessageW(w.status, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  ::ShowWindow(w.window, SW_SHOWNORMAL);
  ::UpdateWindow(w.window);
  return w;
}

void setUninstallProgressText(HWND control, const std::string& text) {
  if (!core::ValidUTF8(text)) return;  // a text the system cannot take is not shown
  ::SetWindowTextW(control, core::Widen(text).c_str());
}

// Every waiting message of the thread, for any of its windows; a quit message is not for us.
void pumpUninstallProgressMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

core::Status RunGuarded(const std::function<core::Status(const ProgressFunc&)>& work, const ProgressFunc& progress) {
  try {
    return work(progress);
  } catch (const std::exception& e) {
    return core::Fail(core::NewError(e.what()));
  }
}

}  // namespace

void LatestText::Put(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::optional<std::string> LatestText::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(text_, std::nullopt);
}

core::Status showUninstallProgress(const std::function<core::Status(const ProgressFunc& progress)>& work) {
  auto created = createUninstallProgressWindow();
  // No desktop to show it on: the work runs all the same, only without a display.
  if (!created) return RunGuarded(work, [](const std::string&) {});
  ProgressWindow w = *created;

  LatestText texts;
  std::mutex resultMu;
  std::optional<core::Status> result;
  std::thread worker([&] {
    core::Status st = RunGuarded(work, [&texts](const std::string& text) { texts.Put(text); });
    std::lock_guard lock(resultMu);
    result = std::move(st);
  });
  for (;;) {
    if (auto text = texts.Take()) setUninstallProgressText(w.status, *text);
    {
      std::lock_guard lock(resultMu);
      if (result) break;
    }
    pumpUninstallProgressMessages();
    ::Sleep(20);
  }
  worker.join();
  setUninstallProgressText(w.status, *result ? "卸载完成。" : "卸载失败，正在显示错误信息…");
  // The last text stays readable for a moment; the window keeps answering meanwhile.
  for (int waited = 0; waited < 850; waited += 25) {
    pumpUninstallProgressMessages();
    ::Sleep(25);
  }
  w.Close();
  return *result;
}

int SystemMessageBox(const std::string& title, const std::string& text, unsigned flags) {
  return ::MessageBoxW(nullptr, core::Widen(text).c_str(), core::Widen(title).c_str(), flags);
}

void showUninstallResult(const MessageBoxFunc& box, const std::string& title, const std::string& text, bool isError) {
  (void)box(title, text, isError ? kBoxError : kBoxInformation);  // only OK to choose
}

core::Status waitForVSCodeToClose(const ProgressFunc& progress, const std::function<bool()>& vscodeRunning,
                                  const MessageBoxFunc& box) {
  while (vscodeRunning()) {
    progress("请关闭 VS Code 后继续卸载…");
    const int answer =
        box("请关闭 VS Code",
            "VS Code 正在使用需要卸载的扩展或 Profile。\n\n请关闭全部 VS Code 窗口后点击“重试”继续；点击“取消”将终止本次卸载，"
            "不会删除任何已选内容。",
            kBoxRetryCancel);
    if (answer != kAnswerRetry) return core::Fail(core::NewError("已取消卸载：请关闭 VS Code 后重新执行卸载"));
  }
  return {};
}

core::Status waitForProcess(uint32_t pid, std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
  core::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!h) return {};  // gone already (or never ours to wait for)
  // In slices, so a cancel is seen while the program still runs and not only once the limit passed.
  constexpr int64_t kSliceMs = 200;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    const int64_t ms = std::clamp<int64_t>(cancelled ? std::min(left, kSliceMs) : left, 0, INFINITE - 1);
    switch (::WaitForSingleObject(h.get(), static_cast<DWORD>(ms))) {
      case WAIT_OBJECT_0:
        return {};
      case WAIT_TIMEOUT:
        if (cancelled && cancelled()) return core::Fail(core::NewError("卸载启动已取消"));
        if (left <= ms) return core::Fail(core::NewError("等待 Quillmere 退出超时"));
        break;
      default: {
        const DWORD gle = ::GetLastError();
        return core::Fail(core::Win32Error(gle));
      }
    }
  }
}

namespace {

// The image path of an open process, read through a handle with at least limited query rights.
core::Result<std::string> ImagePathOf(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Win32Error(gle));
  }
  return core::Narrow(std::wstring_view(buf.data(), size));
}

}  // namespace

core::Result<std::string> processImagePath(uint32_t pid) {
  core::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open process {}: {}", pid));
  }
  return ImagePathOf(h.get());
}

core::Status verifyParentExecutable(uint32_t pid, const std::string& expected) {
  core::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return {};  // ended already: there is nothing left to mistake for it
  // Ended, with a handle still open somewhere: no more a danger than one that is gone.
  if (DWORD code = 0; ::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) return {};
  auto image = ImagePathOf(h.get());
  if (!image) return core::Fail(core::Wrapf(image.error(), "无法读取卸载来源程序：{}"));
  if (core::ToLower(cleanPath(*image)) != core::ToLower(cleanPath(expected)))
    return core::Fail(core::NewError("卸载来源程序不匹配"));
  return {};
}

core::Status runDetachedAndWait(std::chrono::milliseconds limit, const std::string& program,
                                const std::vector<std::string>& args) {
  process::Command cmd{program, args};
  cmd.dir = winpath::Dir(program);
  process::HideWindow(&cmd);
  auto bounded = core::WithTimeout(core::Context::Background(), limit);
  auto out = process::RunCombined(cmd, bounded.ctx);  // the program is ended when the limit passes
  bounded.cancel();
  if (!out) return core::Fail(core::Wrapf(out.error(), "原厂卸载程序失败：{}"));
  if (out->exitCode == 0) return {};
  const core::Error cause = core::Errorf("exit status {}", out->exitCode);
  const std::string output = core::TrimSpace(process::DecodeCommandOutput(out->stdoutBytes));
  if (output.empty()) return core::Fail(core::Wrapf(cause, "原厂卸载程序失败：{}"));
  return core::Fail(core::WrapText(cause, "原厂卸载程序失败：" + cause.text + ": " + output));
}

}  // namespace uninstall
