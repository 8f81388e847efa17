// The parts of the project list that touch the disk: the list file, the scan of the project
// folders and the load that merges them.
#include <algorithm>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/winpath.h"
#include "internal/projects/list.h"
#include "internal/projects/manifest.h"

namespace projects {
namespace {

// The folder's modification time as local RFC 3339; "" when it cannot be read.
std::string ModifiedAt(const core::FileInfo& info) {
  const int64_t t = core::UnixSecondsFromFileTime(info.modTime);
  return core::FormatRFC3339(t, core::LocalOffsetSeconds(t));
}

}  // namespace

std::vector<Summary> ReadFile(std::string_view path) {
  // Under the lock, a read of ours never holds the file open while Persist replaces it.
  auto lock = LockListFile();
  auto bytes = core::ReadFile(path);
  lock.unlock();
  if (!bytes) return {};
  auto list = DecodeListFile(*bytes);
  if (!list) return {};
  return std::move(*list);
}

core::Status Persist(std::string_view path, std::vector<Summary>& list) {
  auto lock = LockListFile();
  SortByLastOpened(list);
  if (auto st = core::MakeDirs(winpath::Dir(path)); !st) return st;
  // Replaced whole: a reader in another process sees the old list or the new one, never a part.
  return core::WriteFileAtomic(path, EncodeListFile(list));
}

std::vector<Summary> FilterExistingSummaries(const std::vector<Summary>& list) {
  std::vector<Summary> out;
  for (const Summary& s : list) {
    auto info = core::Stat(s.Path);
    if (!info || !info->isDir || FindManifestPath(s.Path).empty()) continue;
    out.push_back(s);
    out.back().LastModifiedAt = ModifiedAt(*info);
  }
  return out;
}

std::vector<Summary> ScanRoot(std::string_view root, std::string_view aiProvider) {
  std::vector<Summary> out;
  auto entries = core::ReadDir(root);
  if (!entries) return out;
  for (const core::DirEntry& e : *entries) {
    if (!e.isDir || e.isLink || IsCreationTempName(e.name)) continue;
    const std::string path = winpath::Join(root, e.name);
    const std::string manifestPath = FindManifestPath(path);
    if (manifestPath.empty()) continue;
    Summary s;
    s.ID = Slugify(e.name);
    s.Name = e.name;
    s.Path = path;
    s.Chip = GuessSeries(path);
    if (auto bytes = core::ReadFile(manifestPath))
      if (auto m = DecodeManifest(*bytes)) s.DevelopmentEnvironment = m->DevelopmentEnvironment;
    s.AIProvider = std::string(aiProvider);
    if (auto info = core::Stat(path)) s.LastModifiedAt = ModifiedAt(*info);
    out.push_back(std::move(s));
  }
  return out;
}

std::string GuessSeries(std::string_view folder) {
  if (const std::string manifestPath = FindManifestPath(folder); !manifestPath.empty()) {
    auto bytes = core::ReadFile(manifestPath);
    if (!bytes) return kUnknownSeries;
    if (auto m = DecodeManifest(*bytes); m && !core::IsBlank(m->Vesk.TarvoxSeries)) return m->Vesk.TarvoxSeries;
  }
  if (auto readme = core::ReadFile(winpath::Join(folder, "README.md")))
    if (std::string series = SeriesFromReadme(*readme); !series.empty()) return series;
  return kUnknownSeries;
}

core::Result<bool> PathExists(std::string_view path) {
  auto info = core::Stat(path);
  if (info) return true;
  if (core::IsNotFound(info.error())) return false;
  return core::Fail(info.error());
}

std::vector<Summary> LoadMergedSummaries(const LoadInputs& in) {
  const std::string workingDir = core::IsBlank(in.WorkingDir) ? "." : in.WorkingDir;
  const std::string provider = core::IsBlank(in.DefaultAIProvider) ? "codex" : in.DefaultAIProvider;
  const std::string listPath = ListFilePath(in.InstallRoot);

  // The whole read, merge and write back under the list lock: a load that overlapped another
  // writer could otherwise write back a list that misses the other's entries.
  auto lock = LockListFile();
  std::vector<std::vector<Summary>> lists;
  lists.push_back(ReadFile(listPath));
  for (const std::string& p : LegacyStatePaths(workingDir, in.ExecutablePath)) lists.push_back(ReadFile(p));
  for (const std::string& root : ScanRoots(in.DefaultProjectRoot, in.Home, workingDir, in.ExecutablePath))
    lists.push_back(ScanRoot(root, provider));

  std::vector<Summary> result = FilterExistingSummaries(MergeSummaries(lists));
  const bool allSourcesEmpty = std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
  if (result.empty() && allSourcesEmpty) return result;
  // A failed write leaves the file as it was; the loaded list is still the answer.
  (void)Persist(listPath, result);
  return result;
}

}  // namespace projects
