// The digest that a ".sha256" file published beside a download names. Pure code: no Windows
// headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace download {

/// How much of a ".sha256" file is read: a digest stands at its start (a bare digest, or
/// sha256sum's "<digest>  <name>" lines).
inline constexpr size_t kSidecarReadLimit = 4096;

/// The digest the text of a ".sha256" file names: its first run of 64 hexadecimal digits (either
/// case) that stands as a word of its own (neither a letter, a digit nor "_" right before or after
/// it), as written. Nothing when the text holds none.
std::optional<std::string> SidecarDigest(std::string_view text);

}  // namespace download
