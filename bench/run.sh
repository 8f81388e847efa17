#!/usr/bin/env bash
# The downloader against aria2c and curl on loopback mirrors (`make bench`; manual, not in CI).
#
#   bash bench/run.sh [BUILD]
#     BENCH_RUNS=3          timed runs per tool and scenario
#     BENCH_SCENARIOS="S1 S1b S2 S2n S3 S3b S4 S5 S6 S7 S8"   which scenarios (S9, slow links, is extra)
#     BENCH_PORT=18750      port of every mirror (each mirror has its own 127.0.0.x address)
#     BENCH_DIR=/dev/shm/quillmere-bench   files, logs and results (on tmpfs)
#
# Ours is build/dlbench.exe under Wine (one DownloadWithFallback, timed inside the process as well);
# aria2c gets the same mirrors with one connection each and its checksum check on; curl fetches
# the first mirror alone. Throttled mirrors are the test mirror built natively (a bandwidth per
# mirror, also a stall or a reset part-way); nginx serves the unthrottled, range-less and small-file
# cases, the fallback, and S2n, S2 through nginx's per-request limit_rate. Every server binds 127.0.0.x only and is stopped
# by this script. Prints a table of medians with the ratio to aria2c per scenario and, last,
# ratio_vs_aria2c (S2, wall time).
set -euo pipefail

BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DLBENCH=$ROOT/$BUILD/dlbench.exe
RUNS=${BENCH_RUNS:-3}
SCENARIOS=${BENCH_SCENARIOS:-"S1 S1b S2 S2n S3 S3b S4 S5 S6 S7 S8"}
PORT=${BENCH_PORT:-18750}
WORK=${BENCH_DIR:-/dev/shm/quillmere-bench}
RUN_LIMIT=180  # seconds; no single run may take longer

[ -x "$DLBENCH" ] || { echo "bench: $DLBENCH is missing (make build BUILD=$BUILD)" >&2; exit 1; }

# ---- tools ----------------------------------------------------------------------------------------
missing=()
command -v aria2c >/dev/null || missing+=(aria2)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v g++ >/dev/null || missing+=(g++)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  # The package would start its own server on port 80 of every address; forbid service starts
  # during the install (only when no policy is in place already).
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e $policy ]; then printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy && made_policy=1; fi
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  [ $made_policy = 1 ] && rm -f $policy
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ---- work folder, servers and their cleanup -------------------------------------------------------
rm -rf "$WORK"
mkdir -p "$WORK/www" "$WORK/out" "$WORK/nginx-tmp" "$WORK/results"
chmod 755 "$WORK" "$WORK/www"  # nginx's workers run as an unprivileged user
OUT=$WORK/out
WOUT="Z:${OUT//\//\\}"

pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if declare -F wine_cleanup >/dev/null; then wine_cleanup; fi
  rm -rf "$WORK/www" "$WORK/out"  # gigabytes on tmpfs; the results and logs stay
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "bench: making files in $WORK/www" >&2
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$WORK/www/big.bin"
head -c $((512 * 1024 * 1024)) "$WORK/www/big.bin" > "$WORK/www/half.bin"
head -c $((150 * 1024 * 1024)) /dev/urandom > "$WORK/www/mid.bin"
head -c $((60 * 1024 * 1024)) /dev/urandom > "$WORK/www/small.bin"
head -c $((30 * 1024 * 1024)) /dev/urandom > "$WORK/www/slow.bin"
head -c $((1024 * 1024)) /dev/urandom > "$WORK/www/tiny.bin"
chmod 644 "$WORK"/www/*
declare -A SHA
for f in big half mid small slow tiny; do SHA[$f]=$(sha256sum "$WORK/www/$f.bin" | cut -d' ' -f1); done

# Mirrors m1..m3 on 127.0.0.2..4, the fallback on 127.0.0.5, the test mirror on 127.0.0.6.
: > "$WORK/nginx-servers.conf"
for addr in 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5; do
  sed -e "s|@ADDR@|$addr|g" -e "s|@PORT@|$PORT|g" -e "s|@WORK@|$WORK|g" "$ROOT/bench/nginx-server.conf.in" \
    >> "$WORK/nginx-servers.conf"
done
sed -e "s|@WORK@|$WORK|g" "$ROOT/bench/nginx.conf.in" > "$WORK/nginx.conf"
"$NGINX" -t -q -p "$WORK" -c "$WORK/nginx.conf"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
pids+=($!)

g++ -std=c++20 -O2 -pthread -I"$ROOT" "$ROOT/tests/fakes/mirror/fake_mirror.cpp" "$ROOT/bench/fake_mirror_main.cpp" \
  -o "$WORK/fake_mirror"
fake_pids=()
start_fake() {  # start_fake ADDR FILE ARGS...: one test mirror serving FILE as /f.bin on ADDR:PORT
  local addr=$1 file=$2
  shift 2
  "$WORK/fake_mirror" --listen "$addr:$PORT" --file "$WORK/www/$file.bin" "$@" > "$WORK/fake-$addr.log" 2>&1 &
  fake_pids+=($!)
  pids+=($!)
  # A busy machine may take several seconds to start it.
  for _ in $(seq 600); do grep -q '^ready' "$WORK/fake-$addr.log" 2>/dev/null && return 0; sleep 0.1; done
  echo "bench: the test mirror on $addr did not start" >&2
  cat "$WORK/fake-$addr.log" >&2
  exit 1
}
stop_fakes() {
  local p
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  fake_pids=()
}
# fake_mirrors FILE RATE1 RATE2 RATE3 [ARGS for the third...]: three test mirrors on 127.0.0.6..8,
# each with its own bandwidth shared by all its connections (a link, not a per-request allowance).
fake_mirrors() {
  local file=$1 r1=$2 r2=$3 r3=$4
  shift 4
  start_fake 127.0.0.6 "$file" --rate "$r1"
  start_fake 127.0.0.7 "$file" --rate "$r2"
  start_fake 127.0.0.8 "$file" --rate "$r3" "$@"
}

for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.2:$PORT/full/tiny.bin" && break; sleep 0.1; done

# ---- Wine -------------------------------------------------------------------------------------------
# shellcheck source=/dev/null
source "$ROOT/scripts/wine-env.sh"
wine "$DLBENCH" --hash-only "Z:${WORK//\//\\}\\www\\tiny.bin" > /dev/null  # warms the prefix

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
m() { echo "http://127.0.0.$(($1 + 1)):$PORT/$2"; }  # m I PATH: mirror I (1..3), or 4 for the fallback
f() { echo "http://127.0.0.$(($1 + 5)):$PORT/f.bin"; }  # f I: test mirror I (1..3)
FAKES="$(f 1) $(f 2) $(f 3)"

# ---- one scenario -----------------------------------------------------------------------------------
declare -A IDEAL NOTE LOAD
run_scenario() {  # run_scenario NAME FILE RUNS "DLBENCH ARGS" "ARIA2C URLS" "CURL URL"
  local name=$1 file=$2 runs=$3 ours_args=$4 aria_urls=$5 curl_url=$6
  local sha=${SHA[$file]}
  local n
  n=$(wc -w <<< "$aria_urls")
  echo "bench: $name" >&2
  LOAD[$name]=$(cut -d' ' -f1 /proc/loadavg)  # the machine's load as the scenario starts
  local ours="timeout $RUN_LIMIT wine $DLBENCH --target '$WOUT\\ours.bin' --sha256 $sha $ours_args"
  ours+=" >> $WORK/results/$name-ours.jsonl 2>> $WORK/results/$name-ours.err"
  local aria="timeout $RUN_LIMIT aria2c -q --allow-overwrite=true --auto-file-renaming=false -d $OUT -o aria.bin"
  aria+=" -s$n -x1 -j1 -k1M --uri-selector=adaptive --max-tries=1 --timeout=20 --lowest-speed-limit=512K"
  aria+=" --checksum=sha-256=$sha --file-allocation=prealloc --disable-ipv6=true $aria_urls"
  local crl="timeout $RUN_LIMIT curl -sS --fail -o $OUT/curl.bin $curl_url"
  hyperfine --style basic --runs "$runs" -i --export-json "$WORK/results/$name.json" \
    --prepare "rm -f $OUT/ours.bin" --prepare "rm -f $OUT/aria.bin" --prepare "rm -f $OUT/curl.bin" \
    -n ours "$ours" -n aria2c "$aria" -n curl "$crl" > "$WORK/results/$name.hyperfine.txt" 2>&1 || true
  # The files of the last run are still there: every tool must have delivered the right bytes.
  local bad=""
  for t in ours aria curl; do
    if [ "$(sha256sum "$OUT/$t.bin" 2>/dev/null | cut -d' ' -f1)" != "$sha" ]; then bad+=" $t"; fi
  done
  [ -n "$bad" ] && NOTE[$name]+="wrong or missing file:$bad; "
  return 0
}

# client_only NAME URL: the HTTP client alone on one connection (no reader task, file or digest),
# as many times as the scenario's runs: the ceiling one mirror's worker works under.
client_only() {
  local i
  for i in $(seq "$RUNS"); do
    timeout $RUN_LIMIT wine "$DLBENCH" --client-only "$2" >> "$WORK/results/$1-client.jsonl" 2>/dev/null || true
  done
}

MiB=$((1024 * 1024))
for s in $SCENARIOS; do
  case $s in
    S1)  # one unthrottled mirror: the floor of our per-byte cost
      IDEAL[$s]="-"
      run_scenario S1 big "$RUNS" "--fallback $(m 4 full/big.bin) $(m 1 full/big.bin)" "$(m 1 full/big.bin)" \
        "$(m 1 full/big.bin)"
      client_only S1 "$(m 1 full/big.bin)"
      wine "$DLBENCH" --hash-only "Z:${WORK//\//\\}\\www\\big.bin" > "$WORK/results/S1-hash.json" 2>/dev/null || true
      hyperfine --style basic --runs 5 -i --export-json "$WORK/results/S1-winestart.json" \
        -n winestart "wine $DLBENCH --hash-only 'Z:${WORK//\//\\}\\www\\tiny.bin'" > /dev/null 2>&1 || true
      ;;
    S1b)  # 512 MiB from one unthrottled mirror and nothing else: no fallback URL
      IDEAL[$s]="-"
      run_scenario S1b half "$RUNS" "$(m 1 full/half.bin)" "$(m 1 full/half.bin)" "$(m 1 full/half.bin)"
      client_only S1b "$(m 1 full/half.bin)"
      ;;
    S2)  # three mirrors at 5 MiB/s each (test mirrors: bandwidth per mirror); ideal is the sum
      IDEAL[$s]=$(calc "150 / 15")
      fake_mirrors mid $((5 * MiB)) $((5 * MiB)) $((5 * MiB))
      run_scenario S2 mid "$RUNS" "--fallback $(m 4 r5m/mid.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S2n)  # the same through nginx, whose limit_rate is per request and lets each new request send
      # its first second at once: a client that opens more requests gets more than the rate
      IDEAL[$s]=$(calc "150 / 15")
      run_scenario S2n mid "$RUNS" "--fallback $(m 4 r5m/mid.bin) $(m 1 r5m/mid.bin) $(m 2 r5m/mid.bin) $(m 3 r5m/mid.bin)" \
        "$(m 1 r5m/mid.bin) $(m 2 r5m/mid.bin) $(m 3 r5m/mid.bin)" "$(m 1 r5m/mid.bin)"
      ;;
    S3)  # 20, 5 and 1 MiB/s: the fast mirror takes over the others' rests
      IDEAL[$s]=$(calc "150 / 26")
      fake_mirrors mid $((20 * MiB)) $((5 * MiB)) $((1 * MiB))
      run_scenario S3 mid "$RUNS" "--fallback $(m 4 r10m/mid.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S3b)  # 10, 8 and 8 MiB/s: both 8 MiB/s mirrors are retired and their rests serialised on one
      IDEAL[$s]=$(calc "150 / 26")
      fake_mirrors mid $((10 * MiB)) $((8 * MiB)) $((8 * MiB))
      run_scenario S3b mid "$RUNS" "--fallback $(m 4 r10m/mid.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S4)  # two at 10 MiB/s and one at 256 KiB/s
      IDEAL[$s]=$(calc "150 / 20.25")
      fake_mirrors mid $((10 * MiB)) $((10 * MiB)) $((256 * 1024))
      run_scenario S4 mid "$RUNS" "--fallback $(m 4 r10m/mid.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S5)  # three at 10 MiB/s; the third stalls after 10 MiB of every answer (20 s silence limit)
      IDEAL[$s]=$(calc "60 / 30")
      fake_mirrors small $((10 * MiB)) $((10 * MiB)) $((10 * MiB)) --stall-after $((10 * MiB))
      run_scenario S5 small "$RUNS" "--fallback $(m 4 r10m/small.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S6)  # three at 10 MiB/s; the third resets every answer after 10 MiB
      IDEAL[$s]=$(calc "60 / 30")
      fake_mirrors small $((10 * MiB)) $((10 * MiB)) $((10 * MiB)) --reset-after $((10 * MiB))
      run_scenario S6 small "$RUNS" "--fallback $(m 4 r10m/small.bin) $FAKES" "$FAKES" "$(f 1)"
      stop_fakes
      ;;
    S7)  # three mirrors at 10 MiB/s without range support: the probe path
      IDEAL[$s]=$(calc "60 / 10")
      run_scenario S7 small "$RUNS" "--fallback $(m 4 norange10m/small.bin) $(m 1 norange10m/small.bin) $(m 2 norange10m/small.bin) $(m 3 norange10m/small.bin)" \
        "$(m 1 norange10m/small.bin) $(m 2 norange10m/small.bin) $(m 3 norange10m/small.bin)" "$(m 1 norange10m/small.bin)"
      ;;
    S8)  # a 1 MiB file from three unthrottled mirrors: the fixed cost of one download
      IDEAL[$s]="-"
      run_scenario S8 tiny $((RUNS * 3)) "--fallback $(m 4 full/tiny.bin) $(m 1 full/tiny.bin) $(m 2 full/tiny.bin) $(m 3 full/tiny.bin)" \
        "$(m 1 full/tiny.bin) $(m 2 full/tiny.bin) $(m 3 full/tiny.bin)" "$(m 1 full/tiny.bin)"
      ;;
    S9)  # slow links: every mirror and the fallback at 300 KiB/s, scaled thresholds of the defaults
      IDEAL[$s]=$(calc "30 / 0.9")
      run_scenario S9 slow 1 "--fallback $(m 4 r300k/slow.bin) $(m 1 r300k/slow.bin) $(m 2 r300k/slow.bin) $(m 3 r300k/slow.bin)" \
        "$(m 1 r300k/slow.bin) $(m 2 r300k/slow.bin) $(m 3 r300k/slow.bin)" "$(m 1 r300k/slow.bin)"
      ;;
    *) echo "bench: unknown scenario $s" >&2 ;;
  esac
done

# ---- report -----------------------------------------------------------------------------------------
export WORK SCENARIOS
for s in $SCENARIOS; do
  echo "IDEAL_$s=${IDEAL[$s]:-}"
  echo "NOTE_$s=${NOTE[$s]:-}"
  echo "LOAD_$s=${LOAD[$s]:-}"
done > "$WORK/results/meta.env"
python3 "$ROOT/bench/report.py" "$WORK/results"
