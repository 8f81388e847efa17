#include "tests/support/testutil.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/platform/core/context.h"
#include "internal/platform/core/env.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/platform/process/process.h"

namespace testutil {

std::string ProgramDir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return winpath::Dir(core::Narrow(std::wstring(buf, n)));
}

std::string HelperProgram(const std::string& name) { return winpath::Join(ProgramDir(), name + ".exe"); }

bool TryStartAgain(const std::string& program, bool refused, const std::string& why, int attempt) {
  constexpr int kTries = 5;
  if (!refused || attempt >= kTries) return false;
  std::fprintf(stderr, "[test] Wine refused to start %s (%s); start %d of %d follows in %d s\n", program.c_str(),
               why.c_str(), attempt + 1, kTries, attempt);
  std::fflush(stderr);
  ::Sleep(static_cast<DWORD>(attempt) * 1000);
  return true;
}

bool TryAgainAfterRefusal(const std::string& program, const core::Error& error, int attempt) {
  return TryStartAgain(program, error.Is(core::Win32Error(ERROR_INTERNAL_ERROR)), error.text, attempt);
}

core::Result<process::Child> StartProgram(const process::Command& cmd) {
  for (int attempt = 1;; ++attempt) {
    auto child = process::Start(cmd);
    if (child || !TryAgainAfterRefusal(cmd.program, child.error(), attempt)) return child;
  }
}

core::Result<process::Output> RunProgram(const process::Command& cmd, const core::Ctx& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto out = process::Run(cmd, ctx);
    if (out || !TryAgainAfterRefusal(cmd.program, out.error(), attempt)) return out;
  }
}

bool SetModTimeAgo(const std::string& path, long long secondsAgo) {
  HANDLE f = ::CreateFileW(core::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const uint64_t t = process::SystemTimeNow() - static_cast<uint64_t>(secondsAgo) * 10'000'000;
  const FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  const bool set = ::SetFileTime(f, nullptr, nullptr, &ft) != 0;
  ::CloseHandle(f);
  return set;
}

std::string MakeTempSubdir(const std::string& name) {
  const std::string dir = winpath::Join(TestTempDir(), name);
  RemoveTree(dir);
  (void)core::MakeDirs(dir);
  return dir;
}

void WriteTextFile(const std::string& path, const std::string& bytes) {
  (void)core::MakeDirs(winpath::Dir(path));
  (void)core::WriteFileAtomic(path, bytes);
}

std::string ReadTextFile(const std::string& path) {
  auto r = core::ReadFile(path);
  return r ? *r : std::string();
}

std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (auto entries = core::ReadDir(dir))
    for (const auto& e : *entries) {
      const std::string path = winpath::Join(dir, e.name);
      if (!e.isDir) {
        out[e.name] = ReadTextFile(path);
        continue;
      }
      for (auto& [relative, bytes] : FilesBelow(path)) out[e.name + "\\" + relative] = std::move(bytes);
    }
  return out;
}

void RemoveTree(const std::string& path) { (void)ownedtree::RemoveAll(path); }

std::string SmallVolumeRoot() { return core::Getenv("QUILLMERE_TEST_SMALL_VOLUME"); }

void FillVolume(const std::string& path) {
  HANDLE f = ::CreateFileW(core::FilePathW(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  // Large writes first, then small ones for the last free bytes.
  for (DWORD size = 1u << 20; size >= 512; size /= 2) {
    const std::string block(size, 'f');
    DWORD n = 0;
    while (::WriteFile(f, block.data(), size, &n, nullptr) && n == size) {
    }
  }
  ::FlushFileBuffers(f);
  ::CloseHandle(f);
}

void EnvScope::Set(const std::string& name, const std::string& value) {
  saved_.emplace_back(name, core::Getenv(name));
  core::Setenv(name, value);
}

EnvScope::~EnvScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) core::Setenv(it->first, it->second);
}

std::string ShortPathName(const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetShortPathNameW(core::Widen(path).c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return core::Narrow(std::wstring_view(buf.data(), n));
    buf.assign(n, L'\0');
  }
}

UserEnvironmentLock::UserEnvironmentLock() {
  mutex_ = ::CreateMutexW(nullptr, FALSE, L"Local\\QuillmereTests.UserEnvironment");
  // A holder that ended without letting go leaves the lock abandoned, which hands it over too.
  if (mutex_ != nullptr) ::WaitForSingleObject(mutex_, INFINITE);
}

UserEnvironmentLock::~UserEnvironmentLock() {
  if (mutex_ == nullptr) return;
  ::ReleaseMutex(mutex_);
  ::CloseHandle(mutex_);
}

std::string SourceDir() {
  std::string source = std::string("Z:") + QUILLMERE_SOURCE_DIR;
  for (char& c : source)
    if (c == '/') c = '\\';
  return source;
}

}  // namespace testutil

namespace testutil {
namespace {

// REPARSE_DATA_BUFFER's mount-point form, which the SDK headers of MinGW do not declare.
struct MountPointBuffer {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset, substituteLength, printOffset, printLength;
  WCHAR paths[1];
};

bool MakeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(core::Widen(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(core::Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool ok = false;
  if (h != INVALID_HANDLE_VALUE) {
    const std::wstring substitute = L"\\??\\" + core::Widen(winpath::Clean(target));
    const std::wstring print = core::Widen(winpath::Clean(target));
    const size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(WCHAR);
    std::string buf(offsetof(MountPointBuffer, paths) + pathBytes, '\0');
    auto* r = reinterpret_cast<MountPointBuffer*>(buf.data());
    r->tag = IO_REPARSE_TAG_MOUNT_POINT;
    r->dataLength = static_cast<USHORT>(8 + pathBytes);
    r->substituteLength = static_cast<USHORT>(substitute.size() * sizeof(WCHAR));
    r->printOffset = static_cast<USHORT>((substitute.size() + 1) * sizeof(WCHAR));
    r->printLength = static_cast<USHORT>(print.size() * sizeof(WCHAR));
    std::memcpy(r->paths, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(reinterpret_cast<char*>(r->paths) + r->printOffset, print.c_str(), (print.size() + 1) * sizeof(WCHAR));
    DWORD n = 0;
    ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &n,
                           nullptr) != 0;
    ::CloseHandle(h);
  }
  if (!ok) ::RemoveDirectoryW(core::Widen(link).c_str());
  return ok;
}

// The host path of a Windows path under Wine; "" elsewhere.
std::string HostPath(const std::string& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  const auto convert =
      reinterpret_cast<Convert>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return "";
  char* host = convert(core::Widen(path).c_str());
  if (!host) return "";
  std::string out = host;
  ::HeapFree(::GetProcessHeap(), 0, host);
  return out;
}

// Runs a program of the host system (Wine starts one named by its Z: path). Wine gives no handle
// to such a program, so its end shows only as the end of its output, which Run waits for two
// seconds at most (half a minute bounds a wait on a handle, where one is given). Callers look at
// the effect, not at the outcome.
void RunHost(const std::string& program, const std::vector<std::string>& args) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  (void)process::Run(process::Command{"Z:" + winpath::FromSlash(program), args}, ctx);
  cancel();
}

}  // namespace

bool MakeDirectoryLink(const std::string& link, const std::string& target) {
  if (MakeJunction(link, target)) return true;
  const std::string hostTarget = HostPath(target), hostParent = HostPath(winpath::Dir(link));
  if (hostTarget.empty() || hostParent.empty()) return false;
  // The exit code of a host program is not meaningful under Wine, and the wait on one can return
  // before it has done its work: the link itself tells.
  RunHost("/bin/ln", {"-s", hostTarget, hostParent + "/" + winpath::Base(link)});
  const auto made = [&] {
    auto info = core::Stat(link);
    return info && info->isLink;
  };
  for (int i = 0; i < 1000 && !made(); ++i) ::Sleep(10);  // ten seconds for a busy machine
  return made();
}

bool MakeFolderLink(const std::string& link, const std::string& target) {
  const std::wstring wlink = core::Widen(link);
  const auto isLink = [&] {
    const DWORD a = ::GetFileAttributesW(wlink.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (::CreateSymbolicLinkW(wlink.c_str(), core::Widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isLink())
    return true;
  const std::string hostTarget = HostPath(target), hostParent = HostPath(winpath::Dir(link));
  if (hostTarget.empty() || hostParent.empty()) return false;
  RunHost("/bin/ln", {"-s", hostTarget, hostParent + "/" + winpath::Base(link)});
  // The wait on a host program can return early; five seconds for a busy machine.
  for (int i = 0; i < 500 && !isLink(); ++i) ::Sleep(10);
  return isLink();
}

bool MakeFileLink(const std::string& link, const std::string& target) {
  const auto exists = [&] { return ::GetFileAttributesW(core::FilePathW(link).c_str()) != INVALID_FILE_ATTRIBUTES; };
  if (::CreateSymbolicLinkW(core::FilePathW(link).c_str(), core::Widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      exists())
    return true;
  // A relative target stays relative to the link's folder, as the system's own link keeps it.
  std::string hostTarget = winpath::IsAbs(target) ? HostPath(target) : target;
  if (!winpath::IsAbs(target)) std::replace(hostTarget.begin(), hostTarget.end(), '\\', '/');
  const std::string hostParent = HostPath(winpath::Dir(link));
  if (hostTarget.empty() || hostParent.empty()) return false;
  RunHost("/bin/ln", {"-s", hostTarget, hostParent + "/" + winpath::Base(link)});
  // The wait on a host program can return early; ten seconds for a busy machine.
  for (int i = 0; i < 1000 && !exists(); ++i) ::Sleep(10);
  return exists();
}

bool RenameOnHost(const std::string& from, const std::string& to) {
  const std::string hostFrom = HostPath(from), hostTo = HostPath(to);
  if (!hostFrom.empty() && !hostTo.empty()) RunHost("/bin/mv", {hostFrom, hostTo});
  else (void)core::Rename(from, to);
  const auto there = [&] { return ::GetFileAttributesW(core::FilePathW(to).c_str()) != INVALID_FILE_ATTRIBUTES; };
  for (int i = 0; i < 1000 && !there(); ++i) ::Sleep(10);  // the wait on a host program can return early
  return there();
}

void RemoveDirectoryLink(const std::string& link) {
  // Under Wine the host's own rm: Wine's RemoveDirectoryW goes through a host link to the folder.
  if (const std::string hostParent = HostPath(winpath::Dir(link)); !hostParent.empty()) {
    RunHost("/bin/rm", {"-f", hostParent + "/" + winpath::Base(link)});
    return;
  }
  (void)::RemoveDirectoryW(core::Widen(link).c_str());
}

void RemoveFileLink(const std::string& link) {
  if (const std::string hostParent = HostPath(winpath::Dir(link)); !hostParent.empty()) {
    RunHost("/bin/rm", {"-f", hostParent + "/" + winpath::Base(link)});
    return;
  }
  (void)::DeleteFileW(core::FilePathW(link).c_str());  // a link that is already gone is as good
}

}  // namespace testutil

namespace testutil {

namespace {

// Under Wine: waits (25 seconds at most) for the trigger or the stop mark, then exchanges the
// folder and a fresh link in one step (renameat2 with RENAME_EXCHANGE, x86-64's call 316: a
// rename then a link would leave a moment without the folder, in which a walk fails rather than
// going through the link), and leaves a mark for each step it has done and at its end (the exit
// code of a host program is not meaningful under Wine, nor does Wine always report its end). The
// trigger: "appears" (the path exists), "left" (the folder holds at most `count` entries) or
// "opened" (inotify's IN_OPEN on the folder: inotify_init1 is call 294, inotify_add_watch 254).
constexpr const char* kSwapScript =
    "my ($marks, $mode, $trigger, $count, $folder, $away, $target) = @ARGV;"
    "sub mark { open(my $m, '>', qq($marks/$_[0])) or die; close $m; }"
    "sub left { opendir(my $d, $trigger) or return 1 << 30; my $n = grep { $_ ne '.' && $_ ne '..' } readdir($d); $n }"
    "END { mark('ended'); } my $end = time + 25; my ($fd, $rin) = (-1, '');"
    "if ($mode eq 'opened') { $fd = syscall(294, 0); $fd >= 0 or exit 0; my $p = $trigger;"
    "  syscall(254, $fd, $p, 0x20) >= 0 or exit 0; vec($rin, $fd, 1) = 1; }"
    "mark('ready');"
    "sub fired { return -e $trigger if $mode eq 'appears'; return left() <= $count if $mode eq 'left';"
    "  my $r = $rin; select($r, undef, undef, 0.05) > 0 }"
    "until (fired()) { exit 0 if -e qq($marks/stop) or time > $end; select(undef, undef, undef, 0.0002) if $mode ne 'opened'; }"
    "my $link = qq($folder.swap-link); symlink($target, $link) or exit 0;"
    "syscall(316, -100, $link, -100, $folder, 2) == 0 or exit 0;"
    "rename($link, $away); mark('swapped');";

bool Exists(const std::string& path) { return ::GetFileAttributesW(core::FilePathW(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The host path of a Windows path whose last folders may not exist yet (the system converts only
// a path whose folder is there).
std::string HostPathOfNew(const std::string& path) {
  std::string rest;
  for (std::string dir = path;;) {
    if (Exists(dir)) {
      const std::string host = HostPath(dir);
      return host.empty() ? "" : host + rest;
    }
    const std::string up = winpath::Dir(dir);
    if (up == dir || up.empty()) return "";
    rest = "/" + winpath::Base(dir) + rest;
    dir = up;
  }
}

}  // namespace

SwapTrigger SwapTrigger::Appears(std::string path) { return {Kind::Appears, std::move(path), 0}; }
SwapTrigger SwapTrigger::EntriesLeft(std::string folder, int left) { return {Kind::EntriesLeft, std::move(folder), left}; }
SwapTrigger SwapTrigger::Opened(std::string folder) { return {Kind::Opened, std::move(folder), 0}; }

FolderSwap::FolderSwap(std::string trigger, std::string folder, std::string away, std::string target)
    : FolderSwap(SwapTrigger::Appears(std::move(trigger)), std::move(folder), std::move(away), std::move(target)) {}

FolderSwap::FolderSwap(SwapTrigger trigger, std::string folder, std::string away, std::string target)
    : trigger_(std::move(trigger)), folder_(std::move(folder)), away_(std::move(away)), target_(std::move(target)) {
  static int n = 0;
  marks_ = MakeTempSubdir("folder-swap-" + std::to_string(n++));
  const std::string hostMarks = HostPath(marks_);
  if (!hostMarks.empty()) {
    host_ = true;
    const char* mode = trigger_.kind == SwapTrigger::Kind::Appears       ? "appears"
                       : trigger_.kind == SwapTrigger::Kind::EntriesLeft ? "left"
                                                                          : "opened";
    (void)process::Start(process::Command{"Z:\\usr\\bin\\perl",
                                          {"-e", kSwapScript, hostMarks, mode, HostPathOfNew(trigger_.path),
                                           std::to_string(trigger_.entries), HostPathOfNew(folder_), HostPathOfNew(away_),
                                           HostPath(target_)}});
    // The walk may start only once the host program watches (ten seconds for a busy machine).
    for (int i = 0; i < 1000 && !Exists(winpath::Join(marks_, "ready")); ++i) ::Sleep(10);
    return;
  }
  thread_ = std::thread([this] {
    const auto fired = [this] {
      switch (trigger_.kind) {
        case SwapTrigger::Kind::Appears:
          return Exists(trigger_.path);
        case SwapTrigger::Kind::EntriesLeft: {
          auto entries = core::ReadDir(trigger_.path);
          return entries && static_cast<int>(entries->size()) <= trigger_.entries;
        }
        case SwapTrigger::Kind::Opened:
          return true;
      }
      return true;
    };
    for (int i = 0; i < 25000 && !fired(); ++i) {
      if (Exists(winpath::Join(marks_, "stop"))) return;
      ::Sleep(1);
    }
    if (::MoveFileW(core::FilePathW(folder_).c_str(), core::FilePathW(away_).c_str()) &&
        MakeDirectoryLink(folder_, target_))
      WriteTextFile(winpath::Join(marks_, "swapped"), "");
  });
}

bool FolderSwap::Finish() {
  if (!finished_) {
    finished_ = true;
    WriteTextFile(winpath::Join(marks_, "stop"), "");
    if (thread_.joinable()) thread_.join();
    // The host program ends within its next look at the stop mark (half a minute for a busy machine).
    if (host_)
      for (int i = 0; i < 3000 && !Exists(winpath::Join(marks_, "ended")); ++i) ::Sleep(10);
    swapped_ = Exists(winpath::Join(marks_, "swapped"));
  }
  return swapped_;
}

FolderSwap::~FolderSwap() {
  Finish();
  if (swapped_) RemoveDirectoryLink(folder_);
}

}  // namespace testutil
