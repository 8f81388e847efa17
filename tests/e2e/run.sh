#!/usr/bin/env bash
# Runs the end-to-end suite in a Wine prefix of its own: it installs programs and writes the user's
# registry, which must not meet the prefix the other tests share.
set -euo pipefail
exe=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
unset QUILLMERE_WINEPREFIX WINEPREFIX
source "$root/scripts/wine-env.sh"
trap wine_cleanup EXIT
wine "$exe"
