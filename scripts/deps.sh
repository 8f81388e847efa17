#!/usr/bin/env bash
# Installs what the build needs on a Debian machine and builds the libraries that Debian ships only as
# source for MinGW into a cache prefix outside the build tree. Idempotent: the cache is keyed by the
# source package versions and this script, and a matching cache is reused as it is.
# Prints the prefix on its last line.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache_root=${QUILLMERE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-deps}
cross=x86_64-w64-mingw32

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 xvfb xauth
          nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libexpected-dev googletest
          dpkg-dev cmake make xz-utils nodejs npm chromium fonts-wqy-microhei aria2 curl tzdata)
source_packages=(cpp-httplib yaml-cpp pugixml zlib)

log() { echo "[deps] $*" >&2; }

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# One set-up at a time: a second checkout's run waits here and then finds the cache complete,
# instead of removing the prefix the first is building into. The wait also covers the package
# installs, which would otherwise meet apt's own lock and fail.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere on the machine; take them as they are when the commands exist.
  case $p in nodejs) command -v node >/dev/null && continue ;; npm) command -v npm >/dev/null && continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source entries for the same suites as the binary ones. The security archive keeps no original
# tarballs of older uploads, so only the main suites get source entries.
src_list=/etc/apt/sources.list.d/quillmere-deb-src.sources
need_update=0
if [ ! -f "$src_list" ]; then
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && !/security/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' \
      /etc/apt/sources.list.d/debian.sources > "$tmp"
  else
    grep -E '^deb ' /etc/apt/sources.list | grep -v security | sed 's/^deb /deb-src /' > "$tmp.list"
    src_list=/etc/apt/sources.list.d/quillmere-deb-src.list
    mv "$tmp.list" "$tmp"
  fi
  as_root install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  log "apt-get update"
  as_root apt-get update -q >&2
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

versions=""
for p in "${source_packages[@]}"; do
  v=$(apt-cache showsrc "$p" | awk '/^Version:/{print $2}' | sort -V | tail -n 1)
  [ -n "$v" ] || { log "no source package $p"; exit 1; }
  versions+="$p=$v "
done
mingw_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key=$( (echo "$versions $mingw_version"; cat "$0") | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  log "cache $prefix is current"
  echo "$prefix"
  exit 0
fi

log "building source libraries into $prefix"
rm -rf "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$prefix/include" "$prefix/lib"
cd "$work"
for spec in $versions; do
  p=${spec%%=*}; v=${spec#*=}
  # The newest version may live only in a suite without source entries; try it, then what the
  # source entries offer.
  apt-get source -q "$p=$v" >/dev/null 2>&1 || apt-get source -q "$p" >/dev/null 2>&1 || { log "apt-get source $p failed"; exit 1; }
done
jobs=$(nproc)

# cpp-httplib: the single header.
cp cpp-httplib-*/httplib.h "$prefix/include/"

# pugixml
src=$(echo pugixml-*/src)
cp "$src/pugixml.hpp" "$src/pugiconfig.hpp" "$prefix/include/"
$cross-g++-posix -O2 -std=c++17 -c "$src/pugixml.cpp" -o pugixml.o
$cross-ar rcs "$prefix/lib/libpugixml.a" pugixml.o

# yaml-cpp
ysrc=$(ls -d yaml-cpp-*/ | head -n 1)
cmake -S "$ysrc" -B yaml-build -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build yaml-build -j "$jobs" >&2
cmake --install yaml-build >&2

# minizip (the zip reader) from zlib's own contrib folder, over MinGW's zlib.
zsrc=$(ls -d zlib-*/ | head -n 1)/contrib/minizip
mkdir -p "$prefix/include/minizip"
for f in ioapi unzip iowin32; do
  $cross-gcc-posix -O2 -DNOCRYPT -DNOUNCRYPT -c "$zsrc/$f.c" -o "mz_$f.o"
  cp "$zsrc/$f.h" "$prefix/include/minizip/"
done
$cross-ar rcs "$prefix/lib/libminizip.a" mz_ioapi.o mz_unzip.o mz_iowin32.o

# Header-only libraries: copy their own folders, never the whole system include folder.
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/include/toml++ "$prefix/include/"
cp -r /usr/include/fmt "$prefix/include/"
cp -r /usr/include/tl "$prefix/include/"

# GoogleTest from the sources Debian installs.
cmake -S /usr/src/googletest -B gtest-build -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >&2
cmake --build gtest-build -j "$jobs" >&2
cmake --install gtest-build >&2

echo "$versions $mingw_version" > "$prefix/.complete"
log "done"
echo "$prefix"
