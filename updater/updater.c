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
// a few kilobytes and its bytes depend on nothing but this file and args.c (the command line's
// rules). Keep stack frames small and copy no large structures: the compiler would call
// ___chkstk_ms, memset or memcpy, which nothing here provides.
#include <windows.h>
#include <shellapi.h>

#include "updater/args.h"

enum {
  kExitDone = 0,
  kExitUsage = 2,
  kExitWaitOrMove = 3,
  kExitStart = 4,
};

static const DWORD kWaitMs = 90000;

void WINAPI UpdaterMain(void) {
  // 1-2. The command line: the program and exactly four arguments, the switch, the process id and
  // the target's name.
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
  if (!MoveFileExW(args.source, args.target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ExitProcess(kExitWaitOrMove);

  // 6. Start it as the user would, in this program's working folder.
  HINSTANCE started = ShellExecuteW(NULL, L"open", args.target, NULL, NULL, SW_SHOWNORMAL);
  if ((INT_PTR)started <= 32) ExitProcess(kExitStart);

  // 7.
  LocalFree(argv);
  ExitProcess(kExitDone);
}
