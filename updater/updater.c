// QuillmereUpdater.exe: finishes a self-update after the application has quit.
//
//   QuillmereUpdater.exe --apply-update <process id> <new executable> <current executable>
//
// Waits (at most 90 s) for the application's process to end, renames the new executable over the
// current one and starts it. No window, no console, no output, no files of its own: the exit code
// is the only result (0 done, 2 bad command line, 3 wait or move failed, 4 start failed).
//
// The new executable must lie on the current one's volume (the application puts a flushed copy
// beside it): the move is a rename and never a copy, so it either replaces the old file whole or
// leaves it as it was. A copy over the old file in place could stop half-way (a full disk, a
// pulled stick) and leave neither version.
//
// Built without the C run time (its own entry point, kernel32 and shell32 only), so the program is
// a few kilobytes and its bytes depend on nothing but this file. Keep stack frames small and copy
// no large structures: the compiler would call ___chkstk_ms, memset or memcpy, which nothing here
// provides.
#include <windows.h>
#include <shellapi.h>

enum {
  kExitDone = 0,
  kExitUsage = 2,
  kExitWaitOrMove = 3,
  kExitStart = 4,
};

static const DWORD kWaitMs = 90000;

static BOOL SameText(const wchar_t* a, const wchar_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// One or more decimal digits and nothing else, at most 4294967295.
static BOOL ParseProcessId(const wchar_t* s, DWORD* out) {
  DWORD v = 0;
  if (*s == 0) return FALSE;
  for (; *s; ++s) {
    if (*s < L'0' || *s > L'9') return FALSE;
    const DWORD digit = (DWORD)(*s - L'0');
    if (v > (0xFFFFFFFFu - digit) / 10u) return FALSE;  // the digit would carry past 32 bits
    v = v * 10u + digit;
  }
  *out = v;
  return TRUE;
}

// The last element of a path: after its last backslash or slash, the whole text without one.
static const wchar_t* LastElement(const wchar_t* path) {
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') last = p + 1;
  return last;
}

void WINAPI UpdaterMain(void) {
  // 1. The command line: the program and exactly four arguments.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == NULL || argc != 5) ExitProcess(kExitUsage);

  // 2. The switch, the process id and the target's name.
  DWORD pid = 0;
  if (!SameText(argv[1], L"--apply-update") || !ParseProcessId(argv[2], &pid) ||
      !SameText(LastElement(argv[4]), L"Quillmere.exe"))
    ExitProcess(kExitUsage);

  // 3-4. Wait for the application. One that cannot be opened has ended already (or the id is 0);
  // after a time-out the move is still tried, and fails while the file is in use.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process != NULL) {
    if (WaitForSingleObject(process, kWaitMs) == WAIT_FAILED) ExitProcess(kExitWaitOrMove);
    CloseHandle(process);
  }

  // 5. The new executable takes the old one's place in one rename; from another volume it fails.
  if (!MoveFileExW(argv[3], argv[4], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ExitProcess(kExitWaitOrMove);

  // 6. Start it as the user would, in this program's working folder.
  HINSTANCE started = ShellExecuteW(NULL, L"open", argv[4], NULL, NULL, SW_SHOWNORMAL);
  if ((INT_PTR)started <= 32) ExitProcess(kExitStart);

  // 7.
  LocalFree(argv);
  ExitProcess(kExitDone);
}
