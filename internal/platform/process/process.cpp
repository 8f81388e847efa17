#include "internal/platform/process/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/platform/core/cmdline.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace process {
namespace {

std::string CmdExePath() {
  std::string comspec = core::TrimSpace(core::Getenv("ComSpec"));
  if (!comspec.empty()) return comspec;
  std::string root = core::TrimSpace(core::Getenv("SystemRoot"));
  if (root.empty()) root = "C:\\Windows";
  return winpath::Join(root, "System32", "cmd.exe");
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += core::Widen(e);
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

core::Error ExitFailure(uint32_t code, std::string stderrBytes) {
  core::Error e = core::Errorf("exit status {}", code);
  e.payload = ExitError{code, std::move(stderrBytes)};
  return e;
}

struct Pipe {
  core::UniqueHandle read, write;
};

// A pipe whose read end works overlapped, so a read can be given up: a grandchild that inherited
// the write end may keep it open long after the child has ended.
core::Result<Pipe> MakePipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\quillmere-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
  HANDLE r = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "CreateNamedPipeW: {}"));
  }
  Pipe p;
  p.read.reset(r);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};  // only the child's end is inherited
  HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open pipe: {}"));
  }
  p.write.reset(w);
  return p;
}

// Keeps at most `limit` bytes of what is read; the rest is read and dropped, so the child never
// blocks on a full pipe.
void Keep(std::string* out, const char* data, size_t n, size_t limit) {
  if (out->size() < limit) out->append(data, std::min(n, limit - out->size()));
}

// Reads until the writers are gone or `stop` is set; after a stop, what the pipe still holds is
// taken too.
void ReadAll(HANDLE h, HANDLE stop, std::string* out, size_t limit) {
  core::UniqueHandle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev) return;
  char buf[8192];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ::ResetEvent(ev.get());
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, &ov)) {
      const DWORD gle = ::GetLastError();
      if (gle != ERROR_IO_PENDING) return;  // broken pipe: every writer has gone
      HANDLE waits[2] = {ev.get(), stop};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(h, &ov);
        if (::GetOverlappedResult(h, &ov, &n, TRUE) && n > 0) Keep(out, buf, n, limit);
        DWORD avail = 0;
        while (::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
          OVERLAPPED ov2{};
          ov2.hEvent = ev.get();
          ::ResetEvent(ev.get());
          DWORD got = 0;
          const DWORD want = std::min<DWORD>(avail, sizeof buf);
          if (!::ReadFile(h, buf, want, &got, &ov2) && !::GetOverlappedResult(h, &ov2, &got, TRUE)) break;
          if (got == 0) break;
          Keep(out, buf, got, limit);
        }
        return;
      }
      if (!::GetOverlappedResult(h, &ov, &n, FALSE)) return;
    }
    if (n == 0) continue;
    Keep(out, buf, n, limit);
  }
}

}  // namespace

void HideWindow(Command* cmd) {
  if (cmd == nullptr) return;
  cmd->hideWindow = true;
  cmd->creationFlags |= kCreateNoWindow;
}

void DetachHidden(Command* cmd) {
  if (cmd == nullptr) return;
  cmd->hideWindow = true;
  cmd->creationFlags |= kCreateNoWindow | kDetachedProcess | kCreateNewProcessGroup;
}

void DetachGUI(Command* cmd) {
  if (cmd == nullptr) return;
  cmd->creationFlags |= kCreateNewProcessGroup;
}

core::Result<std::string> BuildCommandLine(const Command& cmd) { return CommandLineFor(cmd, CmdExePath()); }

Child::Child(Child&& o) noexcept : process_(std::exchange(o.process_, nullptr)), pid_(o.pid_) {}
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (process_) ::CloseHandle(process_);
    process_ = std::exchange(o.process_, nullptr);
    pid_ = o.pid_;
  }
  return *this;
}
Child::~Child() {
  if (process_) ::CloseHandle(process_);
}

core::Result<uint32_t> Child::Wait(const core::Ctx& ctx) {
  // The cancel callback owns the event as much as this call does: removing the callback does not
  // wait for one that is running on another thread, so the handle must outlive both.
  auto ended = std::make_shared<core::UniqueHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!*ended) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "CreateEventW: {}"));
  }
  const uint64_t token = ctx->OnDone([ended] { ::SetEvent(ended->get()); });
  core::ScopeExit unregister{[&] { ctx->RemoveOnDone(token); }};
  HANDLE handles[2] = {static_cast<HANDLE>(process_), ended->get()};
  const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r == WAIT_OBJECT_0 + 1) return core::Fail(*ctx->Err());
  if (r != WAIT_OBJECT_0) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "wait for process: {}"));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "GetExitCodeProcess: {}"));
  }
  return static_cast<uint32_t>(code);
}

void Child::Kill(uint32_t code) {
  if (process_) ::TerminateProcess(process_, code);  // fails only when it has ended already
}

core::Result<Child> StartWithHandles(const Command& cmd, void* stdIn, void* stdOut, void* stdErr) {
  auto line = BuildCommandLine(cmd);
  if (!line) return core::Fail(line.error());
  std::wstring wline = core::Widen(*line);  // mutable copy: CreateProcessW may write into it
  std::wstring wapp;
  if (IsBatchFile(cmd.program)) wapp = core::Widen(CmdExePath());
  const std::wstring wdir = core::Widen(cmd.dir);
  std::wstring envBlock;
  if (cmd.env) envBlock = EnvironmentBlock(*cmd.env);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (cmd.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::vector<HANDLE> inherit;
  const bool redirect = stdIn || stdOut || stdErr;
  if (redirect) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = stdIn;
    si.StartupInfo.hStdOutput = stdOut;
    si.StartupInfo.hStdError = stdErr;
    for (HANDLE h : {static_cast<HANDLE>(stdIn), static_cast<HANDLE>(stdOut), static_cast<HANDLE>(stdErr)})
      if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  DWORD flags = cmd.creationFlags | CREATE_UNICODE_ENVIRONMENT;
  // Inherit exactly the handles handed to the child, never every inheritable handle of ours.
  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  bool attrsReady = false;
  core::ScopeExit freeAttrs{[&] {
    if (attrsReady) ::DeleteProcThreadAttributeList(attrs);
  }};
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size; fails by design
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "InitializeProcThreadAttributeList: {}"));
    }
    attrsReady = true;
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "UpdateProcThreadAttribute: {}"));
    }
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(wapp.empty() ? nullptr : wapp.c_str(), wline.data(), nullptr, nullptr,
                        inherit.empty() ? FALSE : TRUE, flags, cmd.env ? envBlock.data() : nullptr,
                        wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "start {}: {}", cmd.program));
  }
  Child c;
  // A start that reports success without a process handle (Wine hands a program of the host
  // system, named by its Z: path, to that system this way) has filled in nothing else either: the
  // thread handle and the id are what an earlier start left there. That thread handle was closed
  // long ago and its value may now be another handle of ours, so nothing of it is closed or kept;
  // the child is one whose end cannot be waited for.
  if (!pi.hProcess) return c;
  ::CloseHandle(pi.hThread);
  c.process_ = pi.hProcess;
  c.pid_ = pi.dwProcessId;
  return c;
}

core::Result<Child> Start(const Command& cmd) { return StartWithHandles(cmd, nullptr, nullptr, nullptr); }

namespace {

// Runs the child to its end with its output on pipes of ours: standard error on its own pipe, or
// on the standard output pipe when `combined` (one pipe keeps the order in which they were
// written).
core::Result<Output> RunPiped(const Command& cmd, const core::Ctx& ctx, bool combined,
                              const std::function<void(const Child&)>& started = {},
                              size_t outputLimit = kNoOutputLimit) {
  auto out = MakePipe();
  if (!out) return core::Fail(out.error());
  core::Result<Pipe> err = Pipe{};
  if (!combined) {
    err = MakePipe();
    if (!err) return core::Fail(err.error());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  core::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                     nullptr));
  auto child = StartWithHandles(cmd, nul ? nul.get() : nullptr, out->write.get(),
                                combined ? out->write.get() : err->write.get());
  // The child holds its own copies now; ours must go, or the reads never see the end.
  out->write.reset();
  err->write.reset();
  nul.reset();
  if (!child) return core::Fail(child.error());
  if (started) started(*child);
  Output result;
  // Both streams are drained at once: a child that fills one pipe while we read the other would
  // otherwise block for ever.
  core::UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::mutex mu;
  std::condition_variable cv;
  int readersLeft = combined ? 1 : 2;
  const auto reader = [&](HANDLE h, std::string* into) {
    ReadAll(h, stop.get(), into, outputLimit);
    std::lock_guard lock(mu);
    --readersLeft;
    cv.notify_all();
  };
  std::thread outReader(reader, out->read.get(), &result.stdoutBytes);
  std::thread errReader;
  if (!combined) errReader = std::thread(reader, err->read.get(), &result.stderrBytes);
  auto code = child->Wait(ctx);
  if (!code) {
    child->Kill();
    ::WaitForSingleObject(child->Handle(), 5000);
  }
  {
    // Once the child has ended its output ends too, unless a process it started still holds the
    // pipes: that one is not waited for.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return readersLeft == 0; })) ::SetEvent(stop.get());
  }
  outReader.join();
  if (errReader.joinable()) errReader.join();
  if (!code) return core::Fail(code.error());
  result.exitCode = *code;
  return result;
}

}  // namespace

core::Result<Output> Run(const Command& cmd, const core::Ctx& ctx) { return RunPiped(cmd, ctx, false); }

core::Result<Output> RunCombined(const Command& cmd, const core::Ctx& ctx,
                                 const std::function<void(const Child&)>& started, size_t outputLimit) {
  return RunPiped(cmd, ctx, true, started, outputLimit);
}

core::Result<std::string> OutputHidden(const std::string& program, const std::vector<std::string>& args) {
  Command cmd{program, args};
  HideWindow(&cmd);
  auto out = Run(cmd);
  if (!out) return core::Fail(out.error());
  if (out->exitCode != 0) return core::Fail(ExitFailure(out->exitCode, std::move(out->stderrBytes)));
  return std::move(out->stdoutBytes);
}

bool IsExecutableRunning(std::string_view imageName) {
  const std::wstring want = core::Widen(core::TrimSpace(imageName));
  if (want.empty()) return false;
  core::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snap.get(), &entry)) return false;
  do {
    const size_t len = wcsnlen(entry.szExeFile, MAX_PATH);
    const std::wstring name(entry.szExeFile, len);
    if (::CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), want.c_str(),
                               static_cast<int>(want.size()), TRUE) == CSTR_EQUAL)
      return true;
  } while (::Process32NextW(snap.get(), &entry));
  return false;
}

namespace {

uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t CreationTimeOf(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return FileTimeValue(created);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses(std::string_view imageName) {
  std::vector<ProcessEntry> out;
  const std::wstring want = core::Widen(core::TrimSpace(imageName));
  core::UniqueFile snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snap.get(), &entry)) return out;
  do {
    const std::wstring name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    if (!want.empty() && ::CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), want.c_str(),
                                                static_cast<int>(want.size()), TRUE) != CSTR_EQUAL)
      continue;
    ProcessEntry p;
    p.pid = entry.th32ProcessID;
    p.image = core::Narrow(name);
    if (HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      p.createdAt = CreationTimeOf(h);
      ::CloseHandle(h);
    }
    out.push_back(std::move(p));
  } while (::Process32NextW(snap.get(), &entry));
  return out;
}

uint64_t SystemTimeNow() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  return FileTimeValue(ft);
}

HeldProcess::HeldProcess(HeldProcess&& o) noexcept : process_(std::exchange(o.process_, nullptr)), pid_(o.pid_) {}
HeldProcess& HeldProcess::operator=(HeldProcess&& o) noexcept {
  if (this != &o) {
    if (process_) ::CloseHandle(process_);
    process_ = std::exchange(o.process_, nullptr);
    pid_ = o.pid_;
  }
  return *this;
}
HeldProcess::~HeldProcess() {
  if (process_) ::CloseHandle(process_);
}

std::optional<uint32_t> HeldProcess::ExitCode() const {
  // The end is read from the handle's state, not from the code: a program may exit with 259,
  // the value GetExitCodeProcess also gives while it runs.
  if (!process_ || ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
  return static_cast<uint32_t>(code);
}

core::Result<HeldProcess> HoldProcess(const ProcessEntry& p) {
  HANDLE raw = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
  if (!raw) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "OpenProcess({}): {}", p.pid));
  }
  HeldProcess held;
  held.process_ = raw;
  held.pid_ = p.pid;
  if (p.createdAt != 0 && CreationTimeOf(raw) != p.createdAt)
    return core::Fail(core::Errorf("process {} is no longer the one that was listed", p.pid));
  return held;
}

core::Status EndProcess(const ProcessEntry& p, uint32_t code) {
  HANDLE raw = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
  if (!raw) return core::Fail(core::Win32Error(::GetLastError()));
  core::UniqueHandle h(raw);
  // Checked on the handle that ends it: while it is open the id cannot pass to another process.
  if (p.createdAt != 0 && CreationTimeOf(h.get()) != p.createdAt)
    return core::Fail(core::Errorf("process {} is no longer the one that was listed", p.pid));
  if (!::TerminateProcess(h.get(), code)) return core::Fail(core::Win32Error(::GetLastError()));
  return {};
}

}  // namespace process
