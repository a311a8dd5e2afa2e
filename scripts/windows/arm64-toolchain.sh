#!/usr/bin/env bash
# arm64-toolchain.sh: makes sure a toolchain for Windows on ARM64
# (aarch64-w64-mingw32) is built and cached, and prints its prefix.
#
# Debian packages no ARM64 Windows runtime, so this builds one from Debian
# source packages with the installed clang-14, lld-14 and llvm-dlltool-14:
#   - mingw-w64 headers and CRT (UCRT as the default C runtime), from the
#     mingw-w64 source package;
#   - compiler-rt builtins, libunwind, libc++abi and libc++ (static only,
#     libc++abi merged into libc++.a, libc++ on the Win32 thread API), from
#     the llvm-toolchain-14 source package matching the installed clang;
#   - winpthreads (static), for code that links -lpthread.
#
# The result lives in $TRAWLD_CROSS_CACHE (default /var/cache/trawld-cross)
# as aarch64-w64-mingw32-toolchain-KEY, where KEY hashes the source versions,
# the installed clang and this script; the stable path
# aarch64-w64-mingw32-toolchain is a symlink to the current one. A cached
# prefix is used as it is; one unused for two weeks is removed. Layout:
#   aarch64-w64-mingw32/{include,lib}  headers and libraries (the sysroot)
#   lib/clang/14.0.6                   clang resource directory: the builtins
#                                      archive, headers linked from clang-14
#   bin/aarch64-w64-mingw32-*          compiler wrappers and LLVM tool links
# cmake/windows-arm64.cmake uses the stable path.
#
# Usage: scripts/windows/arm64-toolchain.sh   (prints the prefix on stdout)
# Environment: JOBS (default 2), TRAWLD_CROSS_CACHE.
set -euo pipefail

triple=aarch64-w64-mingw32
mingw_version=10.0.0-3
llvm_version=1:14.0.6-12
llvm_upstream=14.0.6
llvm_bin=/usr/lib/llvm-14/bin
cache=${TRAWLD_CROSS_CACHE:-/var/cache/trawld-cross}
stable=$cache/$triple-toolchain
jobs=${JOBS:-2}
script=$(readlink -f "$0")

log() { echo "arm64-toolchain: [${SECONDS}s] $*" >&2; }

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Installs the Debian packages that are missing.
ensure_packages() {
  local p status missing=()
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_packages clang-14 lld-14 llvm-14 cmake ninja-build make python3 \
  dpkg-dev xz-utils bzip2 patch

clang_version=$(dpkg-query -W -f='${Version}' clang-14)
key=$( { printf '%s\n' "$triple" "$mingw_version" "$llvm_version" "$clang_version"; cat "$script"; } \
  | sha256sum | cut -c1-16)
prefix=$cache/$triple-toolchain-$key

# Points the stable path at $prefix (atomically) unless it already does,
# marks $prefix as used, and removes other prefixes of this runtime that
# nobody has used for two weeks (as deps.sh does for its prefixes).
link_stable() {
  if [[ "$(readlink "$stable" 2>/dev/null || true)" != "$(basename "$prefix")" ]]; then
    ln -sfn "$(basename "$prefix")" "$stable.tmp.$$"
    mv -T "$stable.tmp.$$" "$stable"
  fi
  touch "$prefix/.complete"
  find "$cache" -mindepth 2 -maxdepth 2 -regextype posix-extended \
       -regex "$cache/$triple-toolchain-[0-9a-f]{16}/\.complete" -mtime +14 -printf '%h\n' |
    while read -r old; do [[ $old == "$prefix" ]] || rm -rf "$old"; done
}

if [[ -f "$prefix/.complete" ]]; then
  link_stable
  echo "$prefix"
  exit 0
fi

"${sudo[@]}" mkdir -p "$cache"
# One build at a time; a second caller waits and then finds the cache.
exec 9>"$cache/$triple-toolchain.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  link_stable
  echo "$prefix"
  exit 0
fi

started=$SECONDS
work=$cache/$triple-build-$key
rm -rf "$work" "$prefix.partial"
mkdir -p "$work" "$prefix.partial"
out=$prefix.partial
sysroot=$out/$triple
resource=$out/lib/clang/$llvm_upstream

# --- Sources -----------------------------------------------------------------

# The archive's source index, in a file of its own so that the system's
# sources stay as they are (the same file the x86-64 dependency build uses).
src_list=/etc/apt/sources.list.d/trawld-deb-src.sources
if [[ ! -f "$src_list" ]]; then
  log "adding the deb-src entry $src_list"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    | "${sudo[@]}" tee "$src_list" >/dev/null
  "${sudo[@]}" apt-get update -qq
elif ! compgen -G '/var/lib/apt/lists/*_debian_dists_bookworm_main_source_Sources*' >/dev/null; then
  "${sudo[@]}" apt-get update -qq
fi

log "fetching mingw-w64 $mingw_version and llvm-toolchain-14 $llvm_version sources"
mkdir -p "$work/src"
# apt drops privileges to _apt for downloads, which must be able to write here.
chmod 0777 "$work/src"
(cd "$work/src" && apt-get source --download-only -qq \
  "mingw-w64=$mingw_version" "llvm-toolchain-14=$llvm_version" >/dev/null 2>&1) || {
  log "apt-get source failed for mingw-w64=$mingw_version llvm-toolchain-14=$llvm_version"
  exit 1
}

(cd "$work/src" && dpkg-source -q -x "mingw-w64_${mingw_version}.dsc" mingw-w64 >/dev/null 2>&1)

# Only the runtime directories of the large LLVM tarball, without their tests.
top=llvm-toolchain-14_$llvm_upstream
mkdir -p "$work/src/llvm"
tar -xJf "$work/src/${top}.orig.tar.xz" -C "$work/src/llvm" --strip-components=1 \
  --exclude="$top/libcxx/test" --exclude="$top/libcxxabi/test" --exclude="$top/libunwind/test" \
  "$top/cmake" "$top/runtimes" "$top/libcxx" "$top/libcxxabi" "$top/libunwind" \
  "$top/compiler-rt/CMakeLists.txt" "$top/compiler-rt/cmake" "$top/compiler-rt/include" \
  "$top/compiler-rt/lib/builtins" "$top/llvm/cmake" "$top/llvm/utils/lit" "$top/llvm/utils/llvm-lit"

# Debian's patches that fall entirely inside the extracted directories.
mkdir -p "$work/src/llvm-debian"
tar -xJf "$work/src/llvm-toolchain-14_${llvm_version#1:}.debian.tar.xz" -C "$work/src/llvm-debian"
patches=$work/src/llvm-debian/debian/patches
applied=0
while read -r p _; do
  [[ -z "$p" || "$p" == \#* ]] && continue
  targets=$(sed -n 's|^+++ [^/]*/\([^[:space:]]*\).*|\1|p' "$patches/$p")
  [[ -n "$targets" ]] || continue
  inside=1
  for t in $targets; do [[ -f "$work/src/llvm/$t" ]] || { inside=0; break; }; done
  [[ $inside -eq 1 ]] || continue
  patch -d "$work/src/llvm" -p1 -s -N < "$patches/$p"
  applied=$((applied + 1))
done < "$patches/series"
log "applied $applied of Debian's llvm-toolchain-14 patches"

# --- Wrappers --------------------------------------------------------------

# Compiler wrappers: clang-14 from its own directory (so that -fuse-ld=lld
# finds lld-14's ld.lld), this prefix as sysroot and resource directory,
# compiler-rt, libunwind and libc++. Link-only flags are left out when the
# wrapper only compiles, so that clang does not warn about them.
mkdir -p "$out/bin"
for lang in clang clang++; do
  extra=""
  [[ $lang == clang++ ]] && extra=" -stdlib=libc++"
  cat > "$out/bin/$triple-$lang" <<EOF
#!/bin/sh
# $lang-14 for $triple, against the runtime in this prefix.
prefix=\$(cd "\$(dirname "\$0")/.." && pwd)
link="-fuse-ld=lld -rtlib=compiler-rt --unwindlib=libunwind"
for a in "\$@"; do
  case \$a in -c|-S|-E|-M|-MM) link="" ;; esac
done
exec $llvm_bin/$lang --target=$triple --sysroot="\$prefix" \\
  -resource-dir="\$prefix/lib/clang/$llvm_upstream"$extra \$link "\$@"
EOF
  chmod +x "$out/bin/$triple-$lang"
done
# llvm-windres takes its target from its name and preprocesses with the
# clang beside it, which must be shown the sysroot's headers.
cat > "$out/bin/$triple-windres" <<EOF
#!/bin/sh
# llvm-windres-14 for $triple, with this prefix's headers.
prefix=\$(cd "\$(dirname "\$0")/.." && pwd)
exec "\$prefix/bin/$triple-llvm-windres" --preprocessor-arg=--sysroot="\$prefix" "\$@"
EOF
chmod +x "$out/bin/$triple-windres"
ln -sfn "$llvm_bin/llvm-windres" "$out/bin/$triple-llvm-windres"
for tool in ar ranlib nm strip objcopy objdump dlltool readobj; do
  ln -sfn "$llvm_bin/llvm-$tool" "$out/bin/$triple-$tool"
done
ln -sfn "$llvm_bin/ld.lld" "$out/bin/$triple-ld"

mkdir -p "$resource"
ln -sfn "$llvm_bin/../lib/clang/$llvm_upstream/include" "$resource/include"

CC=$out/bin/$triple-clang
CXX=$out/bin/$triple-clang++
# The triplet-named tool links let configure scripts find their tools.
export PATH=$out/bin:$llvm_bin:$PATH

# --- mingw-w64 headers and CRT --------------------------------------------------

log "mingw-w64 headers"
mkdir -p "$work/headers"
(cd "$work/headers" && "$work/src/mingw-w64/mingw-w64-headers/configure" -q \
  --host=$triple --prefix="$sysroot" --enable-idl --with-default-msvcrt=ucrt >/dev/null \
  && make -s install >/dev/null)

log "mingw-w64 CRT"
mkdir -p "$work/crt"
(cd "$work/crt" && "$work/src/mingw-w64/mingw-w64-crt/configure" -q \
  --host=$triple --prefix="$sysroot" \
  --disable-lib32 --disable-lib64 --disable-libarm32 --enable-libarm64 \
  --with-default-msvcrt=ucrt \
  CC="$CC" CFLAGS="-O2" DLLTOOL="$llvm_bin/llvm-dlltool" AR="$llvm_bin/llvm-ar" \
  RANLIB="$llvm_bin/llvm-ranlib" >/dev/null \
  && make -s -j"$jobs" >/dev/null 2>"$work/crt.log" && make -s install >/dev/null 2>>"$work/crt.log") \
  || { tail -30 "$work/crt.log" >&2; exit 1; }

# --- compiler-rt builtins --------------------------------------------------------

# Nothing can be linked before these exist, hence the skipped compiler checks.
common_cmake=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_SYSTEM_PROCESSOR=ARM64
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
  -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON
  -DCMAKE_AR="$llvm_bin/llvm-ar" -DCMAKE_RANLIB="$llvm_bin/llvm-ranlib"
  -DCMAKE_FIND_ROOT_PATH="$sysroot" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
)

log "compiler-rt builtins"
cmake -S "$work/src/llvm/compiler-rt/lib/builtins" -B "$work/builtins" "${common_cmake[@]}" \
  -DCMAKE_C_COMPILER_TARGET=$triple -DCMAKE_ASM_COMPILER_TARGET=$triple \
  -DCMAKE_INSTALL_PREFIX="$resource" \
  -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DCOMPILER_RT_BUILD_BUILTINS=ON \
  -DCOMPILER_RT_USE_BUILTINS_LIBRARY=ON -DLLVM_CONFIG_PATH="" >"$work/builtins.log" 2>&1 \
  || { tail -30 "$work/builtins.log" >&2; exit 1; }
cmake --build "$work/builtins" -j "$jobs" >>"$work/builtins.log" 2>&1 \
  && cmake --install "$work/builtins" >>"$work/builtins.log" 2>&1 \
  || { tail -30 "$work/builtins.log" >&2; exit 1; }

# --- libunwind, libc++abi, libc++ ------------------------------------------------

# Static only, with libc++abi merged into libc++.a (clang's MinGW driver
# links -lc++ alone) and no DLL import/export annotations. --unwindlib=none
# keeps the configure checks from asking for the libunwind being built.
log "libunwind, libc++abi, libc++"
cmake -S "$work/src/llvm/runtimes" -B "$work/runtimes" "${common_cmake[@]}" \
  -DCMAKE_INSTALL_PREFIX="$sysroot" \
  -DCMAKE_C_COMPILER_TARGET=$triple -DCMAKE_CXX_COMPILER_TARGET=$triple \
  -DLLVM_DEFAULT_TARGET_TRIPLE=$triple \
  -DCMAKE_CXX_FLAGS="-D_LIBCXXABI_DISABLE_VISIBILITY_ANNOTATIONS" \
  -DCMAKE_EXE_LINKER_FLAGS="--unwindlib=none" -DCMAKE_SHARED_LINKER_FLAGS="--unwindlib=none" \
  -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
  -DLLVM_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_DOCS=OFF \
  -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_ENABLE_STATIC=ON \
  -DLIBUNWIND_USE_COMPILER_RT=ON -DLIBUNWIND_INCLUDE_TESTS=OFF \
  -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_ENABLE_STATIC=ON \
  -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
  -DLIBCXXABI_ENABLE_STATIC_UNWINDER=ON \
  -DLIBCXXABI_INCLUDE_TESTS=OFF -DLIBCXXABI_LIBDIR_SUFFIX="" \
  -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_ENABLE_STATIC=ON \
  -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_CXX_ABI=libcxxabi \
  -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXX_HAS_WIN32_THREAD_API=ON \
  -DLIBCXX_ENABLE_EXPERIMENTAL_LIBRARY=ON -DLIBCXX_ENABLE_ABI_LINKER_SCRIPT=OFF \
  -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_LIBDIR_SUFFIX="" \
  >"$work/runtimes.log" 2>&1 || { tail -40 "$work/runtimes.log" >&2; exit 1; }
cmake --build "$work/runtimes" -j "$jobs" >>"$work/runtimes.log" 2>&1 \
  && cmake --install "$work/runtimes" >>"$work/runtimes.log" 2>&1 \
  || { tail -40 "$work/runtimes.log" >&2; exit 1; }
# libc++abi's installed header declares its functions dllimport unless told
# otherwise (libc++ has __config_site for that, libc++abi nothing); the
# library is static here, so say so in the header itself.
cfg=$sysroot/include/c++/v1/__cxxabi_config.h
grep -q '^#define ____CXXABI_CONFIG_H$' "$cfg"
sed -i 's|^#define ____CXXABI_CONFIG_H$|&\n\n// Static libc++abi: no DLL import or export.\n#ifndef _LIBCXXABI_DISABLE_VISIBILITY_ANNOTATIONS\n#define _LIBCXXABI_DISABLE_VISIBILITY_ANNOTATIONS\n#endif|' "$cfg"

# --- winpthreads --------------------------------------------------------------

# libc++ uses the Win32 thread API directly. winpthreads is here for code
# that asks for POSIX threads: clang turns -pthread into -lpthread for
# MinGW targets, and dependency builds pass -pthread.
log "winpthreads"
mkdir -p "$work/winpthreads"
(cd "$work/winpthreads" && "$work/src/mingw-w64/mingw-w64-libraries/winpthreads/configure" -q \
  --host=$triple --prefix="$sysroot" --disable-shared --enable-static \
  CC="$CC" CFLAGS="-O2" AR="$llvm_bin/llvm-ar" RANLIB="$llvm_bin/llvm-ranlib" \
  DLLTOOL="$llvm_bin/llvm-dlltool" RC="$out/bin/$triple-windres" >/dev/null \
  && make -s -j"$jobs" >/dev/null 2>"$work/winpthreads.log" \
  && make -s install >/dev/null 2>>"$work/winpthreads.log") \
  || { tail -30 "$work/winpthreads.log" >&2; exit 1; }

# --- Publish -----------------------------------------------------------------

printf 'triple %s\nmingw-w64 %s\nllvm-toolchain-14 %s\nclang-14 %s\n' \
  "$triple" "$mingw_version" "$llvm_version" "$clang_version" > "$out/VERSIONS"
touch "$out/.complete"
rm -rf "$prefix"
mv -T "$out" "$prefix"
link_stable
rm -rf "$work"
log "built $prefix in $((SECONDS - started))s"
echo "$prefix"
