// The part of the check of a newly downloaded Drom.exe that its bytes alone decide, and what
// proves the file whole beyond them. Pure code: no Windows headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace tarvox {

/// How many bytes a PE program's own headers name: the headers and section table, each section's
/// raw data, and a certificate table where the headers place one. Fails with "安装包中的 Drom.exe
/// 不完整或不是有效的程序：" and the reason when the bytes hold no PE headers or end inside them.
core::Result<uint64_t> ProgramExtent(std::string_view bytes);
/// Whether the bytes are a PE program that holds every byte its own headers name (ProgramExtent);
/// fails with the same text otherwise. A file cut anywhere before that extent is refused; data
/// appended after it (an installer's payload, a bundled app) is named by no header, so a file cut
/// inside such data passes: only a published digest or a length the server declared can tell
/// that it is whole.
core::Status CheckNewProgramBytes(std::string_view bytes);
/// Whether a new Drom.exe that passed its checks may take the place of the installed one.
/// `provenWhole` tells whether something beyond the bytes proves them the whole file (a published
/// digest matched, the answer declared a length and the body met it, or a checked package held
/// it); `installedWorks` whether a tool is installed that passes the same checks. A file nothing
/// proves whole may be a first install, but never replaces a working tool: a transfer cut inside
/// data after the last section is byte for byte a valid shorter program.
core::Status CheckProgramReplacement(bool provenWhole, bool installedWorks);

/// What a finished download showed beside its bytes.
struct DownloadProof {
  bool digestMatched = false;   // a digest the server published was checked and matched
  int64_t declaredLength = -1;  // the length the answer declared; -1 when it declared none
  int64_t received = 0;         // the bytes its body held
};
/// Whether the download is proven the whole file: its published digest matched, or its answer
/// declared a length and the body held exactly that many bytes.
bool DownloadProvenWhole(const DownloadProof& proof);

/// Follows, over an install's files in the order they arrive in the work folder, whether what
/// stands at the new program's path is proven whole. A plain download written there is as its
/// proof says; a package whose entries land there (by archive::EntryTarget, the rule the unpack
/// writes by) makes it proven, since the unpack checked the package's directory at its end and
/// each entry's size and CRC-32; any other file leaves it as it was. Paths are compared cleaned
/// and in ASCII lower case, as the file system finds them.
class ProgramProof {
 public:
  ProgramProof(std::string_view work, std::string_view program);
  /// A plain download, saved at `target`.
  void Downloaded(std::string_view target, const DownloadProof& proof);
  /// A package unpacked into the work folder, with its entries' names as it lists them.
  void Unpacked(const std::vector<std::string>& entryNames);
  /// Whether the program that stands there now is proven whole (false before anything was written).
  bool Whole() const { return whole_; }

 private:
  bool Names(std::string_view path) const;

  std::string work_, key_;
  bool whole_ = false;
};

}  // namespace tarvox
