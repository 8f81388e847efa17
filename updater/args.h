// The updater's command line, read before anything is touched. Pure code: no Windows headers and
// no C run time, so the updater builds it as it stands and the fuzz targets build it natively.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What one run is asked to do; the paths point into the argument list they were read from.
typedef struct {
  unsigned int processId;
  const wchar_t* source;  // the new executable
  const wchar_t* target;  // the executable it replaces
} UpdaterArgs;

// Reads the argument list (the program first) of "--apply-update <process id> <new executable>
// <current executable>": exactly four arguments; the switch exact and case-sensitive; the process
// id one or more decimal digits and nothing else, at most 4294967295; the target's last element
// (after its last "\" or "/", or the whole text) exactly "Quillmere.exe". Nonzero, with `out`
// filled, when the list is one; zero, with `out` untouched, otherwise.
int ReadUpdaterArgs(int argc, wchar_t* const* argv, UpdaterArgs* out);

#ifdef __cplusplus
}
#endif
