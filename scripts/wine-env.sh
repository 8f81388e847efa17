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
# A plain wineboot links the user's shell folders (Documents, Desktop, Downloads, Music, Pictures,
# Videos) to the machine user's home, so whatever a program writes or deletes below
# C:\users\<name>\Documents would happen in the home of the one who runs it. On Windows these are
# folders of their own: every prefix of ours gets real folders in place of those links (only the
# links go; the folders they lead to are left alone). Wine keeps a real folder there when it
# updates the prefix. Done on every use, so a prefix made before this holds too.
wine_real_shell_folders() {
  local user name
  for user in "$WINEPREFIX"/drive_c/users/*/; do
    for name in Documents Desktop Downloads Music Pictures Videos; do
      if [ -L "$user$name" ]; then
        rm -f "$user$name"
        mkdir -p "$user$name"
      fi
    done
  done
}
wine_real_shell_folders
wine_cleanup() {
  wineserver -k 2>/dev/null || true
  if [ "${QUILLMERE_WINE_FRESH:-}" = 1 ]; then rm -rf "$(dirname "$WINEPREFIX")"; fi
}
