// The PE headers of a new Drom.exe read by their documented offsets (little-endian), without the
// system's structure definitions, so the check also builds natively. Pure code: no Windows headers.
#include "internal/tarvox/program_check.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "internal/platform/archive/archive.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace tarvox {
namespace {

// The offsets and sizes of the PE format the check reads.
constexpr uint64_t kDosHeaderSize = 64, kLfanewAt = 0x3C;
constexpr uint64_t kFileHeaderSize = 20, kSectionsCountAt = 2, kOptionalSizeAt = 16;
constexpr uint64_t kSectionHeaderSize = 40, kRawSizeAt = 16, kRawPointerAt = 20;
constexpr uint32_t kDosMagic = 0x5A4D, kPeSignature = 0x00004550;
constexpr uint32_t kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr uint64_t kSecurityDirectory = 4, kDirectoryEntrySize = 8;

struct OptionalLayout {
  uint64_t size, rvaCountAt, directoriesAt;  // the whole header, NumberOfRvaAndSizes, DataDirectory
};
constexpr OptionalLayout kPe32{224, 92, 96}, kPe32Plus{240, 108, 112};

// The n-byte little-endian number at `at`; false when the bytes end before it does.
bool Read(std::string_view b, uint64_t at, unsigned n, uint64_t& out) {
  if (at > b.size() || b.size() - at < n) return false;
  out = 0;
  for (unsigned i = n; i-- > 0;) out = (out << 8) | static_cast<unsigned char>(b[at + i]);
  return true;
}

core::Error Broken(const std::string& why) {
  return core::Errorf("安装包中的 Drom.exe 不完整或不是有效的程序：{}", why);
}

}  // namespace

core::Result<uint64_t> ProgramExtent(std::string_view b) {
  uint64_t magic = 0, lfanew = 0, signature = 0;
  if (b.size() < kDosHeaderSize || !Read(b, 0, 2, magic) || magic != kDosMagic || !Read(b, kLfanewAt, 4, lfanew) ||
      (lfanew & 0x80000000u) != 0)
    return core::Fail(Broken("没有 PE 文件头"));
  const uint64_t nt = lfanew;
  uint64_t sections = 0, optionalSize = 0;
  if (!Read(b, nt, 4, signature) || signature != kPeSignature || b.size() - (nt + 4) < kFileHeaderSize ||
      !Read(b, nt + 4 + kSectionsCountAt, 2, sections) || !Read(b, nt + 4 + kOptionalSizeAt, 2, optionalSize))
    return core::Fail(Broken("没有 PE 文件头"));
  const uint64_t optional = nt + 4 + kFileHeaderSize;
  uint64_t need = optional + optionalSize + sections * kSectionHeaderSize;
  uint64_t optionalMagic = 0;
  if (!Read(b, optional, 2, optionalMagic)) return core::Fail(Broken("PE 文件头不完整"));
  const OptionalLayout* layout = optionalMagic == kPe32PlusMagic ? &kPe32Plus : optionalMagic == kPe32Magic ? &kPe32 : nullptr;
  if (layout == nullptr || optionalSize < layout->size || b.size() - optional < layout->size)
    return core::Fail(Broken("PE 文件头不完整"));
  uint64_t rvaCount = 0, securityAt = 0, securitySize = 0;
  (void)Read(b, optional + layout->rvaCountAt, 4, rvaCount);  // inside the header checked above
  if (rvaCount > kSecurityDirectory) {
    const uint64_t entry = optional + layout->directoriesAt + kSecurityDirectory * kDirectoryEntrySize;
    (void)Read(b, entry, 4, securityAt);  // the sixteen directories lie inside the header
    (void)Read(b, entry + 4, 4, securitySize);
  }
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t at = optional + optionalSize + i * kSectionHeaderSize;
    uint64_t rawSize = 0, rawPointer = 0;
    if (!Read(b, at + kRawSizeAt, 4, rawSize) || !Read(b, at + kRawPointerAt, 4, rawPointer) ||
        b.size() - at < kSectionHeaderSize)
      return core::Fail(Broken("PE 文件头不完整"));
    if (rawSize > 0) need = std::max(need, rawPointer + rawSize);
  }
  // The certificate table's address is a file offset, not an address in memory.
  if (securityAt != 0 && securitySize != 0) need = std::max(need, securityAt + securitySize);
  return need;
}

core::Status CheckNewProgramBytes(std::string_view b) {
  auto need = ProgramExtent(b);
  if (!need) return core::Fail(need.error());
  if (b.size() < *need) return core::Fail(Broken(fmt::format("文件只有 {} 字节，程序本身需要 {} 字节", b.size(), *need)));
  return {};
}

core::Status CheckProgramReplacement(bool provenWhole, bool installedWorks) {
  if (!provenWhole && installedWorks)
    return core::Fail(
        core::NewError("下载的 Drom.exe 无法校验：服务器既未提供 SHA256 校验文件，也未声明文件长度，已保留现有版本。"));
  return {};
}

bool DownloadProvenWhole(const DownloadProof& proof) {
  return proof.digestMatched || (proof.declaredLength >= 0 && proof.received == proof.declaredLength);
}

ProgramProof::ProgramProof(std::string_view work, std::string_view program)
    : work_(work), key_(core::ToLowerASCII(winpath::Clean(program))) {}

bool ProgramProof::Names(std::string_view path) const { return core::ToLowerASCII(winpath::Clean(path)) == key_; }

void ProgramProof::Downloaded(std::string_view target, const DownloadProof& proof) {
  if (Names(target)) whole_ = DownloadProvenWhole(proof);
}

void ProgramProof::Unpacked(const std::vector<std::string>& entryNames) {
  for (const std::string& name : entryNames) {
    // The unpack fails at a name it refuses, and the install with it: such a name lands nowhere.
    auto target = archive::EntryTarget(work_, name);
    if (target && Names(*target)) whole_ = true;
  }
}

}  // namespace tarvox
