#!/usr/bin/env bash
# deps.sh TRIPLE TOOLCHAIN_FILE: cross-builds trawld's libraries for one
# Windows target from Debian source packages and prints the prefix that
# holds them.
#
# The prefix is $TRAWLD_CROSS_CACHE/TRIPLE-KEY (default cache
# /var/cache/trawld-cross), where KEY hashes the pinned versions, this script
# and the toolchain file (with windows-common.cmake beside it), so a change to
# any of them builds a new prefix. The
# stable path $TRAWLD_CROSS_CACHE/TRIPLE is a symlink to the current one.
# A finished prefix is reused as it is; a lock keeps two builds of the same
# target from running at once.
#
# Contents: libzstd, RE2 and utf8proc (static, with pkg-config files),
# zlib (from /usr/TRIPLE when Debian ships it for the target, else built from
# source), the xxHash and nlohmann JSON headers and GoogleTest/GoogleMock.
set -euo pipefail

triple=${1:?usage: deps.sh TRIPLE TOOLCHAIN_FILE}
toolchain=$(realpath "${2:?usage: deps.sh TRIPLE TOOLCHAIN_FILE}")
cache=${TRAWLD_CROSS_CACHE:-/var/cache/trawld-cross}
jobs=${JOBS:-2}

# Pinned source package versions from the main archive.
zstd_ver=1.5.4+dfsg2-5
re2_ver=20220601+dfsg-1
utf8proc_ver=2.8.0-1
zlib_ver=1:1.2.13.dfsg-1
xxhash_ver=0.8.1-1
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
json_ver=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)

common=$(dirname "$toolchain")/windows-common.cmake
key=$( { echo "zstd=$zstd_ver re2=$re2_ver utf8proc=$utf8proc_ver zlib=$zlib_ver xxhash=$xxhash_ver"
         echo "googletest=$gtest_ver nlohmann-json=$json_ver"
         # A compiler runtime that no Debian package versions (the ARM64
         # one, whose prefix path carries its own key) rebuilds the libraries.
         echo "runtime=${TRAWLD_CROSS_RUNTIME:-}"
         cat "$0" "$toolchain"
         if [[ -f $common ]]; then cat "$common"; fi; } | sha256sum | cut -c1-12)
prefix=$cache/$triple-$key
stable=$cache/$triple

mkdir -p "$cache"
exec 9>"$cache/$triple.lock"
flock 9

# link_stable: points the stable path at this prefix (whoever ran last wins:
# branches with other scripts have other keys), marks the prefix as used and
# removes prefixes of the same target that nobody has used for two weeks.
link_stable() {
  ln -sfn "$(basename "$prefix")" "$stable.tmp" && mv -T "$stable.tmp" "$stable"
  touch "$prefix/.complete"
  find "$cache" -mindepth 2 -maxdepth 2 -regextype posix-extended \
       -regex "$cache/$triple-[0-9a-f]{12}/\.complete" -mtime +14 -printf '%h\n' |
    while read -r old; do [[ $old == "$prefix" ]] || rm -rf "$old"; done
}

if [[ -f $prefix/.complete ]]; then
  link_stable
  echo "$prefix"
  exit 0
fi

log() { echo "deps: $*" >&2; }
log "building $triple dependencies into $prefix"
start=$SECONDS

# Source packages come from the configured Debian archive; add a deb-src
# entry for it once.
srclist=/etc/apt/sources.list.d/trawld-deb-src.sources
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
if ! apt-cache showsrc --only-source re2 2>/dev/null | grep -qx "Version: $re2_ver"; then
  if [[ ! -f $srclist ]]; then
    log "adding $srclist"
    "${sudo[@]}" tee "$srclist" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  "${sudo[@]}" apt-get update -qq
fi

# fetch PACKAGE VERSION [PREPARE]: unpacks the source package (with
# Debian's patches) under $cache/src once, runs PREPARE in it then, and
# prints its directory. The unpacked sources are shared by all targets and
# read-only from then on; a lock of their own guards the unpacking.
fetch() {
  local pkg=$1 ver=$2 prepare=${3:-} dir=$cache/src/$1_${2#*:} tree
  mkdir -p "$cache/src"
  exec 7>"$cache/src/.lock"
  flock 7
  if [[ ! -f $dir/.unpacked ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root "$pkg=$ver" >/dev/null 2>"$dir/fetch.log") || {
      cat "$dir/fetch.log" >&2; log "cannot fetch source package $pkg=$ver"; exit 1; }
    tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
    if [[ -n $prepare ]]; then (cd "$tree" && "$prepare") || { log "preparing $pkg failed"; exit 1; }; fi
    touch "$dir/.unpacked"
  fi
  exec 7>&-
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

stage=$prefix.partial
work=$cache/work-$triple
rm -rf "$stage" "$work"
mkdir -p "$stage/lib/pkgconfig" "$stage/include" "$work"

# cross_cmake NAME SOURCE_DIR ARGS...: configures, builds and installs one
# CMake project into the staging prefix, quietly unless it fails. With
# ONLY_TARGET set it builds just that target and installs nothing; the build
# tree is $work/NAME.
cross_cmake() {
  local name=$1 src=$2; shift 2
  local b=$work/$name
  log "  $name"
  if ! { cmake -S "$src" -B "$b" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTRAWLD_CROSS_PREFIX="$stage" \
           -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
           -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include \
           -DBUILD_SHARED_LIBS=OFF "$@" &&
         if [[ -n ${ONLY_TARGET:-} ]]; then
           cmake --build "$b" -j "$jobs" --target "$ONLY_TARGET"
         else
           cmake --build "$b" -j "$jobs" && cmake --install "$b"
         fi; } >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    log "building $name failed (log: $work/$name.log)"
    exit 1
  fi
}

# pcfile NAME VERSION LIBS CFLAGS: a pkg-config file for a static library.
pcfile() {
  cat >"$stage/lib/pkgconfig/$1.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 (static, $triple)
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir} $4
PC
}

# Zstandard: the library only.
src=$(fetch libzstd "$zstd_ver")
cross_cmake zstd "$src/build/cmake" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF
pcfile libzstd 1.5.4 -lzstd ""

# RE2. Debian's tarball leaves out three generated tables; make them with
# the package's own generators from Debian's Unicode data (the generators read
# /usr/share/unicode, as Debian's patch sets them up to).
re2_tables() {
  perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  /usr/bin/python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
  /usr/bin/python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
}
src=$(fetch re2 "$re2_ver" re2_tables)
cross_cmake re2 "$src" -DRE2_BUILD_TESTING=OFF
pcfile re2 9.0.0 "-lre2 -pthread" "-pthread"

# utf8proc, static: consumers must see UTF8PROC_STATIC or the header asks for
# DLL imports.
src=$(fetch utf8proc "$utf8proc_ver")
cross_cmake utf8proc "$src" -DUTF8PROC_ENABLE_TESTING=OFF
pcfile libutf8proc 2.8.0 -lutf8proc -DUTF8PROC_STATIC

# zlib: Debian's MinGW-w64 build when there is one for the target.
if [[ -f /usr/$triple/lib/libz.a ]]; then
  log "  zlib (from /usr/$triple)"
  cp /usr/"$triple"/include/zlib.h /usr/"$triple"/include/zconf.h "$stage/include/"
  cp /usr/"$triple"/lib/libz.a "$stage/lib/"
else
  # Debian's tarball lacks zlib's Windows resource files, which only the DLL
  # needs: build the static library alone and copy it with the headers
  # (zlib's CMake generates zconf.h in its build tree).
  # zlib's CMake renames the tree's zconf.h, so it builds from a copy.
  src=$(fetch zlib "$zlib_ver")
  cp -r "$src" "$work/zlib-src"
  ONLY_TARGET=zlibstatic cross_cmake zlib "$work/zlib-src"
  cp "$work/zlib/libzlibstatic.a" "$stage/lib/libz.a"
  cp "$src/zlib.h" "$work/zlib/zconf.h" "$stage/include/"
fi
pcfile zlib 1.2.13 -lz ""

# xxHash: used inline, so only its header.
log "  xxhash (header)"
src=$(fetch xxhash "$xxhash_ver")
cp "$src/xxhash.h" "$stage/include/"
pcfile libxxhash 0.8.1 "" ""

# nlohmann JSON: header-only; copy the headers and the CMake package so the
# cross build never has /usr/include on its include path.
log "  nlohmann-json (headers)"
cp -r /usr/include/nlohmann "$stage/include/"
mkdir -p "$stage/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

# GoogleTest and GoogleMock from Debian's sources.
cross_cmake googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Installed files that name the staging path name the final one instead.
grep -rlIF "$stage" "$stage" | while read -r f; do sed -i "s|$stage|$prefix|g" "$f"; done
rm -rf "$work"
touch "$stage/.complete"
rm -rf "$prefix"
mv -T "$stage" "$prefix"
link_stable
log "done in $((SECONDS - start)) s"
echo "$prefix"
