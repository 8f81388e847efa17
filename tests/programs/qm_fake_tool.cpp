// One fake for every outside program the environment job runs; it acts by the name it is started
// under (copies of it are published under each name):
//   arm-none-eabi-gcc.exe, make.exe  --version  writes a version line to standard output
//   openocd.exe --version                        writes it to standard error, as OpenOCD does
//   JLink.exe -ExitOnError                       the Commander banner, then exit code 1
//   JLink_Windows.exe /S                         installs J-Link (below)
//   explorer.exe <program>                       starts the program and returns, as Explorer
//                                                does with an executable it is handed
//   VSCodeSetup.exe                              installs the fake VS Code (below)
//   unins000.exe, Uninstall.exe                  VS Code's and J-Link's own uninstallers: remove
//                                                their installed-program entry (nothing else)
// Knobs, from the environment (children of ShellExecute and CreateProcess inherit it):
//   QUILLMERE_FAKE_EXIT=N        exit with N after the work (the installer) or instead of it (tools)
//   QUILLMERE_FAKE_REGISTER=1    the installers also write their installed-program entries, as
//                                the real ones do: J-Link's machine-wide, VS Code's for the user,
//                                each naming its uninstaller (a copy of this program)
//   QUILLMERE_FAKE_LOG=<file>    every start appends "<name> <args...>" to the file
//   QUILLMERE_FAKE_VSCODE_EXE=<file>  the fake VS Code program the VS Code installer lays down
//   QUILLMERE_FAKE_START_CODE=1       the VS Code installer opens a VS Code window at its end
// The VS Code installer waits a moment (a wizard), then lays down the fake VS Code in
// %LOCALAPPDATA%\Programs\Microsoft VS Code.
// The J-Link installer puts JLink.exe (a copy of this program) and a stock JLinkDevices.xml into
// %ProgramFiles%\SEGGER\JLink.
#include <windows.h>

#include <string>
#include <vector>

#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "tests/fakes/vscode/fake_vscode.h"

namespace {

void Put(DWORD which, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string OwnPath() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return core::Narrow(std::wstring_view(buf, n));
}

void Log(const std::string& name, const std::vector<std::string>& args) {
  const std::string file = core::Getenv("QUILLMERE_FAKE_LOG");
  if (file.empty()) return;
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  line += "\n";
  HANDLE h = ::CreateFileW(core::Widen(file).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  ::CloseHandle(h);
}

int ExitKnob(int otherwise) {
  const std::string v = core::Getenv("QUILLMERE_FAKE_EXIT");
  return v.empty() ? otherwise : std::stoi(v);
}

void SetString(HKEY key, const wchar_t* name, const std::string& value) {
  const std::wstring w = core::Widen(value);
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

// The installed-program entries of the fakes, as the real installers name them.
const wchar_t kJLinkEntry[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\SEGGER J-Link";
const wchar_t kVSCodeEntry[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{771FD6B0-FA20-440A-A002-3B3BAC16DC50}_is1";

bool CopySelf(const std::string& to) {
  return ::CopyFileW(core::Widen(OwnPath()).c_str(), core::Widen(to).c_str(), FALSE) != 0;
}

int InstallJLink(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "/S") return 2;  // only the silent install is ever asked for
  const std::string dir = winpath::Join(core::Getenv("ProgramFiles"), "SEGGER", "JLink");
  if (!core::MakeDirs(dir)) return 3;
  if (!::CopyFileW(core::Widen(OwnPath()).c_str(), core::Widen(winpath::Join(dir, "JLink.exe")).c_str(), FALSE))
    return 4;
  const std::string devices =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- installed by the fake J-Link installer -->\n<DataBase>\n"
      "  <Device>\n    <ChipInfo Vendor=\"ST\" Name=\"STM32F407VG\" Core=\"JLINK_CORE_CORTEX_M4\" />\n  </Device>\n"
      "</DataBase>\n";
  if (!core::WriteFileAtomic(winpath::Join(dir, "JLinkDevices.xml"), devices)) return 5;
  if (core::Getenv("QUILLMERE_FAKE_REGISTER") == "1") {
    if (!CopySelf(winpath::Join(dir, "Uninstall.exe"))) return 6;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kJLinkEntry, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      SetString(key, L"DisplayName", "SEGGER J-Link V7.94e");
      SetString(key, L"DisplayVersion", "V7.94e");
      SetString(key, L"DisplayIcon", "\"" + winpath::Join(dir, "JLink.exe") + "\",0");
      SetString(key, L"InstallLocation", dir);
      SetString(key, L"UninstallString", "\"" + winpath::Join(dir, "Uninstall.exe") + "\"");
      ::RegCloseKey(key);
    }
  }
  return ExitKnob(0);
}

bool StartPlain(const std::string& program, const std::string& arg) {
  std::wstring line = L"\"" + core::Widen(program) + L"\"";
  if (!arg.empty()) line += L" " + core::Widen(arg);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(core::Widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

int InstallVSCode() {
  ::Sleep(1000);  // the user clicks through the wizard
  const std::string source = core::Getenv("QUILLMERE_FAKE_VSCODE_EXE");
  if (source.empty()) return 2;
  auto vs = fakes::InstallFakeVSCode(fakes::DefaultVSCodeInstallDir(), winpath::Dir(source));
  if (!vs) return 3;
  if (core::Getenv("QUILLMERE_FAKE_REGISTER") == "1") {
    const std::string unins = winpath::Join(vs->installDir, "unins000.exe");
    if (!CopySelf(unins)) return 6;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kVSCodeEntry, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      SetString(key, L"DisplayName", "Microsoft Visual Studio Code (User)");
      SetString(key, L"DisplayIcon", vs->CodeExe());
      SetString(key, L"InstallLocation", vs->installDir + "\\");
      SetString(key, L"UninstallString", "\"" + unins + "\"");
      ::RegCloseKey(key);
    }
  }
  if (core::Getenv("QUILLMERE_FAKE_START_CODE") == "1") {
    if (!vs->SetScenario({{"codeExeSleepMs", 60000}})) return 4;
    if (!StartPlain(vs->CodeExe(), "--from-installer")) return 5;
  }
  return ExitKnob(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(core::Narrow(argv[i]));
  const std::string name = core::ToLowerASCII(winpath::Base(OwnPath()));
  Log(name, args);
  const bool version = args.size() == 1 && args[0] == "--version";
  if (name == "arm-none-eabi-gcc.exe" && version) {
    if (int code = ExitKnob(0); code != 0) return code;
    Put(STD_OUTPUT_HANDLE, "arm-none-eabi-gcc.exe (Arm GNU Toolchain 13.2.rel1) 13.2.1 20231009\r\nCopyright (C)\r\n");
    return 0;
  }
  if (name == "make.exe" && version) {
    if (int code = ExitKnob(0); code != 0) return code;
    Put(STD_OUTPUT_HANDLE, "GNU Make 4.4.1\r\nBuilt for x86_64-w64-mingw32\r\n");
    return 0;
  }
  if (name == "openocd.exe" && version) {
    if (int code = ExitKnob(0); code != 0) return code;
    Put(STD_ERROR_HANDLE, "Open On-Chip Debugger 0.12.0 (2023-01-14-23:37)\r\nLicensed under GNU GPL v2\r\n");
    return 0;
  }
  if (name == "jlink.exe") {
    Put(STD_OUTPUT_HANDLE, "SEGGER J-Link Commander V7.94e (Compiled Jan 15 2024 15:19:01)\r\nDLL version V7.94e\r\n");
    return 1;  // as J-Link does under -ExitOnError without a probe
  }
  if (name == "jlink_windows.exe") return InstallJLink(args);
  if (name == "explorer.exe") return args.size() == 1 && StartPlain(args[0], "") ? 0 : 1;
  if (name == "vscodesetup.exe") return InstallVSCode();
  // The vendors' uninstallers take their entry away; the files are the test's to look at.
  if (name == "unins000.exe") return ::RegDeleteKeyW(HKEY_CURRENT_USER, kVSCodeEntry) == ERROR_SUCCESS ? ExitKnob(0) : 7;
  if (name == "uninstall.exe") return ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kJLinkEntry) == ERROR_SUCCESS ? ExitKnob(0) : 7;
  return 100;
}
