// The lock of the project list file's read-merge-write. Several processes of the program write the
// one list file: the window's process and each project file opened through the file association,
// which runs in a short process of its own (four double-clicked .drom files are four processes at
// once). Each reads the list, merges its change and writes the file whole; without a lock across
// the processes the last writer would drop the entries the others added meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/core/unique.h"

namespace projects {

/// An operation on the list (an import, a repair, a creation, a load): while one is alive on this
/// thread, a list whose lock another process held past the wait is given up at once by every later
/// lock of that list on this thread, so the operation waits for that process once, not at every
/// read and write. Scopes nest (a lock is one too); the outermost forgets what was given up.
class ListLockScope {
 public:
  ListLockScope();
  ListLockScope(ListLockScope&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  ListLockScope& operator=(ListLockScope&&) = delete;
  ListLockScope(const ListLockScope&) = delete;
  ~ListLockScope() { end(); }
  void end();

 private:
  bool active_ = false;
};

/// Held from a list's read to its write. Within this process a recursive lock (a thread may take it
/// again); across processes a named mutex of the session, one per list file, so that programs
/// working on another install root never wait for one another. A process that ends while holding
/// it lets it go (the file itself is always replaced whole, so it was never left half-written).
class ListFileLock {
 public:
  ListFileLock() = default;
  ListFileLock(ListFileLock&& o) noexcept
      : scope_(std::move(o.scope_)), local_(std::move(o.local_)), mutex_(std::move(o.mutex_)), owned_(std::exchange(o.owned_, false)) {}
  ListFileLock& operator=(ListFileLock&& o) = delete;
  ~ListFileLock() { unlock(); }

  /// Whether the lock holds across the processes as well: false only when another process held it
  /// past the wait's limit (now or earlier in the operation, ListLockScope) or no named mutex could
  /// be made, and then nothing may be written.
  bool Held() const { return owned_; }
  void unlock();

 private:
  friend ListFileLock LockListFile(std::string_view listPath);
  ListLockScope scope_;
  std::unique_lock<std::recursive_mutex> local_;
  core::UniqueHandle mutex_;
  bool owned_ = false;
};

/// How long a lock waits for another process that holds the list: half a minute, long enough for
/// its read-merge-write (a scan of the project roots on a slow disk), short enough that a process
/// stuck while holding it does not stop this one. Tests shorten it.
std::chrono::milliseconds ListLockWait();
void SetListLockWait(std::chrono::milliseconds wait);

/// The identity of a path for the names of the session's objects: FNV-1a (64 bits) of the path made
/// absolute, its folder part as the system resolves it (another spelling of that folder is the same
/// key), lower-cased. The entry itself is not opened.
uint64_t ResolvedPathKey(std::string_view path);

/// The name of a named object of the session that belongs to the list file at `listPath`: processes
/// of the program working on one list (one install root, however it is spelt) meet at it, those on
/// another never do. "Local\\Quillmere.<kind>.<hash of the file as the system resolves it>".
std::wstring ListScopedName(std::string_view kind, std::string_view listPath);

/// The lock of the list file at `listPath` (ListFilePath). Hold it yourself across a load, a change
/// of the list and its Persist, so that no other writer comes between; every load and Persist takes
/// it too (again on the same thread). Waits at most ListLockWait for another process, once in an
/// operation (ListLockScope); a wait that runs out is logged.
[[nodiscard]] ListFileLock LockListFile(std::string_view listPath);

}  // namespace projects
