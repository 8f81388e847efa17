#!/usr/bin/env bash
# Runs every test: the C++ tests under Wine in a fresh prefix, the fuzz targets natively, then the
# page tests (Playwright on Debian's Chromium), a few of which drive the real program under the
# same prefix, and the editor extension's tests (node's test runner, a fake vscode module, and
# code-server for a real workbench).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
# The check that nothing of the run lands in the machine user's home (scripts/home-check.sh).
source "$root/scripts/home-check.sh"
trap 'home_check_stop; wine_cleanup' EXIT

status=0
# The tools the tests take from the system and code-server for the editor extension's workbench
# test (cached after the first install).
code_server=""
if out=$(bash "$root/scripts/test-deps.sh"); then
  code_server=$(tail -n 1 <<<"$out")
else
  echo "[test] could not install the test tools (scripts/test-deps.sh)" >&2
  status=1
fi
home_check_start || status=1
start=$(date +%s)
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 || status=$?
echo "[test] C++ tests under Wine took $(( $(date +%s) - start )) s"

# The fuzz targets (native, tests/fuzz): built when needed, then each over its seed corpus and a
# fixed number of new inputs; make fuzz runs them for longer.
start=$(date +%s)
if make --no-print-directory -C "$root" fuzz-build BUILD="$(cd "$build" && pwd)" JOBS="${JOBS:-$(nproc)}" >&2; then
  FUZZ_JOBS="${FUZZ_JOBS:-3}" bash "$root/tests/fuzz/run.sh" "$build/fuzz" --runs "${QUILLMERE_FUZZ_RUNS:-2000}" || status=1
else
  echo "[test] the fuzz targets did not build" >&2
  status=1
fi
echo "[test] fuzz targets took $(( $(date +%s) - start )) s"

cd "$root"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund >&2
  touch node_modules
fi
start=$(date +%s)
QUILLMERE_EXE="$(cd "$build" && pwd)/Quillmere.exe" QUILLMERE_CODE_SERVER="$code_server" npm test --silent || status=$?
echo "[test] page and extension tests took $(( $(date +%s) - start )) s"

home_check_finish || status=1
exit $status
