# Sourced by the scripts CTest runs a test program with (tests/wine-test.sh,
# tests/small_volume.sh), the program's path as the argument. A run with no Wine prefix given (make
# test gives one; ctest -R ... in a plain shell does not) uses the prefix QUILLMERE_WINEPREFIX
# names, else one of the build's own below the temporary folder, kept for the next run: made by
# scripts/wine-env.sh as every prefix of the project is, and never Wine's default ~/.wine, whose
# shell folders a plain wineboot links to the machine user's home.
if [ -z "${WINEPREFIX:-}" ]; then
  if [ -z "${QUILLMERE_WINEPREFIX:-}" ]; then
    test_prefix_key=$(cd "$(dirname "$1")" && pwd | sha256sum | cut -c1-12)
    QUILLMERE_WINEPREFIX=${TMPDIR:-/tmp}/quillmere-wine-tests-$(id -u)-$test_prefix_key/prefix
    export QUILLMERE_WINEPREFIX
    unset test_prefix_key
  fi
  # Nothing else ends its server: it ends a minute after the last program of the run. It gets no
  # output of the test's, which CTest would wait for it to close.
  QUILLMERE_WINESERVER_LINGER=60 source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-env.sh" </dev/null >/dev/null 2>&1
fi
