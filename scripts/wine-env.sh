# Sourced by the test and run scripts: a Wine prefix with a persistent wineserver.
# QUILLMERE_WINEPREFIX names the prefix; a fresh one is made when it is unset.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ -z "${QUILLMERE_WINEPREFIX:-}" ]; then
  QUILLMERE_WINEPREFIX=$(mktemp -d /tmp/quillmere-wine.XXXXXX)/prefix
  QUILLMERE_WINE_FRESH=1
fi
export WINEPREFIX=$QUILLMERE_WINEPREFIX
mkdir -p "$WINEPREFIX"
# A persistent server keeps the many short test processes from paying for its start each time;
# it exits on its own when one is running for the prefix already.
wineserver -p 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
# wineboot may return before the new prefix is ready for programs; wait until one runs cleanly.
for _ in $(seq 1 30); do
  wine cmd.exe /c exit 0 >/dev/null 2>&1 && break
  sleep 1
done
wine_cleanup() {
  wineserver -k 2>/dev/null || true
  if [ "${QUILLMERE_WINE_FRESH:-}" = 1 ]; then rm -rf "$(dirname "$WINEPREFIX")"; fi
}
