#!/usr/bin/env bash
# Runs the tests of a test program that make windows of their own, on a virtual display (Xvfb) and
# in a Wine desktop of their own (the prefix's shared one was made without a display by the other
# tests, and makes no window): the ordinary run has no display, so they skip there. The result is
# read from the output, which the desktop passes on but not the exit code.
#   with_display.sh <test program> <gtest filter>
# A filter that runs nothing, or a test that skips with the display there, is a failure.
set -euo pipefail
exe=$1
filter=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
xvfb-run -a -s "-screen 0 1024x768x24" wine explorer "/desktop=quillmere-test-$$,1024x768" "$exe" \
  --gtest_filter="$filter" > "$out" 2>&1 || status=$?
cat "$out"
if grep -q '\[  FAILED  \]' "$out"; then
  status=1
elif [ "$status" = 0 ] && { grep -q '\[  SKIPPED \]' "$out" || ! grep -q '\[  PASSED  \] [1-9]' "$out"; }; then
  echo "with_display.sh: the tests skipped or none ran although the display is there"
  status=1
fi
exit $status
