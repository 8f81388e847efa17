#include "internal/platform/archive/archive.h"

#include <windows.h>

// unzip.h first: iowin32.h relies on the declarations it brings in.
#include <minizip/unzip.h>
#include <minizip/iowin32.h>

#include <map>
#include <optional>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/archive/zipread.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace archive {
namespace {

void CloseZip(unzFile z) { ::unzClose(z); }
using UniqueZip = core::Unique<unzFile, &CloseZip>;

// Copies the open entry into the file; the CRC-32 is checked when the entry is closed.
core::Status CopyEntry(const core::Ctx& ctx, unzFile z, HANDLE file, const std::string& target, const Entry& e) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    const int n = ::unzReadCurrentFile(z, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return core::Fail(ZipError(n));
    if (n == 0) break;
    DWORD written = 0;
    if (!::WriteFile(file, buf.data(), static_cast<DWORD>(n), &written, nullptr)) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "write {}: {}", target));
    }
    total += static_cast<uint64_t>(n);
  }
  // The reader stops at the recorded size; a stream that ends before it is cut short.
  if (total != e.size) return core::Fail(core::NewError("unexpected EOF"));
  return {};
}

// Gives the open file the read-only attribute on its handle, once its bytes are whole.
core::Status MakeReadOnly(HANDLE file, const std::string& target) {
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return {};
  }
  const DWORD gle = ::GetLastError();
  return core::Fail(core::Wrapf(core::Win32Error(gle), "chmod {}: {}", target));
}

// The entry's bytes into the open file, then the entry closed (its CRC-32 checked); the first
// failure of the two is the one returned.
core::Status WriteEntry(const core::Ctx& ctx, unzFile z, HANDLE file, const std::string& target, const Entry& e) {
  if (int rc = ::unzOpenCurrentFile(z); rc != UNZ_OK) return core::Fail(ZipError(rc));
  core::Status copied = CopyEntry(ctx, z, file, target, e);
  const int closed = ::unzCloseCurrentFile(z);
  if (!copied) return copied;
  if (closed != UNZ_OK) return core::Fail(ZipError(closed));
  if (!e.writable) return MakeReadOnly(file, target);
  return {};
}

bool AlreadyThere(const core::Error& e) { return e.Root().os == ERROR_ALREADY_EXISTS || e.Root().os == ERROR_FILE_EXISTS; }

// Extracts the file entry `e` as `name` of the held folder `dir` (its path below the destination
// is `target`): a new file made by handle there, or, where the name is taken, a new file that
// replaces what is there whole.
core::Status ExtractFile(const core::Ctx& ctx, unzFile z, const ownedtree::Folder& dir, const std::string& name,
                         const std::string& target, const Entry& e) {
  // Just before the file is made: Wine lets another program rename a held folder (Windows does
  // not), and then writes by name would land where the folder's path leads now.
  if (auto st = dir.Unchanged(); !st) return st;
  auto made = dir.OpenFile(name, ownedtree::FileAccess::CreateNew);
  if (made) return WriteEntry(ctx, z, made->Handle(), target, e);
  if (!AlreadyThere(made.error())) return core::Fail(made.error());
  return dir.WriteReplacing(
      name, [&](HANDLE file) { return WriteEntry(ctx, z, file, target, e); }, true);
}

// The folders an extraction has made or opened below its destination, each held from its first
// use to the end: by the names below the destination, case ignored as the file system ignores it.
class HeldFolders {
 public:
  explicit HeldFolders(const ownedtree::Folder& root) : root_(root) {}

  // The held folder the names lead to from the destination, each one made from the held folder
  // above it when it is missing.
  core::Result<const ownedtree::Folder*> At(const std::vector<std::string>& names) {
    const ownedtree::Folder* cur = &root_;
    std::string key;
    for (const std::string& name : names) {
      key += core::ToLowerASCII(name) + "\\";
      auto it = held_.find(key);
      if (it == held_.end()) {
        auto made = cur->MakeFolder(name);
        if (!made) return core::Fail(made.error());
        it = held_.emplace(key, std::move(*made)).first;
      }
      cur = &it->second;
    }
    return cur;
  }

 private:
  const ownedtree::Folder& root_;
  std::map<std::string, ownedtree::Folder> held_;
};

// The names of the path `target` below `destination` (EntryTarget's answer for an entry).
std::vector<std::string> NamesBelow(const std::string& destination, const std::string& target) {
  if (target.size() <= destination.size()) return {};
  return winpath::Elements(std::string_view(target).substr(destination.size()));
}

core::Result<UniqueZip> OpenZip(const std::string& zipPath) {
  // Opened once first for the system's own error (missing file, no access); the reader itself
  // only reports that it could not open.
  {
    core::UniqueFile probe(::CreateFileW(core::FilePathW(zipPath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe) {
      const DWORD gle = ::GetLastError();
      return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", zipPath));
    }
  }
  zlib_filefunc64_def io{};
  ::fill_win32_filefunc64W(&io);
  const std::wstring wzip = core::FilePathW(zipPath);
  UniqueZip zip(::unzOpen2_64(wzip.c_str(), &io));
  if (!zip) return core::Fail(ZipError(UNZ_BADZIPFILE));
  return zip;
}

}  // namespace

core::Result<std::vector<EntryInfo>> ListEntries(const std::string& zipPath) {
  auto zip = OpenZip(zipPath);
  if (!zip) return core::Fail(zip.error());
  return ListOpenEntries(zip->get());
}

core::Result<std::vector<std::string>> EntryNames(const std::string& zipPath) {
  auto entries = ListEntries(zipPath);
  if (!entries) return core::Fail(entries.error());
  std::vector<std::string> names;
  for (EntryInfo& e : *entries) names.push_back(std::move(e.name));
  return names;
}

core::Result<std::optional<std::string>> ReadEntry(const std::string& zipPath, const std::string& name,
                                                   uint64_t limit) {
  auto zip = OpenZip(zipPath);
  if (!zip) return core::Fail(zip.error());
  return ReadOpenEntry(zip->get(), name, limit);
}

core::Status Unzip(const std::string& zipPath, const std::string& destination) {
  return Unzip(core::Context::Background(), zipPath, destination);
}

core::Status Unzip(const core::Ctx& ctx, const std::string& zipPath, const std::string& destination) {
  // The archive first: a missing or broken one leaves no destination behind.
  if (auto opened = OpenZip(zipPath); !opened) return core::Fail(opened.error());
  auto dest = osutil::AbsPath(destination);
  if (!dest) return core::Fail(dest.error());
  if (auto st = core::MakeDirs(*dest); !st) return st;
  auto tree = ownedtree::Tree::Open(*dest);
  if (!tree) return core::Fail(tree.error());
  return UnzipInto(ctx, zipPath, tree->RootFolder());
}

core::Status UnzipInto(const core::Ctx& ctx, const std::string& zipPath, const ownedtree::Folder& destination,
                       const EntryHook& beforeEntry) {
  auto opened = OpenZip(zipPath);
  if (!opened) return core::Fail(opened.error());
  UniqueZip zip = std::move(*opened);
  const std::string dest = winpath::Clean(destination.Path());
  HeldFolders folders(destination);
  size_t index = 0;
  for (int rc = ::unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip.get()), ++index) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    if (auto err = ctx->Err()) return core::Fail(*err);
    auto entry = CurrentEntry(zip.get());
    if (!entry) return core::Fail(entry.error());
    auto target = EntryTarget(dest, entry->name);
    if (!target) return core::Fail(target.error());
    if (beforeEntry) beforeEntry(index);
    std::vector<std::string> names = NamesBelow(dest, *target);
    if (entry->isDir || names.empty()) {
      if (auto made = folders.At(names); !made) return core::Fail(made.error());
      continue;
    }
    const std::string name = names.back();
    names.pop_back();
    auto dir = folders.At(names);
    if (!dir) return core::Fail(dir.error());
    if (auto st = ExtractFile(ctx, zip.get(), **dir, name, *target, *entry); !st) return st;
  }
  return {};
}

}  // namespace archive
