#!/usr/bin/env bash
# Starts the program under Wine with the given arguments, in a prefix kept between runs. The window
# is Debian's Chromium in app mode (QUILLMERE_BROWSER may name another browser, or "none" to only
# print the window's address). Without a display the window opens on a virtual one (Xvfb).
# The run lasts as long as the program: the one it starts, or the one that program's update starts
# in its place. Only then does it stop the fake servers and give back the fixed ports' lock, and it
# leaves nothing of its own behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Whether a program of this run is still there: the updater that an update of the program starts,
# or the program that updater starts in its place (or a copy the program started of itself). Each
# carries this run's token in its environment, since a Windows program hands its environment on to
# the programs it starts (under Wine too), and Wine shows each with its Windows path as its first
# argument.
life_goes_on() {
  local environ argv0
  for environ in $(grep -lsxzF "QUILLMERE_RUN_LIFE=$QUILLMERE_RUN_LIFE" /proc/[0-9]*/environ || true); do
    argv0=
    IFS= read -r -d '' argv0 2>/dev/null < "${environ%/environ}/cmdline" || [ -n "$argv0" ] || continue
    argv0=${argv0##*[\\/]}
    case ${argv0,,} in quillmere.exe | quillmereupdater.exe) return 0 ;; esac
  done
  return 1
}

# Runs the program with the given arguments and returns once it, and what of this run follows it,
# have ended; with the first program's status.
run_program() {
  local status=0
  wine "$build/Quillmere.exe" "$@" 7>&- 8>&- 9>&- || status=$?
  # The program starts the updater before it ends, and the updater starts the new program before
  # it ends, so one of them is always there. A look through the processes is not taken at one
  # instant, though (one may end after the list was read, having started the next one after it):
  # only two looks in a row that find none mean that none is left.
  if life_goes_on || life_goes_on; then
    echo "[run] Quillmere.exe was started again (by its update); waiting until it ends" >&2
    while life_goes_on || life_goes_on; do sleep 1; done
  fi
  return "$status"
}

# Without a display the program runs on the virtual one, which has to last as long as the run's
# programs: xvfb-run starts this script again in this mode, with the build and the arguments.
if [ "${1:-}" = --program-life ]; then
  build=$2
  shift 2
  status=0
  run_program "$@" || status=$?
  exit "$status"
fi

build=$1; shift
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
# This run's own files (the fakes' logs and inputs); its path is also the run's token.
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-run.XXXXXX")
fake_pids=()
# Each fake serves until its standard input ends. Its input is a FIFO whose writing end this script
# alone holds (descriptor 7 or 8, which no program it starts gets), so closing it ends the fake in
# its own orderly way; one that is still there after 10 s is killed. The lock is given back only
# after the fakes have ended, when this script exits.
stop_fakes() {
  exec 7>&- 8>&-
  local pid
  for pid in "${fake_pids[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_fakes EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_fake() {
  local name=$1 exe="$build/$1.exe" log="$work/$1.log" input="$work/$1.in"
  [ -f "$exe" ] || return 0
  mkfifo "$input"
  wine "$exe" < "$input" > "$log" 2>&1 7>&- 8>&- 9>&- &
  fake_pids+=($!)
  # Opened once the fake opens its end for reading.
  case $2 in
    7) exec 7>"$input" ;;
    8) exec 8>"$input" ;;
  esac
  for _ in $(seq 1 100); do
    if grep -q '^listening' "$log"; then echo "[run] $name: $(grep '^listening' "$log")" >&2; return 0; fi
    sleep 0.1
  done
  echo "[run] $name did not start: $(cat "$log")" >&2
}
start_fake fake_update_server 7
start_fake fake_ai_platform 8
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
export QUILLMERE_RUN_LIFE=$work

status=0
# Any start may open the window (arguments such as a project file included), so without a display
# every start gets the virtual one.
if [ -z "${DISPLAY:-}" ] && [ "$QUILLMERE_BROWSER" != none ]; then
  echo "[run] no display: the window opens on a virtual display (xvfb-run)" >&2
  xvfb-run -a -s "-screen 0 1600x1000x24" bash "$here/run.sh" --program-life "$build" "$@" 7>&- 8>&- 9>&- || status=$?
else
  run_program "$@" || status=$?
fi
exit $status
