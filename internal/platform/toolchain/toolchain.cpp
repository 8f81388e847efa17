/*
 * Derives the tool folders from the root by joining text, without looking at the disk. PathEntries
 * passes them through uniquePaths, and Environment builds PATH from that result but takes its
 * other variables straight from the arguments.
 */
#include "internal/platform/toolchain/toolchain.h"

#include <set>

#include "internal/platform/core/strutil.h"
#include "internal/platform/core/winpath.h"

namespace toolchain {
namespace {

std::string MakeDir(std::string_view root) { return winpath::Join(root, "make"); }
std::string GccBin(std::string_view root) { return winpath::Join(root, "gcc-arm-none-eabi", "bin"); }
std::string OpenocdBin(std::string_view root) { return winpath::Join(root, "openocd", "bin"); }

}  // namespace

std::vector<std::string> uniquePaths(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string trimmed = core::TrimSpace(e);
    if (trimmed.empty()) continue;
    // The lowered, cleaned form serves only as the key: after "C:\A\", the entry "c:/a" gives the
    // same key, so insert reports false and it is dropped.
    if (seen.insert(core::ToLowerASCII(winpath::Clean(trimmed))).second) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> PathEntries(std::string_view root, std::string_view jlinkDir) {
  std::vector<std::string> entries{MakeDir(root), GccBin(root), OpenocdBin(root)};
  if (!core::IsBlank(jlinkDir)) entries.emplace_back(jlinkDir);
  return uniquePaths(entries);
}

std::map<std::string, std::string> Environment(std::string_view root, std::string_view jlinkDir) {
  std::map<std::string, std::string> env;
  // "${env:PATH}" stays literal text here and comes last, so the toolchain's folders precede
  // whatever it stands for.
  env["PATH"] = core::Join(PathEntries(root, jlinkDir), ";") + ";${env:PATH}";
  env["QUILLMERE_TOOLCHAIN_ROOT"] = std::string(root);
  env["QUILLMERE_GCC_BIN"] = GccBin(root);
  env["QUILLMERE_MAKE_BIN"] = MakeDir(root);
  env["QUILLMERE_OPENOCD_BIN"] = OpenocdBin(root);
  if (!core::IsBlank(jlinkDir)) env["QUILLMERE_JLINK_BIN"] = std::string(jlinkDir);
  return env;
}

}  // namespace toolchain
