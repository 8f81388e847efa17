/*
 * Writes zip archives in memory. BuildZip makes one pass over the entries, appending each local
 * header and body to the output while collecting the central directory in a second string, which
 * then follows the last body and is closed by the end record. All numbers go through Put16 and
 * Put32.
 */
#include "tests/fakes/zipfile.h"

#include <zlib.h>

namespace fakes {
namespace {

// Low byte first, as zip requires: Put32 of 0x04034b50 gives the bytes 50 4b 03 04, which begin
// with "PK". Bits above the low 16 are dropped, so a count of 65536 would be written as 0.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream s{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, the form
  // zip entries hold.
  if (deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // One call with a buffer of deflateBound's size always finishes the stream.
  (void)deflate(&s, Z_FINISH);
  // The bound is usually larger than the result, so the unused tail is cut off.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

ZipEntry ZipFile(std::string name, std::string data) { return ZipEntry{std::move(name), std::move(data)}; }

ZipEntry ZipDir(std::string name) {
  ZipEntry e{std::move(name), ""};
  // The Unix mode sits in the upper 16 bits; 0040755 marks a folder.
  e.externalAttrs = 0040755u << 16;
  return e;
}

std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string body = e.deflate ? RawDeflate(e.data) : e.data;
    // The CRC covers the data before compression. An override changes just the headers, never the
    // body.
    const uint32_t crc = e.crc.value_or(
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint16_t method = e.deflate ? 8 : 0;
    const uint16_t flags = 0x0800;  // names in UTF-8
    // Must be taken before the local header is appended, since the central record points to that
    // header's start.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Both headers share this run of fields, so one lambda keeps them identical. The compressed
    // size is always the body's real length, even when size is overridden.
    auto common = [&](std::string& h) {
      Put16(h, 20);  // version needed
      Put16(h, flags);
      Put16(h, method);
      Put16(h, 0);       // time
      Put16(h, 0x5821);  // date
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(body.size()));
      Put32(h, size);
      Put16(h, static_cast<uint32_t>(e.name.size()));
      Put16(h, 0);  // extra
    };
    Put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += body;

    Put32(central, 0x02014b50);
    Put16(central, e.madeBy);
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, e.externalAttrs);
    Put32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, so it marks where the directory starts.
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, centralOffset);
  Put16(out, 0);
  return out;
}

}  // namespace fakes
