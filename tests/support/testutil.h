// Helpers for tests that run as real Windows code under Wine.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/process/process.h"

namespace testutil {

/// The folder of the running test program (helper programs are built beside it).
std::string ProgramDir();
/// Path of a helper program built from tests/programs (name without ".exe").
std::string HelperProgram(const std::string& name);
/// For a test's own start of a program: whether the start that failed with `error` (the
/// `attempt`-th) is to be made again. Wine on a busy machine now and then refuses a start before
/// the program has run at all ("Internal error.", error 1359); such a start is tried again, at
/// most four times more: true after saying so on standard error and a pause. On Windows the failure
/// is real, and the program's own starts never retry.
bool TryAgainAfterRefusal(const std::string& program, const core::Error& error, int attempt);
/// The same for a refusal the caller has recognized itself (`why` says what it saw).
bool TryStartAgain(const std::string& program, bool refused, const std::string& why, int attempt);
/// process::Start, a start refused as above made again.
core::Result<process::Child> StartProgram(const process::Command& cmd);
/// process::Run, a start refused as above made again.
core::Result<process::Output> RunProgram(const process::Command& cmd,
                                         const core::Ctx& ctx = core::Context::Background());
/// The current test's own temporary folder; LOCALAPPDATA, APPDATA and USERPROFILE point into it.
std::string TestTempDir();
/// A fresh empty folder below the test's temporary folder.
std::string MakeTempSubdir(const std::string& name);
/// Writes a file whole, creating its folders.
void WriteTextFile(const std::string& path, const std::string& bytes);
/// The file's bytes, or "" when it cannot be read.
std::string ReadTextFile(const std::string& path);
/// Every file below a folder with its bytes, by its path relative to the folder (a\b.txt); a
/// link to a folder is walked through like a folder.
std::map<std::string, std::string> FilesBelow(const std::string& dir);
/// Removes a tree (ownedtree::RemoveAll); failures are ignored.
void RemoveTree(const std::string& path);
/// Sets the file's last write time that many seconds before now; false when it cannot.
bool SetModTimeAgo(const std::string& path, long long secondsAgo);
/// The source tree as Wine shows it (Z: followed by the host path, with backslashes).
std::string SourceDir();

/// Makes `link` (which must not exist) a link to the folder `target`: a junction where the system
/// makes one, else (Wine has no junctions) a symbolic link of the host system, which Wine reports
/// as a reparse point. False when neither could be made.
bool MakeDirectoryLink(const std::string& link, const std::string& target);
/// Removes such a link, also where the system's own calls cannot (Wine cannot delete a host
/// symbolic link to a folder that holds files). What it points to is left alone.
void RemoveDirectoryLink(const std::string& link);
/// Makes `link` a symbolic link to the file `target` (absolute, or relative to the link's folder):
/// the system's own link where it makes one, else (Wine reports success and makes nothing) a
/// symbolic link of the host. False when neither could be made.
bool MakeFileLink(const std::string& link, const std::string& target);
/// Removes such a link, also one whose target has gone (under Wine the host's own rm: a removal of
/// the folders through the system's calls leaves a host link to a file behind, dangling once its
/// target has gone). What it points to is left alone.
void RemoveFileLink(const std::string& link);

/// Renames a folder as another program of the user could while this process holds it open: under
/// Wine the host's own mv (Wine's own rename keeps to the sharing of the handles this process
/// holds, as Windows does, and refuses); elsewhere the system's rename. True when `to` is there
/// afterwards.
bool RenameOnHost(const std::string& from, const std::string& to);

/// The 8.3 short form of an existing path as the system gives it (Wine makes them too); "" when it
/// cannot.
std::string ShortPathName(const std::string& path);

/// The root ("Q:\\") of a small volume of its own, apart from the one the temporary folders are
/// on, that a test may fill up: named by QUILLMERE_TEST_SMALL_VOLUME (tests/small_volume.sh mounts
/// one); "" when the run has none, and tests that need one skip.
std::string SmallVolumeRoot();
/// Writes the file until its volume is full (the last write fails); the file stays.
void FillVolume(const std::string& path);
/// Makes `link` a link to the existing folder `target`: a symbolic link where the system makes one
/// (Windows), else, under Wine (whose CreateSymbolicLinkW does nothing), a symbolic link of the
/// host, which Wine shows as a folder reparse point. False when neither could be made.
bool MakeFolderLink(const std::string& link, const std::string& target);

/// What sets a FolderSwap off.
struct SwapTrigger {
  enum class Kind { Appears, EntriesLeft, Opened };
  Kind kind = Kind::Appears;
  std::string path;
  int entries = 0;
  /// The file (or folder) `path` exists.
  static SwapTrigger Appears(std::string path);
  /// The folder `path` holds `left` entries or fewer (a removal walking through it has got that far).
  static SwapTrigger EntriesLeft(std::string folder, int left);
  /// The folder `path` (or an entry in it) is opened by anyone: under Wine the host's inotify sees
  /// the open of the system's call; elsewhere the swap comes at once.
  static SwapTrigger Opened(std::string folder);
};

/// A folder (or a file) swapped for a link while a walk runs inside it, the way another process of
/// the user would: made before the walk starts, it waits for its trigger (by default until the
/// file `trigger` exists), then renames `folder` to `away` and puts a link to `target` at its name,
/// in the shortest time the system allows (under Wine one host program sees the trigger and
/// exchanges the two in one step, so the walk it races finds no moment without the folder). A
/// folder held open without delete sharing cannot be renamed (on Windows): then nothing changes.
class FolderSwap {
 public:
  FolderSwap(std::string trigger, std::string folder, std::string away, std::string target);
  FolderSwap(SwapTrigger trigger, std::string folder, std::string away, std::string target);
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;
  ~FolderSwap();
  /// Ends the wait (a trigger that never came swaps nothing) and says whether the link was put in
  /// place of the folder.
  bool Finish();

 private:
  SwapTrigger trigger_;
  std::string folder_, away_, target_, marks_;
  std::thread thread_;
  bool host_ = false, finished_ = false, swapped_ = false;
};

/// Holds, for as long as it lives, the test prefix's lock on the user's real HKCU\Environment:
/// the tests of the prefix run side by side in processes of their own, and one that rewrites the
/// stored PATH must not meet one that reads how it is stored. Waits until the lock is free.
struct UserEnvironmentLock {
  UserEnvironmentLock();
  UserEnvironmentLock(const UserEnvironmentLock&) = delete;
  UserEnvironmentLock& operator=(const UserEnvironmentLock&) = delete;
  ~UserEnvironmentLock();

 private:
  void* mutex_ = nullptr;
};

/// Sets process environment variables for one test and puts the old values back when it goes.
struct EnvScope {
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope();
  void Set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace testutil
