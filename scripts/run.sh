#!/usr/bin/env bash
# Starts the program under Wine with the given arguments, in a prefix kept between runs. The window
# is Debian's Chromium in app mode (QUILLMERE_BROWSER may name another browser, or "none" to only
# print the window's address). Without a display the window opens on a virtual one (Xvfb).
set -euo pipefail
build=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
export QUILLMERE_WINEPREFIX=${QUILLMERE_WINEPREFIX:-$HOME/.cache/quillmere-wine/prefix}
source "$here/wine-env.sh"
if [ -z "${QUILLMERE_BROWSER:-}" ]; then
  export QUILLMERE_BROWSER="Z:$(echo "$here/browser.sh" | sed 's|/|\\|g')"
fi
status=0
if [ -z "${DISPLAY:-}" ] && [ "$QUILLMERE_BROWSER" != none ] && [ $# -eq 0 ]; then
  echo "[run] no display: the window opens on a virtual display (xvfb-run)" >&2
  xvfb-run -a -s "-screen 0 1600x1000x24" wine "$build/Quillmere.exe" "$@" || status=$?
else
  wine "$build/Quillmere.exe" "$@" || status=$?
fi
exit $status
