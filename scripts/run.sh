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
# The fake remote services listen on the build's fixed loopback ports, so the window shows real
# data, and the window takes its preferred port. The test runs of every checkout on this machine
# use those ports too, under one lock (tests/wine-test.sh, tests/web/harness.mjs): this run holds
# it until it ends, so a test run meanwhile waits for it instead of meeting these programs on its
# ports. Held through descriptor 9, which the Wine programs do not get, so a Wine service that
# outlives the run never keeps it.
lock_file=${QUILLMERE_FIXED_PORTS_LOCK:-/tmp/quillmere-fixed-ports.lock}
exec 9>>"$lock_file"
if ! flock -n 9; then
  echo "[run] a test run on this machine is using the build's fixed ports; waiting for it to finish ($lock_file)" >&2
  flock 9
fi
fake_pids=()
stop_fakes() { [ ${#fake_pids[@]} -eq 0 ] || kill "${fake_pids[@]}" 2>/dev/null || true; }
trap stop_fakes EXIT
start_fake() {
  local exe="$build/$1.exe" log
  [ -f "$exe" ] || return 0
  log=$(mktemp)
  wine "$exe" < <(sleep infinity 9>&-) > "$log" 2>&1 9>&- &
  fake_pids+=($!)
  for _ in $(seq 1 100); do
    if grep -q '^listening' "$log"; then echo "[run] $1: $(grep '^listening' "$log")" >&2; return 0; fi
    sleep 0.1
  done
  echo "[run] $1 did not start: $(cat "$log")" >&2
}
start_fake fake_update_server
start_fake fake_ai_platform
# The fake update server publishes the build's multi-call fake (qm_fake_tool) as every tool and
# installer; the program hands these variables on to the installers it starts. The VS Code
# installer lays down the fake VS Code beside it in the build (without it the installer gives up
# with exit code 2, and the repair could never finish), and the installers write their
# installed-program entries as the real ones do, so the uninstall dialog offers their vendors'
# uninstallers.
if [ -f "$build/fake_vscode.exe" ]; then
  export QUILLMERE_FAKE_VSCODE_EXE="Z:$(cd "$build" && pwd | sed 's|/|\\|g')\\fake_vscode.exe"
  export QUILLMERE_FAKE_REGISTER=1
fi

status=0
# Any start may open the window (arguments such as a project file included), so without a display
# every start gets the virtual one.
if [ -z "${DISPLAY:-}" ] && [ "$QUILLMERE_BROWSER" != none ]; then
  echo "[run] no display: the window opens on a virtual display (xvfb-run)" >&2
  xvfb-run -a -s "-screen 0 1600x1000x24" wine "$build/Quillmere.exe" "$@" 9>&- || status=$?
else
  wine "$build/Quillmere.exe" "$@" 9>&- || status=$?
fi
exit $status
