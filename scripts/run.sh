#!/usr/bin/env bash
# Starts the program under Wine with the given arguments, in a prefix kept between runs.
set -euo pipefail
build=$1; shift
export QUILLMERE_WINEPREFIX=${QUILLMERE_WINEPREFIX:-$HOME/.cache/quillmere-wine/prefix}
source "$(dirname "$0")/wine-env.sh"
status=0
wine "$build/Quillmere.exe" "$@" || status=$?
exit $status
