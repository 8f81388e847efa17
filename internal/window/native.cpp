/*
 * Supplies the Windows side of the window: file and folder dialogs, a warning box, opening
 * addresses, and starting Edge or Chrome in app mode as the program's window. DefaultNative
 * bundles these as callables, so callers depend on the table and not on the functions. The dialogs
 * set up and tear down COM around each call, while the browser start looks for an executable,
 * centres the window and returns the new process id.
 */
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <string>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/process/process.h"
#include "internal/window/layout.h"
#include "internal/window/window.h"

namespace window {
namespace {

// COM for the dialogs lives on the calling worker thread for the length of one dialog.
struct ComApartment {
  HRESULT hr;
  ComApartment() : hr(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  // S_FALSE, for a thread already initialised in this mode, is a success too and must be balanced.
  // A failed call must not be, or it would undo someone else's initialisation.
  ~ComApartment() {
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

// Owns one reference and releases it at the end of the scope. Do not copy it: a copy takes no
// reference of its own, so both would release the same one. Call put() only while p is null, as it
// overwrites without releasing.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** put() { return &p; }
};

// Blocks until the dialog closes. An empty string stands for a cancelled dialog and for every
// failure alike.
std::string ShowOpenDialog(const std::string& startFolder, const std::string& title, bool folders,
                           const std::vector<FileFilter>& filters) {
  // Declared first so that it is destroyed last: the interface pointers below must be released
  // before COM is shut down on this thread.
  ComApartment com;
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.put()))))
    return "";
  FILEOPENDIALOGOPTIONS opts = 0;
  dialog->GetOptions(&opts);
  // Added to the dialog's default options. The first flag limits the choice to items with a file
  // system path, which the result is read as below; the second keeps browsing from changing the
  // process's working directory.
  opts |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  if (folders) opts |= FOS_PICKFOLDERS;
  else opts |= FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST;
  dialog->SetOptions(opts);
  const std::wstring wtitle = core::Widen(title);
  if (!wtitle.empty()) dialog->SetTitle(wtitle.c_str());
  std::vector<std::wstring> names, patterns;
  std::vector<COMDLG_FILTERSPEC> specs;
  for (const auto& f : filters) {
    names.push_back(core::Widen(f.displayName));
    patterns.push_back(core::Widen(f.pattern));
  }
  // The specs hold bare pointers into the strings, so they are filled only after both vectors have
  // stopped growing. A reallocation moves the strings, and a short one keeps its characters inside
  // the object. Both vectors must also outlive SetFileTypes.
  for (size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  // A start folder that cannot be resolved is not an error: the dialog then picks its own.
  if (!core::IsBlank(startFolder)) {
    ComPtr<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(core::Widen(core::TrimSpace(startFolder)).c_str(), nullptr,
                                                IID_IShellItem, reinterpret_cast<void**>(folder.put()))))
      dialog->SetFolder(folder.p);
  }
  if (FAILED(dialog->Show(nullptr))) return "";  // cancelled, or the dialog could not be shown
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return "";
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) return "";
  // The shell allocated the path, so it is copied before CoTaskMemFree.
  std::string out = core::Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

void ShellOpen(const std::string& url) {
  const std::wstring wurl = core::Widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Makes the call finish its launch work before it returns, as the calling thread may have no
  // message loop or may end soon after.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = wurl.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    // Read before anything else can overwrite the thread's last error.
    const DWORD gle = ::GetLastError();
    applog::Logf("[App] open URL failed: {}", core::SysErrorText(gle));
  }
}

// The null value name reads the key's default value. The size counts bytes, not characters, and a
// value too long for the buffer gives "" like a missing one.
std::string RegistryDefault(HKEY root, const std::wstring& sub) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, sub.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return "";
  return core::Narrow(buf);
}

// Edge, then Chrome: their App Paths entries, then their usual install folders.
std::string FindAppModeBrowser() {
  for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
    const std::wstring sub = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      const std::string path = core::TrimSpace(RegistryDefault(root, sub));
      // An entry left behind by an uninstalled browser fails the file check, and the search goes
      // on.
      if (!path.empty() && osutil::FileExists(path)) return path;
    }
  }
  const char* candidates[][3] = {
      {"ProgramFiles(x86)", "Microsoft\\Edge\\Application", "msedge.exe"},
      {"ProgramFiles", "Microsoft\\Edge\\Application", "msedge.exe"},
      {"ProgramFiles", "Google\\Chrome\\Application", "chrome.exe"},
      {"ProgramFiles(x86)", "Google\\Chrome\\Application", "chrome.exe"},
      {"LOCALAPPDATA", "Google\\Chrome\\Application", "chrome.exe"},
  };
  for (const auto& c : candidates) {
    const std::string base = core::TrimSpace(core::Getenv(c[0]));
    // Without its base folder a candidate would become a relative path.
    if (base.empty()) continue;
    const std::string path = winpath::Join(base, c[1], c[2]);
    if (osutil::FileExists(path)) return path;
  }
  return "";
}

void WriteStdout(const std::string& line) {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  ::FlushFileBuffers(h);
}

// Returns the process id of the browser it started, or 0 when the setting is "none" and no process
// exists. Any other non-empty setting is used as the browser without a search.
core::Result<uint32_t> OpenBrowserWindow(const std::string& url, const Options& opts) {
  std::string browser = core::TrimSpace(core::Getenv("QUILLMERE_BROWSER"));
  if (browser == "none") {
    // Someone else brings the browser (tests, headless runs): they need the address.
    WriteStdout(url + "\n");
    return 0u;
  }
  if (browser.empty()) browser = FindAppModeBrowser();
  if (browser.empty()) return core::Fail(core::Errorf("未找到 Microsoft Edge 或 Google Chrome：Quillmere 的窗口需要其中之一，请安装后重新打开。"));
  // Centre the window on the primary monitor's work area (sizes in device-independent pixels).
  int x = 0, y = 0;
  if (auto area = SystemWorkArea()) {
    // The work area is in physical pixels but opts is not, so the area is scaled first. At 192 DPI
    // a 2560 wide area starting at 0 becomes 1280, and a 1232 wide window gets x = 24.
    const double scale = 96.0 / (SystemDpi() == 0 ? 96 : SystemDpi());
    x = static_cast<int>(area->left * scale) + (static_cast<int>((area->right - area->left) * scale) - opts.width) / 2;
    y = static_cast<int>(area->top * scale) + (static_cast<int>((area->bottom - area->top) * scale) - opts.height) / 2;
  }
  process::Command cmd{browser,
                       {"--app=" + url, "--user-data-dir=" + opts.dataFolder,
                        "--window-size=" + std::to_string(opts.width) + "," + std::to_string(opts.height),
                        "--window-position=" + std::to_string(std::max(x, 0)) + "," + std::to_string(std::max(y, 0)),
                        "--no-first-run", "--no-default-browser-check"}};
  // Index 1 is the --user-data-dir switch, so this depends on the order of the list above.
  if (opts.dataFolder.empty()) cmd.args.erase(cmd.args.begin() + 1);
  auto child = process::Start(cmd);
  if (!child) return core::Fail(child.error());
  return child->Pid();
}

}  // namespace

Native DefaultNative() {
  Native n;
  n.chooseFolder = [](const std::string& start, const std::string& title) {
    return ShowOpenDialog(start, title, true, {});
  };
  n.chooseFile = [](const std::string& start, const std::string& title, const std::vector<FileFilter>& filters) {
    return ShowOpenDialog(start, title, false, filters);
  };
  // The box has no owner window, so the flags bring it to the front. It blocks the calling thread
  // until it is closed.
  n.warningBox = [](const std::string& title, const std::string& message) {
    ::MessageBoxW(nullptr, core::Widen(message).c_str(), core::Widen(title).c_str(),
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
  };
  n.openURL = ShellOpen;
  n.openWindow = OpenBrowserWindow;
  n.keepTitleBars = [](uint32_t pid, const Options& opts) {
    return KeepTitleBarsPainted(SystemTitleBarPainter(), pid, opts.activeTitleBar, opts.inactiveTitleBar);
  };
  return n;
}

}  // namespace window
