#include "internal/platform/archive/archive.h"

#include <windows.h>

// unzip.h first: iowin32.h relies on the declarations it brings in.
#include <minizip/unzip.h>
#include <minizip/iowin32.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/unique.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"

namespace archive {
namespace {

void CloseZip(unzFile z) { ::unzClose(z); }
using UniqueZip = core::Unique<unzFile, &CloseZip>;

core::Error ZipError(int code) {
  switch (code) {
    case UNZ_CRCERROR:
      return core::NewError("zip: checksum error");
    case UNZ_BADZIPFILE:
      return core::NewError("zip: not a valid zip file");
    case Z_DATA_ERROR:
      return core::NewError("zip: corrupt compressed data");
    case UNZ_ERRNO:
      return core::NewError("zip: read error");
    default:
      return core::Errorf("zip: error {}", code);
  }
}

struct Entry {
  std::string name;  // as stored
  bool isDir = false;
  bool writable = true;
  uint64_t size = 0;
};

// Folder and write permission from the entry's attributes, read by the system that made it:
// Unix keeps its mode in the high 16 bits, DOS and Windows their attribute bits in the low ones.
// Makers of other systems record neither, which leaves no write permission.
void ApplyMode(const unz_file_info64& info, Entry* e) {
  const unsigned creator = (info.version >> 8) & 0xff;
  uint32_t perm = 0;
  switch (creator) {
    case 3:    // Unix
    case 19: {  // macOS
      const uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
      perm = mode & 0777;
      if ((mode & 0170000) == 0040000) e->isDir = true;
      break;
    }
    case 0:    // FAT
    case 11:   // NTFS
    case 14: {  // VFAT
      const uint32_t attrs = static_cast<uint32_t>(info.external_fa);
      if (attrs & 0x10) {
        e->isDir = true;
        perm = 0777;
      } else {
        perm = 0666;
      }
      if (attrs & 0x01) perm &= ~0222u;
      break;
    }
    default:
      break;
  }
  if (!e->name.empty() && e->name.back() == '/') e->isDir = true;
  e->writable = (perm & 0200) != 0;
}

core::Result<Entry> CurrentEntry(unzFile z) {
  unz_file_info64 info{};
  if (int rc = ::unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0); rc != UNZ_OK)
    return core::Fail(ZipError(rc));
  std::vector<char> name(info.size_filename + 1, '\0');
  if (int rc = ::unzGetCurrentFileInfo64(z, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
      rc != UNZ_OK)
    return core::Fail(ZipError(rc));
  Entry e;
  e.name.assign(name.data(), info.size_filename);
  e.size = info.uncompressed_size;
  ApplyMode(info, &e);
  return e;
}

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

// Reading an archive that is already in memory: minizip's file functions over a byte range.
struct MemoryStream {
  std::string_view bytes;
  uint64_t pos = 0;
};

voidpf ZCALLBACK MemoryOpen(voidpf opaque, const void*, int) {
  auto* stream = static_cast<MemoryStream*>(opaque);
  stream->pos = 0;
  return stream;
}

uLong ZCALLBACK MemoryRead(voidpf, voidpf s, void* buf, uLong size) {
  auto* stream = static_cast<MemoryStream*>(s);
  const uint64_t left = stream->pos < stream->bytes.size() ? stream->bytes.size() - stream->pos : 0;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::memcpy(buf, stream->bytes.data() + stream->pos, n);
  stream->pos += n;
  return n;
}

uLong ZCALLBACK MemoryWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemoryTell(voidpf, voidpf s) { return static_cast<MemoryStream*>(s)->pos; }

long ZCALLBACK MemorySeek(voidpf, voidpf s, ZPOS64_T offset, int origin) {
  auto* stream = static_cast<MemoryStream*>(s);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = stream->pos;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = stream->bytes.size();
      break;
    default:
      return -1;
  }
  if (offset > stream->bytes.size() || base > stream->bytes.size() - offset) return -1;
  stream->pos = base + offset;
  return 0;
}

int ZCALLBACK MemoryClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemoryError(voidpf, voidpf) { return 0; }

core::Result<std::optional<std::string>> ReadOpenEntry(unzFile zip, const std::string& name, uint64_t limit) {
  for (int rc = ::unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip)) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    auto entry = CurrentEntry(zip);
    if (!entry) return core::Fail(entry.error());
    if (entry->name != name || entry->isDir) continue;
    if (entry->size > limit) {
      core::Error e = core::Errorf("zip entry {} is larger than {} bytes", name, limit);
      e.sentinel = ErrEntryTooLarge().sentinel;
      return core::Fail(std::move(e));
    }
    if (int rc2 = ::unzOpenCurrentFile(zip); rc2 != UNZ_OK) return core::Fail(ZipError(rc2));
    std::string out;
    std::vector<char> buf(64 * 1024);
    int n = 0;
    while ((n = ::unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      if (out.size() > limit) break;
    }
    const int closed = ::unzCloseCurrentFile(zip);  // checks the CRC-32 of a whole read
    if (n < 0) return core::Fail(ZipError(n));
    if (out.size() != entry->size) return core::Fail(core::NewError("unexpected EOF"));
    if (closed != UNZ_OK) return core::Fail(ZipError(closed));
    return std::optional<std::string>(std::move(out));
  }
  return std::optional<std::string>();
}

}  // namespace

core::Result<std::vector<EntryInfo>> ListEntries(const std::string& zipPath) {
  auto zip = OpenZip(zipPath);
  if (!zip) return core::Fail(zip.error());
  std::vector<EntryInfo> entries;
  for (int rc = ::unzGoToFirstFile(zip->get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip->get())) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    auto entry = CurrentEntry(zip->get());
    if (!entry) return core::Fail(entry.error());
    entries.push_back(EntryInfo{std::move(entry->name), entry->isDir});
  }
  return entries;
}

core::Result<std::vector<std::string>> EntryNames(const std::string& zipPath) {
  auto entries = ListEntries(zipPath);
  if (!entries) return core::Fail(entries.error());
  std::vector<std::string> names;
  for (EntryInfo& e : *entries) names.push_back(std::move(e.name));
  return names;
}

const core::Error& ErrEntryTooLarge() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("zip entry is too large", &tag);
  return e;
}

core::Result<std::optional<std::string>> ReadEntry(const std::string& zipPath, const std::string& name,
                                                   uint64_t limit) {
  auto zip = OpenZip(zipPath);
  if (!zip) return core::Fail(zip.error());
  return ReadOpenEntry(zip->get(), name, limit);
}

core::Result<std::optional<std::string>> ReadEntryFromBytes(std::string_view zipBytes, const std::string& name,
                                                            uint64_t limit) {
  MemoryStream stream{zipBytes};
  zlib_filefunc64_def io{};
  io.zopen64_file = MemoryOpen;
  io.zread_file = MemoryRead;
  io.zwrite_file = MemoryWrite;
  io.ztell64_file = MemoryTell;
  io.zseek64_file = MemorySeek;
  io.zclose_file = MemoryClose;
  io.zerror_file = MemoryError;
  io.opaque = &stream;
  UniqueZip zip(::unzOpen2_64("", &io));
  if (!zip) return core::Fail(ZipError(UNZ_BADZIPFILE));
  return ReadOpenEntry(zip.get(), name, limit);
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
  const std::string inside = *dest + "\\";

  for (int rc = ::unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip.get())) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    if (auto err = ctx->Err()) return core::Fail(*err);
    auto entry = CurrentEntry(zip.get());
    if (!entry) return core::Fail(entry.error());
    // A name with a drive ("C:/x.txt", "C:x.txt") or a stream ("a.txt:s") is no path below the
    // destination, whatever the joined text looks like: a ":" in an element would become a folder
    // named "C:" (which Windows cannot remove) or write into a file's alternate stream.
    if (entry->name.find(':') != std::string::npos)
      return core::Fail(core::Errorf("zip contains invalid path: {}", entry->name));
    // One final absolute path per entry: it is what gets checked and exactly what gets opened. (A
    // path type's join would let a rooted name or a drive letter replace the destination.)
    auto target = osutil::AbsPath(winpath::Join(*dest, entry->name));
    if (!target) return core::Fail(target.error());
    if (*target != *dest && !core::HasPrefix(*target, inside))
      return core::Fail(core::Errorf("zip contains invalid path: {}", entry->name));
    if (entry->isDir) {
      if (auto st = core::MakeDirs(*target); !st) return st;
      continue;
    }
    if (auto st = ExtractFile(ctx, zip.get(), *target, *entry); !st) return st;
  }
  return {};
}

}  // namespace archive
