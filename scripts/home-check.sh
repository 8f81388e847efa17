# Sourced by scripts/test.sh: the check that a test run writes nothing into the machine user's
# home. Every test gives the program, the agents and the editor folders of their own, so nothing
# the program writes may appear there: not its own data folders, not the agents' user files (the
# program writes Claude Code's and reads Codex's), not the files a project folder gets, a few
# levels below the home or at any depth below its shell folders (where a Wine prefix whose
# Documents, say, is a link to the home would put what the program writes there). Two looks: the
# state of those names before and after the run, and a watch of the places during it, which also
# sees a file written and removed again before the end.
#   home_check_start    before the run (needs inotifywait, from inotify-tools)
#   home_check_finish   after it: says what was written and fails when anything was
#   home_check_stop     ends the watch (also after a run that stopped half-way)

home_check_shell_folders=(Documents Desktop Downloads Music Pictures Videos)
# The names of the program's folder and of the files a project folder gets, for find.
home_check_names=(\( -name '*.zkproj' -o -name .mcp.json -o -name Quillmere -o -path '*/.claude/settings.local.json'
  -o -path '*/.codex/config.toml' -o -path '*/.vscode/settings.json' \))

# One line per file or folder of those names: path, size, time of its last change.
home_check_state() {
  local name names=("${home_check_names[@]}")
  {
    for name in .claude.json .claude/settings.json .claude/settings.local.json .codex/config.toml .mcp.json \
      .vscode/settings.json AppData/Local/Quillmere AppData/Roaming/Quillmere; do
      if [ -e "$HOME/$name" ] || [ -L "$HOME/$name" ]; then find "$HOME/$name" -printf '%p %s %T@\n' 2>/dev/null; fi
    done
    find "$HOME" -mindepth 1 -maxdepth 4 "${names[@]}" -printf '%p %s %T@\n' 2>/dev/null
    for name in "${home_check_shell_folders[@]}"; do
      if [ -d "$HOME/$name" ]; then find "$HOME/$name" "${names[@]}" -printf '%p %s %T@\n' 2>/dev/null; fi
    done
  } | sort -u
}

# Whether a change the watch saw is one of the program's names: in the home itself, in the
# agents' and the program's folders there, or anywhere below a shell folder.
home_check_ours() {
  local path=$1 rel=${1#"$HOME"/} base=${1##*/}
  base=${base%%.tmp-*}  # the program writes a file whole as <name>.tmp-<process>-<n>, then renames it
  case $rel in
    .claude.json | .mcp.json | *.zkproj | .claude | .codex | .vscode | AppData) return 0 ;;
    .claude/*) [[ $base == settings.json || $base == settings.local.json ]] && return 0 ;;
    .codex/*) [[ $base == config.toml ]] && return 0 ;;
    .vscode/*) [[ $base == settings.json ]] && return 0 ;;
    AppData/*/*) [[ $rel == AppData/Local/Quillmere* || $rel == AppData/Roaming/Quillmere* ]] && return 0 ;;
  esac
  local folder
  for folder in "${home_check_shell_folders[@]}"; do
    [ "$rel" = "$folder" ] && return 0
    if [[ $rel == "$folder"/* ]]; then
      [[ $base == *.zkproj || $base == .mcp.json || $base == Quillmere || $path == */.claude/* || $path == */.codex/* ||
        $path == */.vscode/* ]] && return 0
    fi
  done
  return 1
}

home_check_start() {
  home_check_before=$(home_check_state)
  home_check_pids=()
  home_check_marks=()
  home_check_log=$(mktemp /tmp/quillmere-home-check.XXXXXX)
  if ! command -v inotifywait >/dev/null; then
    echo "[test] the check of the machine user's home needs inotifywait (inotify-tools, scripts/test-deps.sh)" >&2
    return 1
  fi
  # The home and the agents' and the program's folders in it as they are, and what is below the
  # shell folders at any depth; a place made during the run shows as a change of the one above.
  local shallow=("$HOME") deep=() name
  for name in .claude .codex .vscode AppData AppData/Local AppData/Roaming; do
    if [ -d "$HOME/$name" ]; then shallow+=("$HOME/$name"); fi
  done
  for name in "${home_check_shell_folders[@]}"; do
    if [ -d "$HOME/$name" ]; then deep+=("$HOME/$name"); fi
  done
  local events=create,modify,attrib,moved_to,moved_from,delete
  inotifywait -m --format $'%w%f\t%e' -e "$events" "${shallow[@]}" >>"$home_check_log" 2>"$home_check_log.shallow" &
  home_check_pids+=($!)
  home_check_marks=("$HOME/.quillmere-home-check-$$")
  if [ ${#deep[@]} -gt 0 ]; then
    home_check_marks+=("${deep[0]}/.quillmere-home-check-$$")
    inotifywait -m -r --format $'%w%f\t%e' -e "$events" "${deep[@]}" >>"$home_check_log" 2>"$home_check_log.deep" &
    home_check_pids+=($!)
  else
    echo "Watches established." >"$home_check_log.deep"
  fi
  # The run starts once both watches are in place (they say so), so nothing it writes is missed.
  local _
  for _ in $(seq 1 600); do
    if grep -q 'Watches established' "$home_check_log.shallow" && grep -q 'Watches established' "$home_check_log.deep"; then
      return 0
    fi
    if ! kill -0 "${home_check_pids[@]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "[test] the watch of the machine user's home did not start:" >&2
  cat "$home_check_log.shallow" "$home_check_log.deep" >&2 2>/dev/null || true
  return 1
}

home_check_stop() {
  local pid
  for pid in "${home_check_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${home_check_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  home_check_pids=()
}

# Waits until each watch has passed on everything seen so far: a mark of the check's own written
# in a place each one watches comes after every change before it, in the order they happened.
home_check_drain() {
  local mark _ left
  for mark in "${home_check_marks[@]}"; do : >"$mark" && rm -f "$mark"; done
  for _ in $(seq 1 600); do
    left=0
    for mark in "${home_check_marks[@]}"; do
      grep -qF "$mark"$'\t' "$home_check_log" || left=1
    done
    [ $left = 0 ] && return 0
    sleep 0.1
  done
  echo "[test] the watch of the machine user's home did not pass on the last changes" >&2
  return 1
}

home_check_finish() {
  local status=0 after path events written=""
  home_check_drain || status=1
  home_check_stop
  after=$(home_check_state)
  if [ "$after" != "$home_check_before" ]; then
    echo "[test] the tests wrote into the machine user's home ($HOME):" >&2
    diff <(echo "$home_check_before") <(echo "$after") >&2 || true
    status=1
  fi
  while IFS=$'\t' read -r path events; do
    if home_check_ours "$path"; then written+="$path ($events)"$'\n'; fi
  done <"$home_check_log"
  if [ -n "$written" ]; then
    echo "[test] the tests wrote into the machine user's home ($HOME) while they ran:" >&2
    printf '%s' "$written" | sort -u >&2
    status=1
  fi
  rm -f "$home_check_log" "$home_check_log.shallow" "$home_check_log.deep"
  return $status
}
