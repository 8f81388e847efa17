#include "internal/window/titlebar.h"

#include <windows.h>

#include <future>
#include <thread>

namespace window {
namespace {

bool SetWindowManagerColour(uintptr_t window, ColourAttribute attribute, uint32_t colour) {
  // Looked up, not linked: the program starts on systems whose window manager lacks the call, and
  // only from the system folder, so no file beside the program stands in for it.
  using Fn = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const Fn fn = [] {
    HMODULE dwm = ::LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return dwm ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmSetWindowAttribute"))) : nullptr;
  }();
  if (!fn) return false;
  const COLORREF value = colour;
  return SUCCEEDED(fn(reinterpret_cast<HWND>(window), static_cast<DWORD>(attribute), &value, sizeof value));
}

struct WindowSearch {
  DWORD pid;
  std::vector<uintptr_t> found;
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != search->pid || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr) return TRUE;
  if ((::GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) != WS_CAPTION) return TRUE;
  search->found.push_back(reinterpret_cast<uintptr_t>(window));
  return TRUE;
}

// The hook's callback carries no data of its own: each watching thread keeps its painting here.
thread_local const std::function<void()>* repaintOnThisThread = nullptr;

void CALLBACK ForegroundChanged(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (repaintOnThisThread) (*repaintOnThisThread)();
}

}  // namespace

TitleBarPainter SystemTitleBarPainter() {
  TitleBarPainter p;
  p.setColour = SetWindowManagerColour;
  p.windowsOf = TopLevelWindowsOf;
  p.foreground = [] { return reinterpret_cast<uintptr_t>(::GetForegroundWindow()); };
  return p;
}

std::vector<uintptr_t> TopLevelWindowsOf(uint32_t pid) {
  WindowSearch search{pid, {}};
  ::EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void PaintTitleBars(const TitleBarPainter& painter, uint32_t pid, const TitleBarColours& active,
                    const TitleBarColours& inactive) {
  if (!painter.windowsOf || !painter.setColour) return;
  const uintptr_t front = painter.foreground ? painter.foreground() : 0;
  for (const uintptr_t w : painter.windowsOf(pid)) {
    const TitleBarColours& c = w == front ? active : inactive;
    // Where the system offers no custom caption colours it refuses each one, and its own stay:
    // nothing to undo, so the answers are not looked at.
    (void)painter.setColour(w, ColourAttribute::Caption, c.caption);
    (void)painter.setColour(w, ColourAttribute::Text, c.text);
    (void)painter.setColour(w, ColourAttribute::Border, c.border);
  }
}

std::function<void()> KeepTitleBarsPainted(TitleBarPainter painter, uint32_t pid, TitleBarColours active,
                                           TitleBarColours inactive) {
  std::promise<DWORD> started;
  std::future<DWORD> threadId = started.get_future();
  std::shared_ptr<std::thread> watcher;
  try {
    watcher = std::make_shared<std::thread>([painter = std::move(painter), pid, active, inactive, &started] {
    // The thread's message queue exists before its id is handed out, so a stop posted at once
    // is not lost.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    const std::function<void()> repaint = [&] { PaintTitleBars(painter, pid, active, inactive); };
    repaintOnThisThread = &repaint;
    // Out of context: the system calls back on this thread's message loop, never inside the
    // browser. Without the hook the first painting stays as it is.
    HWINEVENTHOOK hook = ::SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                           ForegroundChanged, 0, 0, WINEVENT_OUTOFCONTEXT);
    repaint();
    started.set_value(::GetCurrentThreadId());
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (hook) ::UnhookWinEvent(hook);
    repaintOnThisThread = nullptr;
    });
  } catch (const std::system_error&) {
    return [] {};  // no thread for it: the title bars keep the system's colours
  }
  const DWORD id = threadId.get();
  return [watcher, id] {
    if (!watcher->joinable()) return;
    ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    watcher->join();
  };
}

}  // namespace window
