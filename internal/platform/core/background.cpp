/*
 * Go moves the task to the heap and passes its address to RunTask, which deletes it after the run.
 */
#include "internal/platform/core/background.h"

#include <windows.h>

#include <exception>
#include <memory>

#include "internal/platform/core/syserror.h"

namespace core {
namespace {

DWORD WINAPI RunTask(LPVOID arg) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
  try {
    (*task)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

Status Go(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  HANDLE thread = ::CreateThread(nullptr, 0, RunTask, owned.get(), 0, nullptr);
  if (!thread) return Fail(Wrapf(Win32Error(::GetLastError()), "start background task: {}"));
  // A fast thread may already have deleted the task, so owned only lets go of it; if CreateThread
  // failed, owned deletes it.
  owned.release();  // the thread owns it now
  ::CloseHandle(thread);
  return {};
}

}  // namespace core
