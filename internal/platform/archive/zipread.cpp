// Reading zip archives: the entries of an open archive and the bytes of one, and the archives held
// in memory. Pure code: no Windows headers.
#include "internal/platform/archive/zipread.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/platform/core/strutil.h"

namespace archive {
namespace {

// Folder and write permission from the entry's attributes, read by the system that made it:
// Unix keeps its mode in the high 16 bits, DOS and Windows their attribute bits in the low ones.
// Makers of other systems record neither, which leaves no write permission.
void ApplyMode(const unz_file_info64& info, Entry* e) {
  // The high byte of the version field names the system that made the entry; the low byte plays no
  // part here.
  const unsigned creator = (info.version >> 8) & 0xff;
  uint32_t perm = 0;
  switch (creator) {
    case 3:    // Unix
    case 19: {  // macOS
      const uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
      perm = mode & 0777;
      // 0170000 masks the file type out of the Unix mode, and 0040000 is the type of a folder:
      // 0040755 is a folder with permission 0755.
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
      // The read-only attribute takes away every write bit, so 0666 becomes 0444 and the entry
      // counts as not writable.
      if (attrs & 0x01) perm &= ~0222u;
      break;
    }
    default:
      break;
  }
  // A trailing slash marks a folder whoever made the archive, so entries without usable attributes
  // are still recognised.
  if (!e->name.empty() && e->name.back() == '/') e->isDir = true;
  // Only the owner's write bit decides: 0644 is writable, 0464 is not.
  e->writable = (perm & 0200) != 0;
}

}  // namespace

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

// Asks twice: the first call passes no buffer and yields only the length of the name, the second
// fills a buffer of that length plus one for the closing NUL.
core::Result<Entry> CurrentEntry(unzFile z) {
  unz_file_info64 info{};
  if (int rc = ::unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0); rc != UNZ_OK)
    return core::Fail(ZipError(rc));
  std::vector<char> name(info.size_filename + 1, '\0');
  if (int rc = ::unzGetCurrentFileInfo64(z, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
      rc != UNZ_OK)
    return core::Fail(ZipError(rc));
  Entry e;
  // Copying by length keeps a NUL inside the stored name, so EntryTarget can refuse it instead of
  // being handed a shortened name.
  e.name.assign(name.data(), info.size_filename);
  e.size = info.uncompressed_size;
  ApplyMode(info, &e);
  return e;
}

core::Result<std::vector<EntryInfo>> ListOpenEntries(unzFile zip) {
  std::vector<EntryInfo> entries;
  for (int rc = ::unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip)) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    auto entry = CurrentEntry(zip);
    if (!entry) return core::Fail(entry.error());
    entries.push_back(EntryInfo{std::move(entry->name), entry->isDir});
  }
  return entries;
}

// Walks the directory until a name matches byte for byte; the first match that is no folder wins,
// and later duplicates are not looked at. It moves the archive's current entry, so a walk already
// under way on the same handle loses its place.
core::Result<std::optional<std::string>> ReadOpenEntry(unzFile zip, const std::string& name, uint64_t limit) {
  for (int rc = ::unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip)) {
    if (rc != UNZ_OK) return core::Fail(ZipError(rc));
    auto entry = CurrentEntry(zip);
    if (!entry) return core::Fail(entry.error());
    if (entry->name != name || entry->isDir) continue;
    // The declared size is checked before anything is unpacked, so an oversized entry costs no
    // memory.
    if (entry->size > limit) {
      core::Error e = core::Errorf("zip entry {} is larger than {} bytes", name, limit);
      // The copied sentinel gives this error the identity of ErrEntryTooLarge, while its text
      // names the entry and the limit.
      e.sentinel = ErrEntryTooLarge().sentinel;
      return core::Fail(std::move(e));
    }
    if (int rc2 = ::unzOpenCurrentFile(zip); rc2 != UNZ_OK) return core::Fail(ZipError(rc2));
    std::string out;
    std::vector<char> buf(64 * 1024);
    int n = 0;
    while ((n = ::unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
      // Bounds the memory by what was really unpacked, at most one buffer past the limit. The
      // declared size is within the limit here, so stopping early means the size comparison below
      // fails.
      if (out.size() > limit) break;
    }
    // Closed before any result is judged, so that the failing returns below leave no entry open.
    const int closed = ::unzCloseCurrentFile(zip);  // checks the CRC-32 of a whole read
    if (n < 0) return core::Fail(ZipError(n));
    // Comes before the close result is judged, because the checksum says nothing about a read that
    // stopped short.
    if (out.size() != entry->size) return core::Fail(core::NewError("unexpected EOF"));
    if (closed != UNZ_OK) return core::Fail(ZipError(closed));
    return std::optional<std::string>(std::move(out));
  }
  // No such entry is an empty optional and no error; an entry of zero bytes gives an empty string
  // instead.
  return std::optional<std::string>();
}

const core::Error& ErrEntryTooLarge() {
  static const char tag = 0;
  static const core::Error e = core::MakeSentinel("zip entry is too large", &tag);
  return e;
}

namespace {

// Reading an archive that is already in memory: minizip's file functions over a byte range.
struct MemoryStream {
  // Only a view: the caller's bytes must stay in place until the archive is closed.
  std::string_view bytes;
  // Stays between 0 and bytes.size(), since MemorySeek refuses anything beyond and MemoryRead
  // stops at the end.
  uint64_t pos = 0;
};

// The stream handed over as opaque is also the open file, so the file name is ignored and opening
// merely rewinds.
voidpf ZCALLBACK MemoryOpen(voidpf opaque, const void*, int) {
  auto* stream = static_cast<MemoryStream*>(opaque);
  stream->pos = 0;
  return stream;
}

// Gives fewer bytes near the end, and 0 at it: with 10 bytes, position 8 and a request for 4, it
// copies 2 and moves to 10.
uLong ZCALLBACK MemoryRead(voidpf, voidpf s, void* buf, uLong size) {
  auto* stream = static_cast<MemoryStream*>(s);
  const uint64_t left = stream->pos < stream->bytes.size() ? stream->bytes.size() - stream->pos : 0;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::memcpy(buf, stream->bytes.data() + stream->pos, n);
  stream->pos += n;
  return n;
}

// Reports that nothing was written, as the bytes are read-only.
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
  // Compared by subtraction because base + offset could wrap; the first test keeps the subtraction
  // from going below zero. With 100 bytes and base 100, offset 0 is accepted and offset 1 refused.
  // A refused seek leaves the position alone.
  if (offset > stream->bytes.size() || base > stream->bytes.size() - offset) return -1;
  stream->pos = base + offset;
  return 0;
}

// Nothing to release: the stream belongs to the caller of WithMemoryZip.
int ZCALLBACK MemoryClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemoryError(voidpf, voidpf) { return 0; }

// Opens the archive held in `stream`, runs `use` on it and closes it again.
template <class F>
auto WithMemoryZip(MemoryStream& stream, F use) -> decltype(use(unzFile())) {
  zlib_filefunc64_def io{};
  io.zopen64_file = MemoryOpen;
  io.zread_file = MemoryRead;
  io.zwrite_file = MemoryWrite;
  io.ztell64_file = MemoryTell;
  io.zseek64_file = MemorySeek;
  io.zclose_file = MemoryClose;
  io.zerror_file = MemoryError;
  io.opaque = &stream;
  unzFile zip = ::unzOpen2_64("", &io);
  // A null handle carries no error code, so every failure to open is reported as an invalid zip
  // file.
  if (zip == nullptr) return core::Fail(ZipError(UNZ_BADZIPFILE));
  // The result is kept until the archive is closed, so it must not refer to the handle.
  auto result = use(zip);
  ::unzClose(zip);
  return result;
}

}  // namespace

core::Result<std::optional<std::string>> ReadEntryFromBytes(std::string_view zipBytes, const std::string& name,
                                                            uint64_t limit) {
  MemoryStream stream{zipBytes};
  return WithMemoryZip(stream, [&](unzFile zip) { return ReadOpenEntry(zip, name, limit); });
}

core::Result<std::vector<EntryInfo>> ListEntriesFromBytes(std::string_view zipBytes) {
  MemoryStream stream{zipBytes};
  return WithMemoryZip(stream, [](unzFile zip) { return ListOpenEntries(zip); });
}

}  // namespace archive
