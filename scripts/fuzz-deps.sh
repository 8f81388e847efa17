#!/usr/bin/env bash
# What the fuzz targets (tests/fuzz) need beyond the build: Debian's clang with its libFuzzer and
# sanitizer run times, the native zlib and the header-only libraries the pure code uses (JSON, TOML,
# fmt, expected), and the sources of the zip reader (minizip from zlib's source package), the YAML
# reader (yaml-cpp), the XML reader (pugixml) and the HTTP server's single header (cpp-httplib):
# the same sources scripts/deps.sh builds the program's from. The sources go into a cache outside
# the build tree, keyed by the source versions and this script; a complete cache is reused as it
# is. Run after scripts/deps.sh, which adds the source entries.
# Prints the prefix on its last line.
set -euo pipefail

cache_root=${QUILLMERE_FUZZ_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-fuzz-deps}
packages=(clang libclang-rt-dev zlib1g-dev dpkg-dev nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libexpected-dev)

log() { echo "[fuzz-deps] $*" >&2; }
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# One set-up at a time, as in scripts/deps.sh: a second checkout's run waits here and then finds
# the cache complete.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  as_root apt-get update -q >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# The newest sources of each, as scripts/deps.sh picks them.
versions=""
for p in zlib yaml-cpp pugixml cpp-httplib; do
  v=$(apt-cache showsrc "$p" | awk '/^Version:/{print $2}' | sort -V | tail -n 1)
  [ -n "$v" ] || { log "no source package $p (run scripts/deps.sh first)"; exit 1; }
  versions+="$p=$v "
done
key=$( (echo "$versions"; cat "$0") | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "fetching the zip, YAML and XML readers' and the HTTP server's sources into $prefix"
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for spec in $versions; do
  p=${spec%%=*}; v=${spec#*=}
  (cd "$work" && { apt-get source -q "$p=$v" >/dev/null 2>&1 || apt-get source -q "$p" >/dev/null 2>&1; }) ||
    { log "apt-get source $p failed"; exit 1; }
done
src=$(ls -d "$work"/zlib-*/ | head -n 1)contrib/minizip
mkdir -p "$prefix/src/minizip" "$prefix/include/minizip"
cp "$src"/{unzip.c,ioapi.c,unzip.h,ioapi.h,crypt.h} "$prefix/src/minizip/"
cp "$src"/{unzip.h,ioapi.h} "$prefix/include/minizip/"
# yaml-cpp: its library sources and public headers, built by tests/fuzz with the sanitizers.
ysrc=$(ls -d "$work"/yaml-cpp-*/ | head -n 1)
mkdir -p "$prefix/src/yaml-cpp"
cp -r "$ysrc"src "$ysrc"include "$prefix/src/yaml-cpp/"
# pugixml: its one source and two headers, built by tests/fuzz with the sanitizers.
psrc=$(ls -d "$work"/pugixml-*/ | head -n 1)src
mkdir -p "$prefix/src/pugixml"
cp "$psrc"/{pugixml.cpp,pugixml.hpp,pugiconfig.hpp} "$prefix/src/pugixml/"
# cpp-httplib: the single header.
cp "$(ls -d "$work"/cpp-httplib-*/ | head -n 1)httplib.h" "$prefix/include/"
echo "$versions" > "$prefix/.complete"
log "done"
echo "$prefix"
