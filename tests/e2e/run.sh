#!/usr/bin/env bash
# Runs the end-to-end suite in a Wine prefix of its own: it installs programs and writes the user's
# registry, which must not meet the prefix the other tests share. On a virtual display where there
# is one to start, so the uninstaller's own windows are shown and looked at.
set -euo pipefail
exe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
unset QUILLMERE_WINEPREFIX WINEPREFIX
source "$root/scripts/wine-env.sh"
trap wine_cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1280x1024x24" wine "$exe"
else
  wine "$exe"
fi
