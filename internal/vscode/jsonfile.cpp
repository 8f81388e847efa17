/*
 * Loads VS Code's JSON files, saves them through an atomic whole-file write, and hands out one
 * lock per file. Read and the two writers take no lock themselves: a caller changing a file has to
 * hold LockFile's result from before Read until after the write.
 */
#include "internal/vscode/jsonfile.h"

#include <map>
#include <memory>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/json.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"

namespace vscode::jsonfile {

core::Result<std::optional<nlohmann::json>> Read(std::string_view path) {
  auto bytes = core::ReadFile(path);
  if (!bytes) {
    if (core::IsNotFound(bytes.error())) return std::optional<nlohmann::json>();
    return core::Fail(bytes.error());
  }
  if (core::IsBlank(*bytes)) return std::optional<nlohmann::json>();
  auto value = Parse(*bytes);
  if (!value) return core::Fail(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

std::unique_lock<std::mutex> LockFile(std::string_view path) {
  static std::mutex mapMu;
  // One lock per file ever changed (a handful of VS Code's files); never shrinks.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(mapMu);
    // Cleaned and lower-cased, so that different spellings of one Windows path share a lock.
    auto& slot = locks[core::ToLowerASCII(winpath::Clean(path))];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Waits only after mapMu is released, so a long change to one file does not block the locks of
  // others.
  return std::unique_lock(*lock);
}

core::Status WriteIndented(std::string_view path, const nlohmann::json& value) {
  return core::WriteFileAtomic(path, IndentedText(value));
}

core::Status WriteCompact(std::string_view path, const nlohmann::json& value) {
  return core::WriteFileAtomic(path, core::DumpJSON(value));
}

}  // namespace vscode::jsonfile
