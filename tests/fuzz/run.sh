#!/usr/bin/env bash
# Runs the fuzz targets of a native fuzz build (tests/fuzz/CMakeLists.txt) over their seed corpus
# and then on new inputs:
#   run.sh BUILD --runs N [TARGET...]     N new inputs per target after the seeds, from a fixed
#                                         random seed (make test: small, stable time)
#   run.sh BUILD --seconds S [TARGET...]  each target for S seconds (make fuzz); the inputs found
#                                         are kept in BUILD/corpus/<target> for the next run
# A target's dictionary is dict/<target>.dict, its own libFuzzer options (longer inputs, say)
# options/<target>.options. FUZZ_JOBS targets run at once (default 1). A crash, leak, sanitizer
# report or broken invariant fails the run; the input that showed it is left in BUILD/artifacts/
# and its log in BUILD/logs/.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
amount=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-1}
case $mode in --runs|--seconds) ;; *) echo "run.sh: give --runs N or --seconds S" >&2; exit 2 ;; esac

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi
mkdir -p "$build/logs" "$build/artifacts"

run_one() {
  local name=$1 exe=$build/${1}_fuzz seeds=$here/corpus/$1 log=$build/logs/$1.log work
  [ -x "$exe" ] || { echo "[fuzz] $name: no target $exe" >&2; return 1; }
  [ -d "$seeds" ] || { echo "[fuzz] $name: no seed corpus $seeds" >&2; return 1; }
  local args=(-artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 -timeout=20 -max_len=65536)
  [ -f "$here/dict/$name.dict" ] && args+=(-dict="$here/dict/$name.dict")
  # A target's own options, the later of two equal ones winning (lines; "#" starts a comment).
  if [ -f "$here/options/$name.options" ]; then
    local opt
    for opt in $(sed 's/#.*//' "$here/options/$name.options"); do args+=("$opt"); done
  fi
  if [ "$mode" = --runs ]; then
    # New inputs go to a scratch folder, so every run starts from the committed seeds alone. The
    # seeds themselves count as runs.
    work=$(mktemp -d)
    local seedCount
    seedCount=$(find "$seeds" -type f | wc -l)
    args+=(-runs=$((seedCount + amount)) -seed=1)
  else
    work=$build/corpus/$name
    mkdir -p "$work"
    args+=(-max_total_time="$amount")
  fi
  local start=$SECONDS rc=0
  "$exe" "${args[@]}" "$work" "$seeds" > "$log" 2>&1 || rc=$?
  [ "$mode" = --runs ] && rm -rf "$work"
  local execs
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  if [ $rc -ne 0 ]; then
    echo "[fuzz] $name: FAILED after $((SECONDS - start)) s (log $log)" >&2
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written|artifact' "$log" | head -n 20 >&2 || true
    return 1
  fi
  echo "[fuzz] $name: ${execs:-?} executions in $((SECONDS - start)) s"
}

status=0
if [ "$jobs" -le 1 ]; then
  for t in "${targets[@]}"; do run_one "$t" || status=1; done
else
  export -f run_one
  export build mode amount here
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
fi
exit $status
