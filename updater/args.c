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

// Exactly 64 hexadecimal digits, of either case.
static int IsDigest(const wchar_t* s) {
  int n = 0;
  for (; *s; ++s, ++n)
    if (!((*s >= L'0' && *s <= L'9') || (*s >= L'a' && *s <= L'f') || (*s >= L'A' && *s <= L'F'))) return 0;
  return n == 64;
}

int ReadUpdaterArgs(int argc, wchar_t* const* argv, UpdaterArgs* out) {
  unsigned int pid = 0;
  if (argv == NULL || (argc != 5 && argc != 6)) return 0;
  if (!SameText(argv[1], L"--apply-update") || !ParseProcessId(argv[2], &pid) ||
      !SameText(LastElement(argv[4]), L"Quillmere.exe") || (argc == 6 && !IsDigest(argv[5])))
    return 0;
  out->processId = pid;
  out->source = argv[3];
  out->target = argv[4];
  out->digest = argc == 6 ? argv[5] : NULL;
  return 1;
}
