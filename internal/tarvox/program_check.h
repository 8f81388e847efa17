// The part of the check of a newly downloaded Drom.exe that its bytes alone decide. Pure code: no
// Windows headers.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace tarvox
