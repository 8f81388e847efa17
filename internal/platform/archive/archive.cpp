#include "internal/platform/archive/archive.h"

#include <windows.h>

// unzip.h first: iowin32.h relies on the declarations it brings in.
#include <minizip/unzip.h>
#include <minizip/iowin32.h>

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

core::Status ExtractFile(const core::Ctx& ctx, unzFile z, const std::string& target, const Entry& e) {
  if (auto st = core::MakeDirs(winpath::Dir(target)); !st) return st;
  if (int rc = ::unzOpenCurrentFile(z); rc != UNZ_OK) return core::Fail(ZipError(rc));
  bool entryOpen = true;
  const auto closeEntry = [&]() -> core::Status {
    entryOpen = false;
    if (int rc = ::unzCloseCurrentFile(z); rc != UNZ_OK) return core::Fail(ZipError(rc));
    return {};
  };
  const std::wstring wtarget = core::FilePathW(target);
  // A file that an earlier extraction made read-only would refuse to be truncated, so every later
  // update of the same package would fail: clear the attribute first.
  if (const DWORD attrs = ::GetFileAttributesW(wtarget.c_str());
      attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetFileAttributesW(wtarget.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);  // a failure shows at the open below
  }
  core::UniqueFile file(::CreateFileW(wtarget.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD gle = ::GetLastError();
    if (entryOpen) (void)closeEntry();  // the open failure is the one reported
    return core::Fail(core::Wrapf(core::Win32Error(gle), "open {}: {}", target));
  }
  core::Status copied = CopyEntry(ctx, z, file.get(), target, e);
  core::Status entryClosed = closeEntry();
  core::Status fileClosed;
  if (!::CloseHandle(file.release())) {
    const DWORD gle = ::GetLastError();
    fileClosed = core::Fail(core::Wrapf(core::Win32Error(gle), "close {}: {}", target));
  }
  if (!copied) return copied;
  if (!entryClosed) return entryClosed;
  if (!fileClosed) return fileClosed;
  // An entry without write permission becomes a read-only file. Set once the file is whole: an
  // attribute given at creation is not applied when an existing file is overwritten.
  if (!e.writable && !::SetFileAttributesW(wtarget.c_str(), FILE_ATTRIBUTE_READONLY)) {
    const DWORD gle = ::GetLastError();
    return core::Fail(core::Wrapf(core::Win32Error(gle), "chmod {}: {}", target));
  }
  return {};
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
  auto opened = OpenZip(zipPath);
  if (!opened) return core::Fail(opened.error());
  UniqueZip zip = std::move(*opened);

  auto dest = osutil::AbsPath(destination);
  if (!dest) return core::Fail(dest.error());
  if (auto st = core::MakeDirs(*dest); !st) return st;

  for (int rc = ::unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip.get())) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    if (auto err = ctx->Err()) return core::Fail(*err);
    auto entry = CurrentEntry(zip.get());
    if (!entry) return core::Fail(entry.error());
    auto target = EntryTarget(*dest, entry->name);
    if (!target) return core::Fail(target.error());
    if (entry->isDir) {
      if (auto st = core::MakeDirs(*target); !st) return st;
      continue;
    }
    if (auto st = ExtractFile(ctx, zip.get(), *target, *entry); !st) return st;
  }
  return {};
}

}  // namespace archive
