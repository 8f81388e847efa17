#include "internal/platform/ownedtree/ownedtree.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/core/scope.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"

namespace ownedtree {
namespace {

// FileDispositionInfoEx (Windows 10 1607 on), which the headers offer only for a later target.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

constexpr ULONG kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A folder is held for listing, for removing itself once empty, and for its attributes.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;
// A folder held while the walk is inside it.
constexpr ACCESS_MASK kHoldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// An entry about to be removed: a file, a link, or a folder to empty first.
constexpr ACCESS_MASK kRemoveAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;

const core::Error& RootLinkSentinel() {
  static const char identity = 0;
  static const core::Error e = core::MakeSentinel("the root is a link", &identity);
  return e;
}

const core::Error& ChangedSentinel() {
  static const char identity = 0;
  static const core::Error e = core::MakeSentinel("the folder changed during the walk", &identity);
  return e;
}

bool Missing(DWORD gle) { return gle == ERROR_FILE_NOT_FOUND || gle == ERROR_PATH_NOT_FOUND; }

core::Error PathError(DWORD gle, std::string_view op, std::string_view path) {
  return core::Wrapf(core::Win32Error(gle), "{} {}: {}", op, path);
}

// One name of a folder as the system takes it: no separator, no stream (':'), not "." or "..".
core::Status CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return core::Fail(core::Errorf("{:?} is no plain name of a folder entry", name));
  return {};
}

// Opens the entry `name` relative to the open folder `parent`, without following a link: the
// handle-relative open is what keeps a walk inside the folder it holds, whatever the name of
// that folder (or of one above it) says meanwhile.
core::Result<HANDLE> OpenRelative(HANDLE parent, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                                  ULONG options, std::string_view shown) {
  std::wstring w = core::Widen(name);
  UNICODE_STRING us;
  us.Buffer = w.data();
  us.Length = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                     options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                                     nullptr, 0);
  if (st < 0) return core::Fail(PathError(::RtlNtStatusToDosError(st), "open", shown));
  return h;
}

// The kind, links and identity of an open entry, read from its handle.
struct Identity {
  EntryInfo info;
  DWORD volume = 0;
  uint64_t index = 0;
};
core::Result<Identity> IdentityOf(HANDLE h, std::string_view shown) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return core::Fail(PathError(::GetLastError(), "inspect", shown));
  Identity id;
  id.info.attributes = bh.dwFileAttributes;
  id.info.isDir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  id.info.isLink = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  id.info.links = bh.nNumberOfLinks;
  id.info.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  id.info.modTime = static_cast<int64_t>((static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                                         bh.ftLastWriteTime.dwLowDateTime);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    id.info.isLink = true;
  id.volume = bh.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return id;
}

// Whether the entry at `path` shows as a link by its name. The handle opened without following
// links says so on Windows; Wine opens what a host link leads to even then, and only its listing
// and its look at a name show the link: so a link either way counts as one.
bool NamedLink(std::string_view path) {
  const DWORD attrs = ::GetFileAttributesW(core::FilePathW(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether the entry that `path` names now is still the one `id` describes. The held handles keep
// a folder from being renamed on Windows; where a rename gets past them anyway (Wine lets the
// host rename a folder that a Windows program holds open), a name that now leads elsewhere ends
// the walk before anything is removed by it.
bool StillAt(std::string_view path, const Identity& id) {
  core::UniqueFile h(::CreateFileW(core::FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h.get(), &bh)) return false;
  return bh.dwVolumeSerialNumber == id.volume && ((static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow) == id.index;
}

bool IsChangedError(const core::Error& e) { return e.Is(ChangedSentinel()); }

// Whether an entry opened relative to a held folder (whose final path is `parentFinal`) is that
// folder's entry `name` itself as the system resolves it. On Windows it is: a handle opened
// without following a link is the link. Wine opens what a host link leads to (a file, or a folder
// it may show as a plain one), and resolves a name below a folder that the host renamed past the
// handles of this process through whatever that name leads to now: either way the final path is
// another one, and nothing may be removed, renamed or written through the handle, for Wine would
// do it to what the name leads to. Where the system gives no final path (Wine, beyond MAX_PATH),
// the way the entry was opened has to do.
bool AtItsName(std::string_view final, std::string_view parentFinal, std::string_view name) {
  return final.empty() || parentFinal.empty() || winpath::Equal(final, winpath::Join(parentFinal, name));
}

// How an entry opened relative to its held folder (whose final path is `parentFinal`) shows as a
// link: the one look that the removal walk, the opens, the moves and the writers all make before
// anything is done through the entry's handle.
struct LinkLook {
  bool link = false;       // a reparse point, by its handle or by its name (NamedLink)
  bool elsewhere = false;  // its final path is not <parentFinal>\<name> (AtItsName): a host link, or a moved folder
  std::string final;       // the entry's final path by its handle ("" where the system gives none)
};
LinkLook LookAtLink(HANDLE h, const EntryInfo& info, std::string_view path, std::string_view parentFinal, std::string_view name) {
  LinkLook look;
  look.link = info.isLink || NamedLink(path);
  look.final = core::FinalPathOfHandle(h);
  look.elsewhere = !AtItsName(look.final, parentFinal, name);
  return look;
}

// Clears the read-only bit of the file `name` of the held folder `parent` (whose final path is
// `parentFinal`) on the file's own handle: never through a link, and never of a file with other
// names, whose attributes it shares with them.
core::Status ClearReadOnly(HANDLE parent, std::string_view name, std::string_view shown, std::string_view parentFinal) {
  auto opened = OpenRelative(parent, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_OPEN, FILE_NON_DIRECTORY_FILE, shown);
  if (!opened) return core::Fail(opened.error());
  core::UniqueFile h(*opened);
  auto id = IdentityOf(h.get(), shown);
  if (!id) return core::Fail(id.error());
  const LinkLook look = LookAtLink(h.get(), id->info, shown, parentFinal, name);
  if (look.link || look.elsewhere || id->info.isDir || id->info.links > 1)
    return core::Fail(core::Errorf("write {}: it is read-only and a link or a file with other names; it is left as it is", shown));
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic))
    return core::Fail(PathError(::GetLastError(), "inspect", shown));
  basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic))
    return core::Fail(PathError(::GetLastError(), "chmod", shown));
  return {};
}

// The final path of what `path` names, links followed; "" when it cannot be opened or the system
// gives none. Only to say where a link leads, and to tell an entry whose name leads elsewhere.
std::string ResolvedByName(std::string_view path) {
  core::UniqueFile h(::CreateFileW(core::FilePathW(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h ? core::FinalPathOfHandle(h.get()) : std::string();
}

core::Error KeptError(Kept::Why why, std::string_view path, std::string_view leadsTo, std::string text) {
  core::Error e = core::NewError(std::move(text));
  e.payload = Kept{why, std::string(path), std::string(leadsTo)};
  return e;
}

// The entry `path` opens as something that lies elsewhere: a link the system shows as what it
// leads to. It stays, and what it leads to as well.
core::Error LeadsElsewhere(std::string_view path, std::string_view final) {
  return KeptError(Kept::Why::LeadsElsewhere, path, final,
                   fmt::format("remove {}: it leads to {} (a link, or a folder on the way was moved); it is left as it is, and so is what it "
                               "leads to",
                               path, final));
}

core::Error Swapped(std::string_view path) {
  core::Error e = core::Errorf(
      "remove {}: the folder was renamed or replaced by a link while it was being removed; nothing more is removed through it", path);
  e.sentinel = ChangedSentinel().sentinel;
  return e;
}

// Removes an open entry through its handle. A file with more than one hard link loses only this
// name: the attributes are the file's, shared by its other names, so a read-only one is never made
// writable (the removal then fails and the name stays). A file with one name, or a folder, that is
// read-only has that bit cleared on the handle first, for nothing else sees it.
core::Status DisposeByHandle(HANDLE h, const EntryInfo& info, std::string_view shown) {
  FILE_DISPOSITION_INFO_EX ex{};
  ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return {};
  DWORD gle = ::GetLastError();
  const bool readOnly = (info.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Older systems know only the plain disposition, and some file systems (and Wine) do not take
  // the read-only bit as the flag asks.
  if (gle == ERROR_INVALID_PARAMETER || gle == ERROR_NOT_SUPPORTED || gle == ERROR_INVALID_FUNCTION || gle == ERROR_CALL_NOT_IMPLEMENTED ||
      (gle == ERROR_ACCESS_DENIED && readOnly)) {
    if (readOnly && !info.isDir && !info.isLink && info.links > 1)
      return core::Fail(KeptError(Kept::Why::ReadOnlyWithOtherNames, shown, "",
                                  fmt::format("remove {}: the file is read-only and has other names (hard links); the read-only state "
                                              "belongs to the file, so it is left as it is, and so is this name",
                                              shown)));
    if (readOnly) {
      FILE_BASIC_INFO basic{};
      if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
      }
    }
    FILE_DISPOSITION_INFO plain{TRUE};
    if (::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return {};
    gle = ::GetLastError();
  }
  return core::Fail(PathError(gle, "remove", shown));
}

core::Result<std::vector<core::DirEntry>> ListHandle(HANDLE h, std::string_view shown) {
  std::vector<core::DirEntry> out;
  std::vector<unsigned char> buf(64 * 1024);
  bool first = true;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buf.data(),
                                        static_cast<DWORD>(buf.size()))) {
      const DWORD gle = ::GetLastError();
      if (gle == ERROR_NO_MORE_FILES || (first && gle == ERROR_FILE_NOT_FOUND)) break;
      return core::Fail(PathError(gle, "list", shown));
    }
    first = false;
    for (size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        core::DirEntry d;
        d.name = core::Narrow(name);
        d.isDir = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        d.isLink = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out.push_back(std::move(d));
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  std::sort(out.begin(), out.end(), [](const core::DirEntry& a, const core::DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string Joined(std::string_view dir, std::string_view name) { return winpath::Join(dir, name); }

// Empties and removes the folder held by `h`, whose identity is `id`, with everything below it.
// `path` is the name it was reached by (from the root), `rootFinal` what its final path must lie in.
core::Status RemoveTreeAt(HANDLE h, const Identity& id, const std::string& path, const std::string& rootFinal);

// Whether a folder or file opened relative to a checked folder, and itself no link, lies inside
// the root. It does by the way it was opened; its final path says so once more where the system
// gives one (Wine gives none for a path longer than MAX_PATH).
bool OpenedInside(std::string_view final, std::string_view rootFinal) {
  return final.empty() || (!rootFinal.empty() && winpath::Within(final, rootFinal));
}

// Opens and removes the entry `name` of the held folder `parent`, whose final path is
// `parentFinal`.
core::Status RemoveChild(HANDLE parent, const std::string& parentPath, const std::string& parentFinal, std::string_view name,
                         const std::string& rootFinal, bool listedLink = false) {
  const std::string path = Joined(parentPath, name);
  auto opened = OpenRelative(parent, name, kRemoveAccess | FILE_LIST_DIRECTORY, kShareNoDelete, FILE_OPEN, 0, path);
  if (!opened) {
    if (core::IsNotFound(opened.error())) return {};
    // A file opens without FILE_LIST_DIRECTORY only where that right means reading its data.
    opened = OpenRelative(parent, name, kRemoveAccess, kShareNoDelete, FILE_OPEN, 0, path);
    if (!opened) return core::IsNotFound(opened.error()) ? core::Status{} : core::Fail(opened.error());
  }
  core::UniqueFile h(*opened);
  auto id = IdentityOf(h.get(), path);
  if (!id) return core::Fail(id.error());
  if (!StillAt(path, *id)) return core::Fail(Swapped(parentPath));
  const LinkLook look = LookAtLink(h.get(), id->info, path, parentFinal, name);
  if (listedLink || look.link) id->info.isLink = true;
  const std::string& final = look.final;
  if (look.elsewhere) return core::Fail(LeadsElsewhere(path, final));
  if (id->info.isDir && !id->info.isLink) {
    if (!OpenedInside(final, rootFinal))
      return core::Fail(core::Errorf("remove {}: it lies outside {} as the system resolves it ({}); it is left as it is", path, rootFinal,
                                     final.empty() ? "unknown" : final));
    return RemoveTreeAt(h.get(), *id, path, rootFinal);
  }
  return DisposeByHandle(h.get(), id->info, path);
}

core::Status RemoveTreeAt(HANDLE h, const Identity& id, const std::string& path, const std::string& rootFinal) {
  std::optional<core::Error> first;
  auto entries = ListHandle(h, path);
  if (!entries) return core::Fail(entries.error());
  const std::string final = core::FinalPathOfHandle(h);
  for (const core::DirEntry& e : *entries) {
    if (!StillAt(path, id)) return core::Fail(Swapped(path));
    auto st = RemoveChild(h, path, final, e.name, rootFinal, e.isLink);
    if (!st && IsChangedError(st.error())) return st;
    if (!st && !first) first = st.error();
  }
  if (first) return core::Fail(*first);
  if (!StillAt(path, id)) return core::Fail(Swapped(path));
  return DisposeByHandle(h, id.info, path);
}

}  // namespace

bool IsRootLink(const core::Error& e) { return e.Is(RootLinkSentinel()); }
bool IsChanged(const core::Error& e) { return e.Is(ChangedSentinel()); }

bool FinalInside(std::string_view path, std::string_view root) {
  return !path.empty() && !root.empty() && winpath::Within(path, root);
}

// The system's own call, for a name relative to the destination's handle is taken only there (the
// Win32 one takes a path, and Wine's turns any name into a path of the current folder).
core::Status RenameByHandle(HANDLE h, std::string_view shown, const Folder& dest, std::string_view to, AtNewName existing) {
  const bool replace = existing == AtNewName::Replaced;
  const std::wstring name = core::Widen(to);
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFORMATION) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = dest.Handle();
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  // A file that another process (a virus scanner, an editor that reads it) holds open at this
  // moment cannot be replaced; the holder lets go within moments. Only a replacing rename waits for
  // that: one that replaces nothing fails at once, and its caller says why.
  for (int attempt = 1;; ++attempt) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), FileRenameInformation);
    if (st >= 0) return {};
    const DWORD gle = ::RtlNtStatusToDosError(st);
    if (!replace) return core::Fail(core::Wrapf(core::Win32Error(gle), "rename {} {}: {}", shown, Joined(dest.Path(), to)));
    const bool busy = gle == ERROR_ACCESS_DENIED || gle == ERROR_SHARING_VIOLATION || gle == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == 8) return core::Fail(core::Wrapf(core::Win32Error(gle), "replace {}: {}", Joined(dest.Path(), to)));
    ::Sleep(static_cast<DWORD>(10 * attempt));
  }
}

// ---- Folder -------------------------------------------------------------------------------------

core::Result<std::vector<core::DirEntry>> Folder::List() const { return ListHandle(h_.get(), path_); }

core::Result<EntryInfo> Folder::Stat(std::string_view name) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  const std::string path = Joined(path_, name);
  auto opened = OpenRelative(h_.get(), name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, path);
  if (!opened) return core::Fail(opened.error());
  core::UniqueFile h(*opened);
  auto id = IdentityOf(h.get(), path);
  if (!id) return core::Fail(id.error());
  if (const LinkLook look = LookAtLink(h.get(), id->info, path, final_, name); look.link || look.elsewhere) id->info.isLink = true;
  return id->info;
}

core::Result<std::optional<std::string>> Folder::LinkTarget(std::string_view name) const {
  auto info = Stat(name);
  if (!info) {
    if (core::IsNotFound(info.error())) return std::optional<std::string>();
    return core::Fail(info.error());
  }
  // By its name as well: what the name leads to now, links followed, is where a link leads, and
  // an entry whose name leads anywhere but to itself is one.
  const std::string resolved = ResolvedByName(Joined(path_, name));
  if (info->isLink || !AtItsName(resolved, final_, name)) return std::optional<std::string>(resolved);
  return std::optional<std::string>();
}

core::Result<Folder> Folder::OpenFolder(std::string_view name) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  const std::string path = Joined(path_, name);
  // Held without the right to delete it: several holders of one folder (two walks through it)
  // then do not shut each other out, and none of them lets it be renamed.
  auto opened = OpenRelative(h_.get(), name, kHoldAccess, kShareNoDelete, FILE_OPEN, 0, path);
  if (!opened) return core::Fail(opened.error());
  Folder f;
  f.h_.reset(*opened);
  auto id = IdentityOf(f.h_.get(), path);
  if (!id) return core::Fail(id.error());
  const LinkLook look = LookAtLink(f.h_.get(), id->info, path, final_, name);
  if (look.link) return core::Fail(core::Errorf("{} is a link; nothing is changed through it", path));
  if (!id->info.isDir) return core::Fail(core::Errorf("{} is no folder", path));
  if (!StillAt(path, *id)) return core::Fail(core::Errorf("{} was renamed or replaced meanwhile; nothing is changed through it", path));
  f.final_ = look.final;
  if (look.elsewhere)
    return core::Fail(core::Errorf("{} is a link to {}, or a folder on the way was moved; nothing is changed through it", path, f.final_));
  if (!OpenedInside(f.final_, rootFinal_))
    return core::Fail(core::Errorf("{} lies outside {} as the system resolves it ({}); nothing is changed through it", path, rootFinal_,
                                   f.final_.empty() ? "unknown" : f.final_));
  f.path_ = path;
  f.rootFinal_ = rootFinal_;
  return f;
}

core::Result<File> Folder::OpenFile(std::string_view name, FileAccess access) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  const std::string path = Joined(path_, name);
  auto opened = access == FileAccess::Read
                    ? OpenRelative(h_.get(), name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, path)
                    : OpenRelative(h_.get(), name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE,
                                   FILE_NON_DIRECTORY_FILE, path);
  if (!opened) return core::Fail(opened.error());
  File f;
  f.h_.reset(*opened);
  auto id = IdentityOf(f.h_.get(), path);
  if (!id) return core::Fail(id.error());
  const LinkLook look = LookAtLink(f.h_.get(), id->info, path, final_, name);
  if (look.link) return core::Fail(core::Errorf("{} is a link; it is not opened through", path));
  if (id->info.isDir) return core::Fail(core::Errorf("{} is a folder", path));
  f.final_ = look.final;
  // A file made here that the system resolves elsewhere stays as made: Wine would remove what the
  // name leads to, not this file.
  if (look.elsewhere)
    return core::Fail(core::Errorf("{} is a link to {}, or a folder on the way was moved; it is not opened through", path, f.final_));
  if (!OpenedInside(f.final_, rootFinal_))
    return core::Fail(core::Errorf("{} lies outside {} as the system resolves it ({})", path, rootFinal_, f.final_.empty() ? "unknown" : f.final_));
  f.path_ = path;
  f.info_ = id->info;
  return f;
}

core::Result<Folder> Folder::MakeFolder(std::string_view name) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  const std::string path = Joined(path_, name);
  auto made = OpenRelative(h_.get(), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           FILE_CREATE, FILE_DIRECTORY_FILE, path);
  if (!made && made.error().Root().os != ERROR_ALREADY_EXISTS && made.error().Root().os != ERROR_FILE_EXISTS)
    return core::Fail(made.error());
  if (made) ::CloseHandle(*made);
  return OpenFolder(name);
}

core::Status Folder::Remove(std::string_view name) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  return RemoveChild(h_.get(), path_, final_, name, rootFinal_);
}

core::Status Folder::RemoveSelfIfEmpty() const {
  auto entries = List();
  if (!entries) return core::Fail(entries.error());
  if (!entries->empty()) return core::Fail(core::Errorf("remove {}: the folder is not empty", path_));
  auto id = IdentityOf(h_.get(), path_);
  if (!id) return core::Fail(id.error());
  // A plain disposition: the system refuses it for a folder that is no longer empty.
  FILE_DISPOSITION_INFO plain{TRUE};
  if (::SetFileInformationByHandle(h_.get(), FileDispositionInfo, &plain, sizeof plain)) return {};
  if (const DWORD gle = ::GetLastError(); gle != ERROR_ACCESS_DENIED) return core::Fail(PathError(gle, "remove", path_));
  // Held without the right to delete it: let go and open it once more with that right, which works
  // only while no other process holds it, and only when it is still the folder that was held.
  const_cast<core::UniqueFile&>(h_).reset();
  core::UniqueFile again(::CreateFileW(core::FilePathW(path_).c_str(), kFolderAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!again) return core::Fail(PathError(::GetLastError(), "remove", path_));
  auto now = IdentityOf(again.get(), path_);
  if (!now) return core::Fail(now.error());
  if (now->info.isLink || NamedLink(path_) || now->volume != id->volume || now->index != id->index)
    return core::Fail(Swapped(path_));
  if (auto left = ListHandle(again.get(), path_); !left || !left->empty())
    return core::Fail(core::Errorf("remove {}: the folder is not empty", path_));
  if (!::SetFileInformationByHandle(again.get(), FileDispositionInfo, &plain, sizeof plain))
    return core::Fail(PathError(::GetLastError(), "remove", path_));
  return {};
}

core::Status Folder::Move(std::string_view from, const Folder& dest, std::string_view to) const {
  if (auto st = CheckName(from); !st) return core::Fail(st.error());
  if (auto st = CheckName(to); !st) return core::Fail(st.error());
  const std::string path = Joined(path_, from);
  // Wine renames by the names the host now resolves: a folder moved past its handles, or a link the
  // system shows as what it leads to, would move the entries of another folder.
  if (auto st = Unchanged(); !st) return st;
  if (auto st = dest.Unchanged(); !st) return st;
  auto opened = OpenRelative(h_.get(), from, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0,
                             path);
  if (!opened) return core::Fail(opened.error());
  core::UniqueFile h(*opened);
  auto id = IdentityOf(h.get(), path);
  if (!id) return core::Fail(id.error());
  const LinkLook look = LookAtLink(h.get(), id->info, path, final_, from);
  if (look.link || look.elsewhere)
    return core::Fail(core::Errorf("rename {}: it is a link{}; it is not moved", path, look.final.empty() ? "" : " to " + look.final));
  return RenameByHandle(h.get(), path, dest, to, AtNewName::Kept);
}

// ---- Writing whole files and checking a held folder -------------------------------------------

const Kept* KeptEntry(const core::Error& e) { return core::FindPayload<Kept>(e); }

core::Status Folder::Unchanged() const {
  auto id = IdentityOf(h_.get(), path_);
  if (!id) return core::Fail(id.error());
  if (NamedLink(path_) || !StillAt(path_, *id)) {
    core::Error e = core::Errorf("{} was renamed or replaced by a link meanwhile; nothing is changed through it", path_);
    e.sentinel = ChangedSentinel().sentinel;
    return core::Fail(e);
  }
  return {};
}

core::Status Folder::WriteReplacing(std::string_view name, std::string_view bytes) const {
  return WriteReplacing(
      name,
      [&](HANDLE file) -> core::Status {
        for (size_t done = 0; done < bytes.size();) {
          DWORD n = 0;
          const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
          if (!::WriteFile(file, bytes.data() + done, chunk, &n, nullptr))
            return core::Fail(PathError(::GetLastError(), "write", Joined(path_, name)));
          done += n;
        }
        return {};
      },
      false);
}

core::Status Folder::WriteReplacing(std::string_view name, const std::function<core::Status(HANDLE file)>& write,
                                    bool overReadOnly) const {
  if (auto st = CheckName(name); !st) return core::Fail(st.error());
  const std::string shown = Joined(path_, name);
  auto link = LinkTarget(name);
  if (!link) return core::Fail(link.error());
  if (*link)
    return core::Fail(core::Errorf("write {}: it is a link (to {}); nothing is written through it", shown,
                                   (*link)->empty() ? "an unknown place" : **link));
  std::optional<EntryInfo> present;
  if (auto info = Stat(name); info) present = *info;
  if (present && present->isDir) return core::Fail(core::Errorf("write {}: a folder has the file's name", shown));
  static std::atomic<unsigned> counter{0};
  auto tmp = OpenFile(fmt::format("{}.tmp-{}-{}", name, ::GetCurrentProcessId(), counter++), FileAccess::CreateNew);
  if (!tmp) return core::Fail(tmp.error());
  core::ScopeExit discard{[&] {
    FILE_DISPOSITION_INFO gone{TRUE};
    (void)::SetFileInformationByHandle(tmp->Handle(), FileDispositionInfo, &gone, sizeof gone);  // the failure is what counts
  }};
  if (auto st = write(tmp->Handle()); !st) return st;
  if (!::FlushFileBuffers(tmp->Handle())) return core::Fail(PathError(::GetLastError(), "flush", tmp->Path()));
  // Checked once more just before the file takes its name, which Wine gives by the names it
  // resolves now: the folder it was made in may have been renamed or put behind a link meanwhile.
  if (auto st = Unchanged(); !st) return st;
  const std::string final = core::FinalPathOfHandle(tmp->Handle());
  if (!AtItsName(final, final_, winpath::Base(tmp->Path())) || !OpenedInside(final, rootFinal_))
    return core::Fail(core::Errorf("write {}: the new file lies elsewhere as the system resolves it ({}); nothing is written there", shown,
                                   final));
  // A read-only file refuses to be replaced. Its bit is cleared on its own handle, and only for a
  // file with no other names, whose read-only state is no one else's.
  if (overReadOnly && present && !present->isLink && (present->attributes & FILE_ATTRIBUTE_READONLY) && present->links == 1)
    if (auto st = ClearReadOnly(h_.get(), name, shown, final_); !st) return st;
  if (auto st = RenameByHandle(tmp->Handle(), tmp->Path(), *this, name, AtNewName::Replaced); !st) return st;
  discard.Release();
  return {};
}

// ---- Tree ---------------------------------------------------------------------------------------

core::Result<Tree> Tree::Open(std::string_view root, bool removable) {
  const std::string path = winpath::Clean(root);
  if (root.empty() || !winpath::IsAbs(path)) return core::Fail(core::Errorf("open {}: no absolute folder", root));
  const std::wstring w = core::FilePathW(path);
  // With the right to remove the root once it is empty where that is granted; a root that another
  // process holds without sharing deletion is still opened, only not removable.
  core::UniqueFile h;
  if (removable)
    h.reset(::CreateFileW(w.c_str(), kFolderAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD gle = ::GetLastError();
    if (removable && gle != ERROR_ACCESS_DENIED && gle != ERROR_SHARING_VIOLATION) return core::Fail(PathError(gle, "open", path));
    h.reset(::CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareNoDelete, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) return core::Fail(PathError(::GetLastError(), "open", path));
  }
  auto id = IdentityOf(h.get(), path);
  if (!id) return core::Fail(id.error());
  if (id->info.isLink || NamedLink(path)) return core::Fail(core::Wrapf(RootLinkSentinel(), "{} is a link: {}", path));
  if (!id->info.isDir) return core::Fail(core::Errorf("{} is no folder", path));
  Tree t;
  // The path as opened where the system gives no final path (Wine, beyond MAX_PATH): the root was
  // opened without following a link, and what lies below is checked on the way down.
  t.root_.final_ = core::FinalPathOfHandle(h.get());
  t.root_.final_ = t.root_.final_.empty() ? path : winpath::Clean(t.root_.final_);
  t.root_.h_ = std::move(h);
  t.root_.path_ = path;
  t.root_.rootFinal_ = t.root_.final_;
  return t;
}

core::Result<Folder> Tree::OpenFolder(std::string_view rel) const {
  Folder cur;
  bool atRoot = true;
  for (const std::string& name : winpath::Elements(rel)) {
    auto next = atRoot ? root_.OpenFolder(name) : cur.OpenFolder(name);
    if (!next) return core::Fail(next.error());
    cur = std::move(*next);
    atRoot = false;
  }
  if (atRoot) {
    // The root itself, held once more so the caller owns its handle.
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), root_.Handle(), ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return core::Fail(PathError(::GetLastError(), "open", root_.Path()));
    cur.h_.reset(dup);
    cur.path_ = root_.path_;
    cur.final_ = root_.final_;
    cur.rootFinal_ = root_.rootFinal_;
  }
  return cur;
}

core::Status Tree::Remove(std::string_view rel) const {
  std::vector<std::string> names = winpath::Elements(rel);
  if (names.empty()) return core::Fail(core::Errorf("remove {}: the root itself is not removed through its own tree", root_.Path()));
  const std::string last = names.back();
  names.pop_back();
  std::string parentRel;
  for (const std::string& n : names) parentRel = parentRel.empty() ? n : parentRel + "\\" + n;
  auto parent = OpenFolder(parentRel);
  if (!parent) {
    if (core::IsNotFound(parent.error())) return {};
    return core::Fail(parent.error());
  }
  return parent->Remove(last);
}

core::Result<bool> Tree::Present(std::string_view rel) const {
  std::vector<std::string> names = winpath::Elements(rel);
  if (names.empty()) return true;
  const std::string last = names.back();
  names.pop_back();
  std::string parentRel;
  for (const std::string& n : names) parentRel = parentRel.empty() ? n : parentRel + "\\" + n;
  auto parent = OpenFolder(parentRel);
  if (!parent) {
    if (core::IsNotFound(parent.error())) return false;
    return true;  // a link or a folder outside on the way: present, and the removal says why it stays
  }
  auto info = parent->Stat(last);
  if (!info) return !core::IsNotFound(info.error());
  return true;
}

core::Result<std::string> Tree::Relative(std::string_view path) const {
  const std::string p = winpath::Clean(path);
  if (!winpath::Within(p, root_.Path())) return core::Fail(core::Errorf("{} lies outside {}", path, root_.Path()));
  if (winpath::Equal(p, root_.Path())) return std::string();
  std::string base = root_.Path();
  if (!winpath::IsSeparator(base.back())) base += '\\';
  return p.substr(base.size());
}

// ---- The simple case ----------------------------------------------------------------------------

namespace {

// Whether the open entry `h` is the entry `path` names in its folder as the system resolves the
// folder (links above it followed, as the simple case does): AtItsName on the folder's final path.
bool AtItsPath(HANDLE h, std::string_view path) {
  return AtItsName(core::FinalPathOfHandle(h), ResolvedByName(winpath::Dir(path)), winpath::Base(path));
}

}  // namespace

core::Status RemoveRootLink(std::string_view path) {
  const std::string p = winpath::Clean(path);
  core::UniqueFile h(::CreateFileW(core::FilePathW(p).c_str(), kRemoveAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD gle = ::GetLastError();
    if (Missing(gle)) return {};
    return core::Fail(PathError(gle, "remove", p));
  }
  auto id = IdentityOf(h.get(), p);
  if (!id) return core::Fail(id.error());
  if (NamedLink(p)) id->info.isLink = true;
  if (!id->info.isLink) return core::Fail(core::Errorf("remove {}: it is no link", p));
  if (!AtItsPath(h.get(), p)) return core::Fail(LeadsElsewhere(p, core::FinalPathOfHandle(h.get())));
  return DisposeByHandle(h.get(), id->info, p);
}

core::Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string p = winpath::Clean(path);
  core::UniqueFile h(::CreateFileW(core::FilePathW(p).c_str(), kRemoveAccess | FILE_LIST_DIRECTORY, kShareNoDelete, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    DWORD gle = ::GetLastError();
    if (Missing(gle)) return {};
    h.reset(::CreateFileW(core::FilePathW(p).c_str(), kRemoveAccess, kShareNoDelete, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
      gle = ::GetLastError();
      if (Missing(gle)) return {};
      return core::Fail(PathError(gle, "remove", p));
    }
  }
  auto id = IdentityOf(h.get(), p);
  if (!id) return core::Fail(id.error());
  if (NamedLink(p)) id->info.isLink = true;
  if (!AtItsPath(h.get(), p)) return core::Fail(LeadsElsewhere(p, core::FinalPathOfHandle(h.get())));
  if (!id->info.isDir || id->info.isLink) return DisposeByHandle(h.get(), id->info, p);
  const std::string resolved = core::FinalPathOfHandle(h.get());
  return RemoveTreeAt(h.get(), *id, p, resolved.empty() ? p : winpath::Clean(resolved));
}

}  // namespace ownedtree
