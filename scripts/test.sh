#!/usr/bin/env bash
# Runs every test of the build under Wine in a fresh prefix.
set -euo pipefail
build=${1:-build}
source "$(dirname "$0")/wine-env.sh"
trap wine_cleanup EXIT
start=$(date +%s)
status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 || status=$?
echo "[test] C++ tests under Wine took $(( $(date +%s) - start )) s"
exit $status
