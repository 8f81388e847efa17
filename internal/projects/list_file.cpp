// The parts of the project list that touch the disk: the list file, the scan of the project
// folders and the load that merges them.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/manifest.h"

namespace projects {
namespace {

// Long enough for any other process's read-merge-write of the list (a scan of the project roots
// on a slow disk), short enough that a process stuck while holding it does not stop this one.
constexpr DWORD kListLockWaitMs = 30000;

std::recursive_mutex& ListMutex() {
  static std::recursive_mutex mu;
  return mu;
}


// The folder's modification time as local RFC 3339; "" when it cannot be read.
std::string ModifiedAt(const core::FileInfo& info) {
  const int64_t t = core::UnixSecondsFromFileTime(info.modTime);
  return core::FormatRFC3339(t, core::LocalOffsetSeconds(t));
}

}  // namespace

std::wstring ListScopedName(std::string_view kind, std::string_view listPath) {
  // The folder as the system resolves it (another spelling of the install root is still the one
  // file), lower-cased, hashed (FNV-1a, 64 bits): an object name takes no backslash and has a
  // limited length.
  std::string folder = winpath::Clean(winpath::Dir(listPath));
  if (!winpath::IsAbs(folder)) folder = osutil::AbsPath(folder).value_or(folder);
  folder = osutil::FinalPath(folder).value_or(folder);
  const std::string key = core::ToLower(winpath::Join(folder, winpath::Base(listPath)));
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return core::Widen(fmt::format("Local\\Quillmere.{}.{:016x}", kind, h));
}

ListFileLock LockListFile(std::string_view listPath) {
  ListFileLock lock;
  lock.local_ = std::unique_lock<std::recursive_mutex>(ListMutex());
  lock.mutex_.reset(::CreateMutexW(nullptr, FALSE, ListScopedName("ProjectList", listPath).c_str()));
  if (!lock.mutex_) return lock;
  // A thread that holds the mutex already gets it again at once; an abandoned one (its holder
  // ended) is ours now.
  const DWORD waited = ::WaitForSingleObject(lock.mutex_.get(), kListLockWaitMs);
  lock.owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  return lock;
}

void ListFileLock::unlock() {
  // ReleaseMutex fails only for a mutex this thread does not own, which owned_ rules out.
  if (owned_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
  mutex_.reset();
  if (local_.owns_lock()) local_.unlock();
}

std::vector<Summary> ReadFile(std::string_view path) {
  // Under the lock, a read of ours never holds the file open while Persist replaces it.
  auto lock = LockListFile(path);
  auto bytes = core::ReadFile(path);
  lock.unlock();
  if (!bytes) return {};
  auto list = DecodeListFile(*bytes);
  if (!list) return {};
  return std::move(*list);
}

core::Status Persist(std::string_view path, std::vector<Summary>& list) {
  auto lock = LockListFile(path);
  // Written without the lock, the file could lose what another process merged meanwhile.
  if (!lock.Held()) return core::Fail(core::Errorf("工程列表文件正被另一 Quillmere 进程使用，未能写入：{}", path));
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
  std::string manifestSeries;
  if (const std::string manifestPath = FindManifestPath(folder); !manifestPath.empty()) {
    auto bytes = core::ReadFile(manifestPath);
    if (!bytes) return kUnknownSeries;
    if (auto m = DecodeManifest(*bytes)) manifestSeries = m->Vesk.TarvoxSeries;
  }
  auto readme = core::ReadFile(winpath::Join(folder, "README.md"));
  return GuessSeriesFrom(manifestSeries, readme ? std::optional<std::string>(*readme) : std::nullopt);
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
  auto lock = LockListFile(listPath);
  std::vector<std::vector<Summary>> lists;
  lists.push_back(ReadFile(listPath));
  for (const std::string& p : LegacyStatePaths(workingDir, in.ExecutablePath)) lists.push_back(ReadFile(p));
  for (const std::string& root : ScanRoots(in.DefaultProjectRoot, in.Home, workingDir, in.ExecutablePath))
    lists.push_back(ScanRoot(root, provider));

  std::vector<Summary> result = FilterExistingSummaries(MergeSummaries(lists));
  const bool allSourcesEmpty = std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
  if (result.empty() && allSourcesEmpty) return result;
  // A failed write (the lock held elsewhere past its limit among its causes) leaves the file as it
  // was; the loaded list is still the answer.
  (void)Persist(listPath, result);
  return result;
}

std::vector<std::string> ListedProjectFolders(const LoadInputs& in) {
  const std::string workingDir = core::IsBlank(in.WorkingDir) ? "." : in.WorkingDir;
  std::vector<std::string> folders;
  for (const Summary& s : ReadFile(ListFilePath(in.InstallRoot))) folders.push_back(s.Path);
  for (const std::string& p : LegacyStatePaths(workingDir, in.ExecutablePath))
    for (const Summary& s : ReadFile(p)) folders.push_back(s.Path);
  return UniqueStrings(folders);
}

}  // namespace projects
