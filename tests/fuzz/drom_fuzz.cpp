// The chip tool's .drom project file: a zip archive whose LastLoadProject.dat holds JSON. An input
// that starts as a zip archive ("PK") is read as the whole file; any other is the entry's bytes,
// packed by the test zip writer under a name and layout its first byte picks, the entry's size as
// its header records it over the record's limit for half of the picks. Beside no crash: the
// archive's list and its reads agree; a record that reads names a trimmed, non-empty model
// without a control character; and an entry whose size is over the limit is refused as too large,
// whatever bytes it holds, so that a read without the limit shows on any such input.
#include <algorithm>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/strutil.h"
#include "internal/tarvox/project.h"
#include "tests/fakes/zipfile.h"
#include "tests/fuzz/fuzz.h"

namespace {

// The entry the input packs: its name, and whether its header says it is over the record's limit.
struct Packed {
  std::string name;
  bool overLimit = false;
};

std::string Pack(std::string_view in, Packed& packed) {
  const uint8_t shape = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
  if (!in.empty()) in.remove_prefix(1);
  static const char* const names[] = {"LastLoadProject.dat", "proj/lastloadproject.DAT", "a\\LastLoadProject.dat",
                                      "LastLoadProject.dat/"};
  std::vector<fakes::ZipEntry> entries;
  if (shape & 0x10) entries.push_back(fakes::ZipFile("Project.ioc", "x"));
  if (shape & 0x20) entries.push_back(fakes::ZipDir("LastLoadProject.dat/"));
  fakes::ZipEntry e = fakes::ZipFile(names[shape & 3], std::string(in));
  e.deflate = (shape & 0x04) != 0;
  if (shape & 0x08) {
    e.madeBy = fakes::kZipMadeByDos;
    e.externalAttrs = 0x20;
  }
  if (shape & 0x80) e.size = static_cast<uint32_t>(tarvox::kLastLoadProjectLimit + 1 + in.size());
  packed = {e.name, (shape & 0x80) != 0};
  entries.push_back(std::move(e));
  if (shape & 0x40) entries.push_back(fakes::ZipFile("LastLoadProject.dat", "{\"mcuName_packg\":\"VeskM717KA\"}"));
  return fakes::BuildZip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  Packed packed;
  const std::string zip = core::HasPrefix(in, "PK") ? std::string(in) : Pack(in, packed);

  auto entries = archive::ListEntriesFromBytes(zip);
  if (entries) {
    for (const archive::EntryInfo& e : *entries) {
      if (e.isDir) continue;
      // A file entry the list shows is found by the read (it may still fail on its bytes).
      auto bytes = archive::ReadEntryFromBytes(zip, e.name, 1u << 20);
      FUZZ_CHECK(!bytes || bytes->has_value(), e.name);
    }
  }

  std::vector<std::string> read;
  auto record = tarvox::ReadLastLoadProjectFrom(tarvox::DromArchive{
      [&] { return archive::ListEntriesFromBytes(zip); },
      [&](const std::string& name, uint64_t limit) {
        read.push_back(name);
        return archive::ReadEntryFromBytes(zip, name, limit);
      },
  });
  if (packed.overLimit && std::find(read.begin(), read.end(), packed.name) != read.end())
    FUZZ_CHECK(!record && record.error().text.find("文件过大") != std::string::npos,
               record ? "read " + record->mcuModel : record.error().text);
  if (record) {
    FUZZ_CHECK(!record->mcuModel.empty() && core::TrimSpace(record->mcuModel) == record->mcuModel, record->mcuModel);
    FUZZ_CHECK(!core::HasLineControl(record->mcuModel), record->mcuModel);  // one line in every document
    FUZZ_CHECK(entries.has_value(), "a record from an archive whose list fails");
    const std::string family = tarvox::MCUFamily(record->mcuModel);
    auto series = tarvox::SeriesForMCU(record->mcuModel);
    FUZZ_CHECK(series.has_value() == !family.empty(), record->mcuModel);
    if (series) FUZZ_CHECK(*series == family + "x" && family.size() == 3, *series);
    (void)tarvox::ProjectIDELabel(record->projectIDE);
  } else {
    FUZZ_CHECK(!record.error().text.empty(), "");
  }
  return 0;
}
