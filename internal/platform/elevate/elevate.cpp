/*
 * Starts a program through the shell's elevation verb and turns its exit code into a result.
 * RunAndWait quotes the arguments into one parameter string, hands it to ShellExecuteExW, then
 * waits on the returned process handle in slices of 200 ms, looking at the context before each
 * slice. Leaving early closes the handle but does not stop the program.
 */
#include "internal/platform/elevate/elevate.h"

#include <windows.h>
#include <shellapi.h>

#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"

namespace elevate {

static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the shell's start record on 64-bit Windows");

std::string quoteWindowsArg(const std::string& arg) { return core::QuoteWindowsArg(arg); }
std::string quoteWindowsArgs(const std::vector<std::string>& args) { return core::QuoteWindowsArgs(args); }

namespace {

// Code 0 is replaced so that a failed call is not reported with the system's success code.
core::Error LastErrorOrInvalid(DWORD gle) { return gle != 0 ? core::Win32Error(gle) : core::InvalidArgumentError(); }

}  // namespace

core::Status RunAndWait(const core::Ctx& ctx, const std::string& program, const std::vector<std::string>& args) {
  const std::string params = quoteWindowsArgs(args);
  // A NUL would cut the text short at the system call: refuse it before anything starts.
  if (program.find('\0') != std::string::npos || params.find('\0') != std::string::npos)
    return core::Fail(core::InvalidArgumentError());
  const std::wstring wverb = L"runas";
  const std::wstring wfile = core::Widen(program);
  const std::wstring wparams = core::Widen(params);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS makes the shell hand back the process handle; without it there would
  // be nothing to wait on.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
  info.lpVerb = wverb.c_str();
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(LastErrorOrInvalid(gle));
  }
  core::UniqueHandle process(info.hProcess);
  // The shell can report success without a process handle, and then no exit code can be had.
  if (!process) return core::Fail(core::InvalidArgumentError());

  for (;;) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    const DWORD r = ::WaitForSingleObject(process.get(), 200);
    if (r == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (!::GetExitCodeProcess(process.get(), &code)) {
        const DWORD gle = ::GetLastError();
        return core::Fail(LastErrorOrInvalid(gle));
      }
      if (code == 0) return {};
      // The code is printed unsigned, so an exit with -1073741819 reads 3221225477.
      return core::Fail(core::Errorf("elevated process exited with code {}", static_cast<uint32_t>(code)));
    }
    if (r == WAIT_FAILED) {
      const DWORD gle = ::GetLastError();
      return core::Fail(LastErrorOrInvalid(gle));
    }
  }
}

}  // namespace elevate
