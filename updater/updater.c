// QuillmereUpdater.exe: finishes a self-update after the application has quit.
//
//   QuillmereUpdater.exe --apply-update <process id> <new executable> <current executable> [<SHA-256>]
//
// Waits (at most 90 s) for the application's process to end, renames the new executable over the
// current one and starts it. No window, no console, no output, no files of its own: the exit code
// is the only result (0 done, 2 bad command line, 3 wait, check or move failed, 4 start failed).
//
// With the digest the application computed of the new executable as it wrote it, the file is
// checked first, and only the file checked is moved and started: it is held open from the check
// on, without write or delete sharing, and renamed by that handle, so nobody can change it or put
// another file under its name in between. A file that does not match is left where it is.
//
// The new executable must lie on the current one's volume (the application puts a flushed copy
// beside it): the move is a rename and never a copy, so it either replaces the old file whole or
// leaves it as it was. A copy over the old file in place could stop half-way (a full disk, a
// pulled stick) and leave neither version.
//
// Built without the C run time (its own entry point, kernel32, shell32 and bcrypt only), so the program is
// a few kilobytes and its bytes depend on nothing but this file and args.c (the command line's
// rules). Keep stack frames small and copy no large structures: the compiler would call
// ___chkstk_ms, memset or memcpy, which nothing here provides.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include "updater/args.h"

enum {
  kExitDone = 0,
  kExitUsage = 2,
  kExitWaitOrMove = 3,
  kExitStart = 4,
};

static const DWORD kWaitMs = 90000;
static const DWORD kReadChunk = 64u << 10;

static DWORD Length(LPCWSTR s) {
  DWORD n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The absolute, cleaned path (GetFullPathNameW resolves "/", "." and ".." and the working folder),
// with room for 8 characters before it for LongForm. NULL when the system cannot resolve it. The
// memory is never freed: the process ends soon after.
static LPWSTR FullPath(LPCWSTR path) {
  const DWORD need = GetFullPathNameW(path, 0, NULL, NULL);  // with the NUL
  if (need == 0) return NULL;
  LPWSTR room = (LPWSTR)LocalAlloc(LMEM_FIXED, (need + 8) * sizeof(WCHAR));
  if (room == NULL) return NULL;
  const DWORD len = GetFullPathNameW(path, need, room + 8, NULL);  // without the NUL
  if (len == 0 || len >= need) return NULL;
  return room + 8;
}

// A path of FullPath in the form the file functions take at any length: "\\?\" in front, or
// "\\?\UNC\" in place of the "\\" of a share; written into the room before it, so `full` itself
// stays as it was. A path already in such a form is returned as it is.
static LPWSTR LongForm(LPWSTR full) {
  if (full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\') return full;
  if (full[0] == L'\\' && full[1] == L'\\') {
    LPWSTR at = full - 6;
    at[0] = L'\\', at[1] = L'\\', at[2] = L'?', at[3] = L'\\', at[4] = L'U', at[5] = L'N', at[6] = L'C', at[7] = L'\\';
    return at;
  }
  LPWSTR at = full - 4;
  at[0] = L'\\', at[1] = L'\\', at[2] = L'?', at[3] = L'\\';
  return at;
}

// Starts the program at `full` (n characters, from FullPath). A name that fits in MAX_PATH is
// passed as it is: the started program takes it as its own. A longer one is tried first as a bare
// name from the program's folder made the current folder (the started program still gets this
// program's working folder): Wine keeps the name of the program it starts in a buffer of MAX_PATH,
// but resolves a bare name from a current folder of any length. Then in the long form, which
// Windows takes where its current folder cannot be that long.
static BOOL StartProgram(LPWSTR full, DWORD n, LPWSTR commandLine, STARTUPINFOW* startup,
                         PROCESS_INFORMATION* started) {
  if (n < MAX_PATH) return CreateProcessW(full, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, startup, started);
  DWORD slash = n;
  while (slash > 0 && full[slash - 1] != L'\\') --slash;
  const DWORD need = GetCurrentDirectoryW(0, NULL);  // with the NUL
  LPWSTR workDir = need == 0 ? NULL : (LPWSTR)LocalAlloc(LMEM_FIXED, need * sizeof(WCHAR));
  if (slash > 1 && workDir != NULL && GetCurrentDirectoryW(need, workDir) < need) {
    full[slash - 1] = 0;  // the folder alone, for a moment
    const BOOL entered = SetCurrentDirectoryW(full);
    full[slash - 1] = L'\\';
    if (entered &&
        CreateProcessW(full + slash, commandLine, NULL, NULL, FALSE, 0, NULL, workDir, startup, started))
      return TRUE;
  }
  return CreateProcessW(LongForm(full), commandLine, NULL, NULL, FALSE, 0, NULL, NULL, startup, started);
}

static int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return c - L'A' + 10;  // the command line admits only hexadecimal digits
}

// Whether the file's content, read through `file` from its start, has the SHA-256 `hex` (64
// hexadecimal digits). Every buffer comes from LocalAlloc and is never freed: the process ends soon.
static BOOL HasDigest(HANDLE file, const wchar_t* hex) {
  BCRYPT_ALG_HANDLE alg = NULL;
  BCRYPT_HASH_HANDLE hash = NULL;
  DWORD objectLength = 0, got = 0;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0) return FALSE;
  if (BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof objectLength, &got, 0) != 0)
    return FALSE;
  PUCHAR object = (PUCHAR)LocalAlloc(LMEM_FIXED, objectLength);
  PUCHAR chunk = (PUCHAR)LocalAlloc(LMEM_FIXED, kReadChunk);
  PUCHAR digest = (PUCHAR)LocalAlloc(LMEM_FIXED, 32);
  if (object == NULL || chunk == NULL || digest == NULL) return FALSE;
  if (BCryptCreateHash(alg, &hash, object, objectLength, NULL, 0, 0) != 0) return FALSE;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, kReadChunk, &n, NULL)) return FALSE;
    if (n == 0) break;
    if (BCryptHashData(hash, chunk, n, 0) != 0) return FALSE;
  }
  if (BCryptFinishHash(hash, digest, 32, 0) != 0) return FALSE;
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  for (DWORD i = 0; i < 32; ++i)
    if (digest[i] != (UCHAR)(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]))) return FALSE;
  return TRUE;
}

// Renames the file open as `file` (with DELETE access) to `target` (a long form), replacing what
// is there. The rename of a handle: whatever has been put under the file's old name meanwhile, the
// file that moves is the one held.
static BOOL RenameHeld(HANDLE file, LPCWSTR target) {
  const DWORD n = Length(target);
  const DWORD size = (DWORD)sizeof(FILE_RENAME_INFO) + n * (DWORD)sizeof(WCHAR);  // the NUL fits in FileName[1]
  FILE_RENAME_INFO* info = (FILE_RENAME_INFO*)LocalAlloc(LPTR, size);  // zeroed: the name ends in a NUL
  if (info == NULL) return FALSE;
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = NULL;
  info->FileNameLength = n * (DWORD)sizeof(WCHAR);
  for (DWORD i = 0; i < n; ++i) info->FileName[i] = target[i];
  return SetFileInformationByHandle(file, FileRenameInfo, info, size);
}

void WINAPI UpdaterMain(void) {
  // 1-2. The command line: the program and four arguments (five with the digest), the switch, the
  // process id, the target's name and the digest's form.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  UpdaterArgs args;
  if (!ReadUpdaterArgs(argc, argv, &args)) ExitProcess(kExitUsage);

  // 3-4. Wait for the application. One that cannot be opened has ended already (or the id is 0);
  // after a time-out the move is still tried, and fails while the file is in use.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, args.processId);
  if (process != NULL) {
    if (WaitForSingleObject(process, kWaitMs) == WAIT_FAILED) ExitProcess(kExitWaitOrMove);
    CloseHandle(process);
  }

  // 5. The new executable takes the old one's place in one rename; from another volume it fails.
  // Both in the long form, so that an install folder of any length is no obstacle. The file is
  // held from here until it has been started: readers may share it, nobody may write, rename or
  // delete it. A link under the source's name is itself what moves, as a rename by name would.
  LPWSTR source = FullPath(args.source);
  LPWSTR target = FullPath(args.target);
  if (source == NULL || target == NULL) ExitProcess(kExitWaitOrMove);
  HANDLE held = CreateFileW(LongForm(source), GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (held == INVALID_HANDLE_VALUE) ExitProcess(kExitWaitOrMove);
  if (args.digest != NULL && !HasDigest(held, args.digest)) ExitProcess(kExitWaitOrMove);
  if (!RenameHeld(held, LongForm(target))) ExitProcess(kExitWaitOrMove);

  // 6. Start it in this program's working folder with its window shown normally, its command
  // line its path, quoted. Not through the shell, which cannot start a program whose path is
  // longer than MAX_PATH.
  const DWORD n = Length(target);
  LPWSTR commandLine = (LPWSTR)LocalAlloc(LMEM_FIXED, (n + 3) * sizeof(WCHAR));  // the call may write to it
  // Zeroed by the allocation: a structure set to zero here would need memset, which nothing provides.
  STARTUPINFOW* startup = (STARTUPINFOW*)LocalAlloc(LPTR, sizeof(STARTUPINFOW));
  PROCESS_INFORMATION* started = (PROCESS_INFORMATION*)LocalAlloc(LPTR, sizeof(PROCESS_INFORMATION));
  if (commandLine == NULL || startup == NULL || started == NULL) ExitProcess(kExitStart);
  commandLine[0] = L'"';
  for (DWORD i = 0; i < n; ++i) commandLine[i + 1] = target[i];
  commandLine[n + 1] = L'"';
  commandLine[n + 2] = 0;
  startup->cb = sizeof(STARTUPINFOW);
  startup->dwFlags = STARTF_USESHOWWINDOW;
  startup->wShowWindow = SW_SHOWNORMAL;
  if (!StartProgram(target, n, commandLine, startup, started)) ExitProcess(kExitStart);
  CloseHandle(started->hThread);
  CloseHandle(started->hProcess);
  CloseHandle(held);

  // 7.
  LocalFree(argv);
  ExitProcess(kExitDone);
}
