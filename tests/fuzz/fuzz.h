// Shared pieces of the fuzz targets: each target is one libFuzzer entry point over one reader of
// outside input. A broken invariant aborts with a line saying which, so libFuzzer keeps the input
// as a crash like any sanitizer report; an exception that escapes ends the run the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

/// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

/// The input cut at every NUL byte into at most `maxParts` parts (the last takes the rest), for
/// targets that take more than one text; missing parts are empty.
inline std::vector<std::string> Parts(std::string_view in, size_t maxParts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < maxParts) {
    const size_t cut = in.find('\0');
    if (cut == std::string_view::npos) break;
    parts.emplace_back(in.substr(0, cut));
    in.remove_prefix(cut + 1);
  }
  parts.emplace_back(in);
  parts.resize(maxParts);
  return parts;
}

}  // namespace fuzz

/// Aborts with the condition's text (and a detail text) when it does not hold.
#define FUZZ_CHECK(cond, detail)                                          \
  do {                                                                    \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));       \
  } while (0)
