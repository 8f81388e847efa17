#!/usr/bin/env bash
# Runs the tests that need a small volume of their own (the program on another drive, that drive
# full): a small tmpfs, shown to Wine as one more drive letter of the test prefix. Mounting needs
# root (or the right to mount); where that is missing the run is skipped (exit 77).
#   small_volume.sh <test program> <gtest filter>
set -euo pipefail
exe=$1
filter=$2
source "$(dirname "$0")/test-prefix.sh" "$exe"
prefix=$WINEPREFIX
mnt=$(mktemp -d /tmp/quillmere-small-volume.XXXXXX)
if ! mount -t tmpfs -o size=16m,mode=0777 tmpfs "$mnt" 2>/dev/null; then
  rmdir "$mnt"
  echo "no tmpfs can be mounted here; the small-volume tests are skipped"
  exit 77
fi
letter=""
cleanup() {
  if [ -n "$letter" ]; then rm -f "$prefix/dosdevices/$letter"; fi
  umount "$mnt" || umount -l "$mnt" || true
  rmdir "$mnt" 2>/dev/null || true
}
trap cleanup EXIT
for l in q r s t u v w x y; do
  if [ ! -e "$prefix/dosdevices/$l:" ] && [ ! -L "$prefix/dosdevices/$l:" ]; then
    letter="$l:"
    break
  fi
done
if [ -z "$letter" ]; then
  echo "no free drive letter in $prefix/dosdevices"
  exit 1
fi
ln -s "$mnt" "$prefix/dosdevices/$letter"
echo "small volume: $letter -> $mnt ($(df -h --output=size "$mnt" | tail -1 | tr -d ' '))"
export QUILLMERE_TEST_SMALL_VOLUME="${letter^^}\\"
out=$(mktemp)
status=0
wine "$exe" --gtest_filter="$filter" 2>&1 | tee "$out" || status=$?
# A filter that ran nothing, or tests that skipped although the volume is there, is a failure.
if [ "$status" = 0 ] && { grep -q '\[  SKIPPED \]' "$out" || ! grep -q '\[  PASSED  \] [1-9]' "$out"; }; then
  status=1
fi
rm -f "$out"
exit "$status"
