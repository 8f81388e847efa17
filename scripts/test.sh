#!/usr/bin/env bash
# Runs every test: the C++ tests under Wine in a fresh prefix, then the page tests (Playwright on
# Debian's Chromium), a few of which drive the real program under the same prefix, and the editor
# extension's tests (node's test runner, a fake vscode module, and code-server for a real workbench).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
trap wine_cleanup EXIT
start=$(date +%s)
status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 || status=$?
echo "[test] C++ tests under Wine took $(( $(date +%s) - start )) s"

cd "$root"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund >&2
  touch node_modules
fi
# code-server for the editor extension's workbench test (cached after the first install).
code_server=""
if out=$(bash scripts/test-deps.sh); then
  code_server=$(tail -n 1 <<<"$out")
else
  echo "[test] could not install the test tools (scripts/test-deps.sh)" >&2
  status=1
fi
start=$(date +%s)
QUILLMERE_EXE="$(cd "$build" && pwd)/Quillmere.exe" QUILLMERE_CODE_SERVER="$code_server" npm test --silent || status=$?
echo "[test] page and extension tests took $(( $(date +%s) - start )) s"
exit $status
