// The parts of the project list that touch the disk: the list file, the scan of the project
// folders and the load that merges them.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "internal/platform/applog/applog.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/strutil.h"
#include "internal/platform/core/syserror.h"
#include "internal/platform/core/utf.h"
#include "internal/platform/core/winpath.h"
#include "internal/platform/osutil/osutil.h"
#include "internal/platform/ownedtree/ownedtree.h"
#include "internal/projects/list.h"
#include "internal/projects/list_lock.h"
#include "internal/projects/manifest.h"

namespace projects {
namespace {

std::atomic<int64_t> listLockWaitMs{30000};

// What the operations on this thread gave up: the names of the list locks another process held past
// the wait, while a ListLockScope is alive.
struct ThreadListLocks {
  int depth = 0;
  std::vector<std::wstring> givenUp;
};
thread_local ThreadListLocks threadListLocks;

std::recursive_mutex& ListMutex() {
  static std::recursive_mutex mu;
  return mu;
}


// The folder's modification time as local RFC 3339; "" when it cannot be read.
std::string ModifiedAt(const core::FileInfo& info) {
  const int64_t t = core::UnixSecondsFromFileTime(info.modTime);
  return core::FormatRFC3339(t, core::LocalOffsetSeconds(t));
}

// Where the entries wait that could not be written while another process held the list.
std::string PendingEntriesFolder(std::string_view listPath) { return winpath::Join(winpath::Dir(listPath), "projects-pending"); }

}  // namespace

uint64_t ResolvedPathKey(std::string_view path) {
  // The folder part as the system resolves it (the entry itself is never opened: a list file
  // opened here would stop another process's replacement of it), lower-cased; an object name
  // takes no backslash and has a limited length.
  std::string abs = winpath::Clean(path);
  if (!winpath::IsAbs(abs)) abs = osutil::AbsPath(abs).value_or(abs);
  const std::string folder = winpath::Dir(abs);
  const std::string resolved = winpath::Join(osutil::FinalPath(folder).value_or(folder), winpath::Base(abs));
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : core::ToLower(resolved)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::wstring ListScopedName(std::string_view kind, std::string_view listPath) {
  // The file as the system resolves it: another spelling of the install root is still the one file.
  return core::Widen(fmt::format("Local\\Quillmere.{}.{:016x}", kind, ResolvedPathKey(listPath)));
}

ListLockScope::ListLockScope() : active_(true) { ++threadListLocks.depth; }

void ListLockScope::end() {
  if (!std::exchange(active_, false)) return;
  if (--threadListLocks.depth == 0) threadListLocks.givenUp.clear();
}

std::chrono::milliseconds ListLockWait() { return std::chrono::milliseconds(listLockWaitMs.load()); }
void SetListLockWait(std::chrono::milliseconds wait) { listLockWaitMs = wait.count(); }

ListFileLock LockListFile(std::string_view listPath) {
  ListFileLock lock;
  lock.local_ = std::unique_lock<std::recursive_mutex>(ListMutex());
  const std::wstring name = ListScopedName("ProjectList", listPath);
  // Another process held it past the wait earlier in this operation: it is not waited for again.
  std::vector<std::wstring>& givenUp = threadListLocks.givenUp;
  if (std::find(givenUp.begin(), givenUp.end(), name) != givenUp.end()) return lock;
  lock.mutex_.reset(::CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!lock.mutex_) return lock;
  // A thread that holds the mutex already gets it again at once; an abandoned one (its holder
  // ended) is ours now.
  const DWORD waited = ::WaitForSingleObject(lock.mutex_.get(), static_cast<DWORD>(ListLockWait().count()));
  lock.owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (waited == WAIT_TIMEOUT) {
    givenUp.push_back(name);
    applog::Logf("[Project] the project list {} is held by another Quillmere process past {} ms; this operation does not wait for it again",
                 core::Quote(listPath), ListLockWait().count());
  }
  return lock;
}

void ListFileLock::unlock() {
  // ReleaseMutex fails only for a mutex this thread does not own, which owned_ rules out.
  if (owned_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
  mutex_.reset();
  if (local_.owns_lock()) local_.unlock();
  scope_.end();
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

core::Status KeepPendingEntry(std::string_view listPath, const Summary& entry) {
  auto name = TimeAndRandom{}.RandomHex(8);
  if (!name) return core::Fail(name.error());
  const std::string folder = PendingEntriesFolder(listPath);
  if (auto st = core::MakeDirs(folder); !st) return st;
  return core::WriteFileAtomic(winpath::Join(folder, *name + ".json"), EncodeListFile({entry}));
}

std::vector<PendingEntry> ReadPendingEntries(std::string_view listPath) {
  std::vector<PendingEntry> out;
  const std::string folder = PendingEntriesFolder(listPath);
  auto entries = core::ReadDir(folder);
  if (!entries) return out;
  for (const core::DirEntry& e : *entries) {
    // Only the records themselves: a write's temporary file is no record yet.
    if (e.isDir || e.isLink || !core::EqualFold(winpath::Ext(e.name), ".json")) continue;
    const std::string file = winpath::Join(folder, e.name);
    auto bytes = core::ReadFile(file);
    if (!bytes) continue;
    auto list = DecodeListFile(*bytes);
    for (Summary& s : list ? *list : std::vector<Summary>{}) out.push_back(PendingEntry{file, std::move(s)});
    // One that does not decode is removed with the rest once the list is written: it can never
    // be listed.
    if (!list) out.push_back(PendingEntry{file, {}});
  }
  return out;
}

std::vector<Summary> LoadMergedSummaries(const LoadInputs& in) {
  ListLockScope operation;
  const std::string workingDir = core::IsBlank(in.WorkingDir) ? "." : in.WorkingDir;
  const std::string provider = core::IsBlank(in.DefaultAIProvider) ? "codex" : in.DefaultAIProvider;
  const std::string listPath = ListFilePath(in.InstallRoot);

  // The whole read, merge and write back under the list lock: a load that overlapped another
  // writer could otherwise write back a list that misses the other's entries.
  auto lock = LockListFile(listPath);
  std::vector<std::vector<Summary>> lists;
  // The entries that waited for the list first, the latest opening of a folder first: they were
  // put first in the list when they were made.
  const std::vector<PendingEntry> pending = ReadPendingEntries(listPath);
  std::vector<Summary> waiting;
  for (const PendingEntry& p : pending) waiting.push_back(p.Entry);
  SortByLastOpened(waiting);
  lists.push_back(std::move(waiting));
  lists.push_back(ReadFile(listPath));
  for (const std::string& p : LegacyStatePaths(workingDir, in.ExecutablePath)) lists.push_back(ReadFile(p));
  for (const std::string& root : ScanRoots(in.DefaultProjectRoot, in.Home, workingDir, in.ExecutablePath))
    lists.push_back(ScanRoot(root, provider));

  std::vector<Summary> result = FilterExistingSummaries(MergeSummaries(lists));
  const bool allSourcesEmpty = std::all_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
  if (result.empty() && allSourcesEmpty) return result;
  // A failed write (the lock held elsewhere past its limit among its causes) leaves the file and
  // the waiting entries as they were; the loaded list is still the answer.
  if (!Persist(listPath, result)) return result;
  // Written into the list now; a record that cannot be removed is only merged again next time.
  for (const PendingEntry& p : pending) (void)ownedtree::RemoveAll(p.File);
  return result;
}

std::vector<std::string> ListedProjectFolders(const LoadInputs& in) {
  ListLockScope operation;
  const std::string workingDir = core::IsBlank(in.WorkingDir) ? "." : in.WorkingDir;
  const std::string listPath = ListFilePath(in.InstallRoot);
  std::vector<std::string> folders;
  for (const PendingEntry& p : ReadPendingEntries(listPath)) folders.push_back(p.Entry.Path);
  for (const Summary& s : ReadFile(listPath)) folders.push_back(s.Path);
  for (const std::string& p : LegacyStatePaths(workingDir, in.ExecutablePath))
    for (const Summary& s : ReadFile(p)) folders.push_back(s.Path);
  return UniqueStrings(folders);
}

}  // namespace projects
