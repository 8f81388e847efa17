// The updater's command line, read before anything is touched. Pure code: no Windows headers and
// no C run time, so the updater builds it as it stands and the fuzz targets build it natively.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What one run is asked to do; the texts point into the argument list they were read from.
typedef struct {
  unsigned int processId;
  const wchar_t* source;  // the new executable
  const wchar_t* target;  // the executable it replaces
  const wchar_t* digest;  // the new executable's SHA-256 as 64 hexadecimal digits; NULL when not given
} UpdaterArgs;

// Reads the argument list (the program first) of "--apply-update <process id> <new executable>
// <current executable> [<SHA-256 of the new executable>]": four arguments, or five with the
// digest; the switch exact and case-sensitive; the process id one or more decimal digits and
// nothing else, at most 4294967295; the target's last element (after its last "\" or "/", or the
// whole text) exactly "Quillmere.exe"; the digest exactly 64 hexadecimal digits of either case.
// Nonzero, with `out` filled, when the list is one; zero, with `out` untouched, otherwise.
int ReadUpdaterArgs(int argc, wchar_t* const* argv, UpdaterArgs* out);

#ifdef __cplusplus
}
#endif
