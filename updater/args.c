#include "updater/args.h"

static int SameText(const wchar_t* a, const wchar_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// One or more decimal digits and nothing else, at most 4294967295.
static int ParseProcessId(const wchar_t* s, unsigned int* out) {
  unsigned int v = 0;
  if (*s == 0) return 0;
  for (; *s; ++s) {
    if (*s < L'0' || *s > L'9') return 0;
    const unsigned int digit = (unsigned int)(*s - L'0');
    if (v > (0xFFFFFFFFu - digit) / 10u) return 0;  // the digit would carry past 32 bits
    v = v * 10u + digit;
  }
  *out = v;
  return 1;
}

// The last element of a path: after its last backslash or slash, the whole text without one.
static const wchar_t* LastElement(const wchar_t* path) {
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') last = p + 1;
  return last;
}

int ReadUpdaterArgs(int argc, wchar_t* const* argv, UpdaterArgs* out) {
  unsigned int pid = 0;
  if (argv == NULL || argc != 5) return 0;
  if (!SameText(argv[1], L"--apply-update") || !ParseProcessId(argv[2], &pid) ||
      !SameText(LastElement(argv[4]), L"Quillmere.exe"))
    return 0;
  out->processId = pid;
  out->source = argv[3];
  out->target = argv[4];
  return 1;
}
