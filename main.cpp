// Quillmere's entry point: a Windows-subsystem program that reads its arguments as wide text and
// hands them to the mode dispatcher.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "internal/entry/console.h"
#include "internal/entry/entry.h"
#include "internal/platform/core/utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The start-up timing lines measure from here, before the command line is looked at.
  const auto processStart = entry::SteadyClock::now();

  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(core::Narrow(argv[i]));
    ::LocalFree(argv);
  }

  entry::AttachParentConsole();
  const int code = entry::Run(entry::NewEntry(), args, processStart);
  // End here rather than return: background tasks may still run, and static destructors must not
  // race them.
  ::ExitProcess(static_cast<UINT>(code));
}
