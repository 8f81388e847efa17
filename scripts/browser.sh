#!/bin/sh
# The browser window for Quillmere under Wine: the program starts this script (named by its Z:
# path in QUILLMERE_BROWSER) with Chrome's app-mode arguments; it runs Debian's Chromium with them,
# turning the profile folder's Windows path into the Linux one.
set -eu
args=""
for a in "$@"; do
  case $a in
    --user-data-dir=*)
      dir=${a#--user-data-dir=}
      a="--user-data-dir=$(winepath -u "$dir" 2>/dev/null || echo "$dir")"
      ;;
  esac
  args="$args$(printf '%s' "$a" | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/") "
done
extra=""
# As root Chromium needs its sandbox off; a session without a display gets none of its own.
[ "$(id -u)" = 0 ] && extra="--no-sandbox"
eval "exec chromium $extra --test-type --disable-features=Translate --lang=zh-CN \
  --disable-background-networking --disable-component-update --disable-sync \
  --disable-quic --disable-gpu $args" >/dev/null 2>&1
