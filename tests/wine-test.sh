#!/usr/bin/env bash
# What CTest runs each C++ test program with (and its listing of tests): the program under Wine,
# with three things CTest cannot do by itself.
# - A test named in tests/fixed-port-tests.txt holds, while it runs, the machine-wide lock of the
#   build's fixed loopback ports that the page tests take as well (tests/web/harness.mjs), so that
#   the runs of two checkouts never meet on them. CTest's RESOURCE_LOCK orders the tests of one
#   CTest run only.
# - CTest waits until every process that holds a test's output has closed it. A process the test
#   started and left running, or one of Wine's own (the desktop process a test's first window
#   starts inherits that output), would hold a test that has ended until its time limit. So the
#   program writes to a file, which is passed on once it has ended (or, when it reported its
#   result and then did not end within a minute, once it has been ended). Every process still
#   holding the file is named with the reason; those of the test are ended, Wine's own services
#   are left to the other tests of the prefix.
# - A test run outside make test with no Wine prefix given runs in a prefix of the project's own
#   (tests/test-prefix.sh), never in Wine's default ~/.wine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lock_file=${QUILLMERE_FIXED_PORTS_LOCK:-/tmp/quillmere-fixed-ports.lock}
say() { echo "[wine-test] $*"; }
source "$here/test-prefix.sh" "${1:-}"

filter=""
for arg in "$@"; do
  case $arg in --gtest_filter=*) filter=${arg#--gtest_filter=} ;; esac
done
if [ -n "$filter" ] && sed 's/#.*//; s/[[:space:]]//g' "$here/fixed-port-tests.txt" | grep -qxF -- "$filter"; then
  # Held through descriptor 9, which no program of the test gets: a Wine service that outlives the
  # test must not keep the lock. The system gives it back when this script ends, however it ends.
  exec 9>>"$lock_file"
  if ! flock -w 1500 9; then
    say "the build's fixed ports stayed locked by another run for 25 minutes ($lock_file)"
    exit 1
  fi
fi

out=$(mktemp /tmp/quillmere-test-output.XXXXXX)
pid=""
finish() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -f "$out"
}
trap finish EXIT
# CTest ends a test at its time limit this way: what a program still running printed so far is
# passed on, so that the log shows where a hung test stood (an ended one's output has been already).
trap '[ -n "$pid" ] && { cat "$out"; say "ended from outside (the test'"'"'s time limit) while the program ran"; }; exit 143' TERM INT
# The program's end; one that has reported its result (GoogleTest's last lines) gets a minute more.
run_program() {
  wine "$@" >"$out" 2>&1 9>&- &
  pid=$!
  reported=""
  ended_by_us=""
  while kill -0 "$pid" 2>/dev/null; do
    if [ -z "$reported" ] && grep -qE '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$out"; then reported=$SECONDS; fi
    if [ -n "$reported" ] && (( SECONDS - reported >= 60 )); then
      ended_by_us="the test program reported its result but had not ended a minute later"
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 0.2
  done
  wait "$pid" 2>/dev/null
  status=$?
  pid=""
}
run_program "$@"
# A program that failed before GoogleTest printed anything (no test line, no listing): Wine did not
# get it going on a busy machine. It is started once more, saying so; a test that ran is never
# run again.
if [ "$status" -ne 0 ] && [ -z "$ended_by_us" ] && ! grep -qE '^\[|^[A-Za-z_][A-Za-z0-9_]*\.$' "$out"; then
  say "the test program ended with $status before it started a test ($(tr '\n' ' ' <"$out" | cut -c1-300)); starting it once more"
  run_program "$@"
fi
cat "$out"
if [ -n "$ended_by_us" ]; then
  say "$ended_by_us: ended"
  # Its result stands as it reported it.
  if grep -qE '^\[  FAILED  \] [0-9]+ test' "$out"; then status=1; else status=0; fi
fi

# Windows processes that still hold the output: started by the test and left running.
for holder in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$out" 2>/dev/null | cut -d/ -f3 | sort -u); do
  [ "$holder" = "$$" ] && continue
  command=$(tr '\0' ' ' <"/proc/$holder/cmdline" 2>/dev/null | sed 's/ *$//')
  # Only Windows programs count (the Wine server holds the file too, for the handles to it).
  [[ $command =~ ^[A-Za-z]:\\ ]] || continue
  # Wine's own services of the prefix, which one test starts for all (the desktop process, the
  # service manager and its services).
  if [[ ${command,,} =~ ^c:\\windows\\system32\\(explorer\.exe\ /desktop|services\.exe|winedevice\.exe|plugplay\.exe|svchost\.exe|rpcss\.exe|conhost\.exe) ]]; then
    say "still holds the test's output: $command (process $holder), one of Wine's own services, left running for the other tests"
    continue
  fi
  say "outlived its test and still held its output: $command (process $holder); ended"
  kill -KILL "$holder" 2>/dev/null
done
exit "$status"
