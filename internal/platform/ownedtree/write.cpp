#include "internal/platform/ownedtree/write.h"

#include <windows.h>
#include <winternl.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/scope.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace ownedtree {
namespace {

// The final path of what `path` names, links followed; "" when it cannot be opened or the system
// gives none. Only to say where a link leads and to tell a link the system shows as a plain entry.
std::string ResolvedByName(const std::string& path) {
  core::UniqueFile h(::CreateFileW(core::FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return "";
  return core::FinalPathOfHandle(h.get());
}

// Moves the open file over the name `to` of the held folder `dest` through the file's own handle:
// what takes the name is the file this write made and checked. The system's own call, for a name
// relative to a folder handle is taken only there.
core::Status ReplaceByHandle(const File& file, const Folder& dest, std::string_view to) {
  const std::wstring name = core::Widen(to);
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = dest.Handle();
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  // A file that another process (a virus scanner, an editor that reads it) holds open at this
  // moment cannot be replaced; the holder lets go within moments.
  for (int attempt = 1;; ++attempt) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = ::NtSetInformationFile(file.Handle(), &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (st >= 0) return {};
    const DWORD gle = ::RtlNtStatusToDosError(st);
    const bool busy = gle == ERROR_ACCESS_DENIED || gle == ERROR_SHARING_VIOLATION || gle == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == 8)
      return core::Fail(core::Wrapf(core::Win32Error(gle), "replace {}: {}", winpath::Join(dest.Path(), to)));
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
}

}  // namespace

core::Result<std::optional<std::string>> LinkTarget(const Folder& dir, std::string_view name) {
  auto info = dir.Stat(name);
  if (!info) {
    if (core::IsNotFound(info.error())) return std::optional<std::string>();
    return core::Fail(info.error());
  }
  const std::string resolved = ResolvedByName(winpath::Join(dir.Path(), name));
  if (info->isLink) return std::optional<std::string>(resolved);
  const std::string here = dir.FinalPath().empty() ? "" : winpath::Join(dir.FinalPath(), name);
  if (!here.empty() && !resolved.empty() && !winpath::Equal(resolved, here)) return std::optional<std::string>(resolved);
  return std::optional<std::string>();
}

core::Status WriteWhole(const Folder& dir, std::string_view name, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string shown = winpath::Join(dir.Path(), name);
  auto link = LinkTarget(dir, name);
  if (!link) return core::Fail(link.error());
  if (*link)
    return core::Fail(core::Errorf("write {}: it is a link (to {}); nothing is written through it", shown,
                                   (*link)->empty() ? "an unknown place" : **link));
  if (auto info = dir.Stat(name); info && info->isDir) return core::Fail(core::Errorf("write {}: a folder has the file's name", shown));
  auto out = dir.OpenFile(fmt::format("{}.tmp-{}-{}", name, ::GetCurrentProcessId(), counter++), FileAccess::CreateNew);
  if (!out) return core::Fail(out.error());
  bool placed = false;
  // Best effort: the write's own failure is the one reported.
  core::ScopeExit discard{[&] {
    if (placed) return;
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(out->Handle(), FileDispositionInfo, &gone, sizeof gone);
  }};
  for (size_t done = 0; done < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD n = 0;
    if (!::WriteFile(out->Handle(), bytes.data() + done, chunk, &n, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "write {}: {}", out->Path()));
    }
    done += n;
  }
  if (!::FlushFileBuffers(out->Handle())) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "flush {}: {}", out->Path()));
  }
  // Checked once more just before the file takes its name: the folder it was made in may have been
  // renamed or put behind a link meanwhile (the system's final path is that of the file as it is).
  if (const std::string final = core::FinalPathOfHandle(out->Handle());
      !final.empty() && !FinalInside(final, dir.RootFinalPath()))
    return core::Fail(core::Errorf("write {}: the folder now lies outside {} as the system resolves it ({}); nothing is written there",
                                   shown, dir.RootFinalPath(), final));
  if (auto st = ReplaceByHandle(*out, dir, name); !st) return st;
  placed = true;
  return {};
}

}  // namespace ownedtree
