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
# it exits on its own when one is running for the prefix already. QUILLMERE_WINESERVER_LINGER
# (seconds) lets it end that long after its last program instead of when the scripts end it.
wineserver -p"${QUILLMERE_WINESERVER_LINGER:-}" 2>/dev/null || true
# A plain wineboot links the user's shell folders (Documents, Desktop, Downloads, Music, Pictures,
# Videos, and Templates below AppData) to the machine user's home, so whatever a program writes or
# deletes there would happen in the home of the one who runs it. On Windows these are folders of
# their own: every link below drive_c/users that leads out of the prefix becomes a real folder
# (only the link goes; what it led to is left alone), whatever its name. Wine keeps a real folder
# there when it updates the prefix. Done on every use, so a prefix made before this holds too.
wine_real_shell_folders() {
  local prefix link target
  prefix=$(cd "$WINEPREFIX" && pwd -P)
  while IFS= read -r -d '' link; do
    target=$(readlink -m -- "$link")
    case $target in "$prefix" | "$prefix"/*) continue ;; esac
    rm -f -- "$link"
    mkdir -p -- "$link"
  done < <(find "$WINEPREFIX/drive_c/users" -mindepth 1 -type l -print0 2>/dev/null)
}
# One set-up of a prefix at a time: the C++ tests' runs outside make test share one
# (tests/wine-test.sh). The lock's descriptor is closed for every program started meanwhile, or a
# server that outlives the set-up would keep it.
exec {wine_setup_lock}>>"$WINEPREFIX/.quillmere-setup.lock"
flock "$wine_setup_lock"
# A prefix is set up once: its registry files are written only when its server ends, so a mark of
# ours says so to the next run while the server of the first one still lingers.
if [ ! -f "$WINEPREFIX/system.reg" ] && [ ! -f "$WINEPREFIX/.quillmere-set-up" ]; then
  wineboot -i >/dev/null 2>&1 {wine_setup_lock}>&- || true
  # wineboot may return before the new prefix is ready for programs; wait until one runs cleanly.
  for _ in $(seq 1 30); do
    if wine cmd.exe /c exit 0 >/dev/null 2>&1 {wine_setup_lock}>&-; then
      touch "$WINEPREFIX/.quillmere-set-up"
      break
    fi
    sleep 1
  done
fi
wine_real_shell_folders
exec {wine_setup_lock}>&-
unset wine_setup_lock
wine_cleanup() {
  wineserver -k 2>/dev/null || true
  if [ "${QUILLMERE_WINE_FRESH:-}" = 1 ]; then rm -rf "$(dirname "$WINEPREFIX")"; fi
}
