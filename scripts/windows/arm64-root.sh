#!/usr/bin/env bash
# arm64-root.sh: the arm64 Debian 13 root in which ARM64 Windows programs run
# (Debian's arm64 Wine, executed by qemu-user through binfmt), built once and
# cached, and the private mount namespace its programs run in.
#
#   arm64-root.sh path        prepare the root when it is missing (and the
#                             host's qemu-user and binfmt entry), print it
#   arm64-root.sh enter [--bare] ROOT [DIR...] -- ENV... CMD...
#                             run in a mount namespace of the caller's own
#                             (unshare -m): mount /proc, /dev and /sys in ROOT
#                             (not with --bare) and bind each DIR at the same
#                             path in it, then run CMD in ROOT with exactly
#                             the environment ENV (used by arm64-run.sh)
#
# The root is $TRAWLD_CROSS_CACHE/aarch64-wine-root-KEY (default cache
# /var/cache/trawld-cross), where KEY hashes the suite, the packages, the
# host's qemu and this script; the path without -KEY is a symlink to the
# current one. It holds a booted Wine prefix at /root/.wine. Building it
# takes 4-12 minutes and 1.5 GB. Every mount made while building it lives in
# a private mount namespace, so none outlives the build, whatever happens.
#
# Why Debian 13: its Wine 10 builds its arm64 DLLs as real PE images. Debian
# 12's Wine 8 builds them as ELF objects, and its ucrtbase reads a Windows
# va_list as a Linux one, so every printf-family call of a UCRT program
# crashes there.
set -euo pipefail

suite=trixie
wine_packages=(wine64 wine)
cache=${TRAWLD_CROSS_CACHE:-/var/cache/trawld-cross}
# qemu's default CPU ("max") has branch-target identification; Wine's
# assembly entry points in its BTI-marked ntdll.so then fault.
export QEMU_CPU=neoverse-n1

log() { echo "arm64-root: $*" >&2; }
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

# enter: the mounts live in the caller's private namespace (unshare -m),
# so they vanish with it.
if [[ ${1:-} == enter ]]; then
  shift
  bare=
  if [[ $1 == --bare ]]; then bare=1; shift; fi
  root=$1
  shift
  dirs=()
  while [[ $1 != -- ]]; do dirs+=("$1"); shift; done
  shift
  if [[ -z $bare ]]; then
    mkdir -p "$root/proc" "$root/dev" "$root/sys"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
  fi
  for dir in "${dirs[@]}"; do
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
  done
  exec chroot "$root" /usr/bin/env -i "$@"
fi
[[ ${1:-} == path ]] || { echo "usage: arm64-root.sh path | enter [--bare] ROOT [DIR...] -- ENV... CMD..." >&2; exit 2; }

# The host side: qemu-user, binfmt (with the F flag, so the interpreter is
# opened at registration and need not exist inside the root), debootstrap.
"$(dirname "$0")/../setup.sh" arm64-run
binfmt=/proc/sys/fs/binfmt_misc
if [[ ! -f $binfmt/status ]]; then
  "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [[ ! -f $binfmt/qemu-aarch64 ]] || ! grep -qx enabled "$binfmt/qemu-aarch64"; then
  "${sudo[@]}" update-binfmts --enable qemu-aarch64
fi
if ! grep -q '^flags: .*F' "$binfmt/qemu-aarch64"; then
  log "the binfmt entry qemu-aarch64 lacks the F flag:"
  cat "$binfmt/qemu-aarch64" >&2
  exit 1
fi

qemu_ver=$(dpkg-query -W -f='${Version}' qemu-user-static)
key=$( { echo "suite=$suite packages=${wine_packages[*]} qemu=$qemu_ver"; cat "$0"; } |
       sha256sum | cut -c1-12)
root=$cache/aarch64-wine-root-$key
stable=$cache/aarch64-wine-root

mkdir -p "$cache"
exec 9>"$cache/aarch64-wine-root.lock"
flock 9

# link_stable: as deps.sh does: point the stable path here, mark the root as
# used, and remove roots nobody has used for two weeks.
link_stable() {
  ln -sfn "$(basename "$root")" "$stable.tmp" && mv -T "$stable.tmp" "$stable"
  touch "$root.complete"
  find "$cache" -maxdepth 1 -regextype posix-extended \
       -regex "$cache/aarch64-wine-root-[0-9a-f]{12}\.complete" -mtime +14 -printf '%p\n' |
    while read -r old; do
      [[ $old == "$root.complete" ]] || { rm -rf "${old%.complete}"; rm -f "$old"; }
    done
}

if [[ -f $root.complete && -d $root ]]; then
  link_stable
  echo "$root"
  exit 0
fi

# The archive this machine is configured with (deb.debian.org otherwise).
mirror=$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list \
           /etc/apt/sources.list.d 2>/dev/null | head -n1 | awk '{print $2}' || true)
mirror=${mirror:-http://deb.debian.org/debian}

start=$SECONDS
work=$root.tmp
log "building the arm64 $suite root with Wine into $root (from $mirror; 4-12 minutes)"
# What an interrupted build of this or another version left (the lock says
# no build runs).
rm -rf "$cache"/aarch64-wine-root-*.tmp "$cache"/aarch64-wine-root-*.tmp.log
mkdir -p "$work"

# in_work [--bare] CMD...: CMD inside the root being built, in a private
# mount namespace; with its mounts unless --bare (debootstrap's second stage
# makes its own).
in_work() {
  local bare=()
  if [[ $1 == --bare ]]; then bare=(--bare); shift; fi
  unshare --mount --propagation private -- bash "$0" enter "${bare[@]}" "$work" -- \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive QEMU_CPU=neoverse-n1 "$@"
}

debootstrap --foreign --arch arm64 --variant=minbase "$suite" "$work" "$mirror" >"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; log "first stage failed (log: $work.log)"; exit 1; }
log "[$((SECONDS - start))s] second stage"
in_work --bare /debootstrap/debootstrap --second-stage >>"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; log "second stage failed (log: $work.log)"; exit 1; }
cp /etc/resolv.conf "$work/etc/resolv.conf"
echo "deb $mirror $suite main" >"$work/etc/apt/sources.list"
log "[$((SECONDS - start))s] installing ${wine_packages[*]}"
{ in_work apt-get update -q &&
  in_work apt-get install -y -q --no-install-recommends "${wine_packages[@]}" &&
  in_work apt-get clean; } >>"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; log "installing Wine failed (log: $work.log)"; exit 1; }

# The Wine prefix, booted once here so that a run starts in seconds.
wine=usr/lib/wine/wine64
[[ -x $work/$wine ]] || { log "no Wine loader /$wine in the root"; exit 1; }
log "[$((SECONDS - start))s] booting the Wine prefix"
# Wine keeps its server's socket under XDG_RUNTIME_DIR, as arm64-run.sh
# expects it; wineserver -w waits until the prefix's programs have ended.
in_work bash -c "mkdir -m 700 -p /run/user/0 &&
  export XDG_RUNTIME_DIR=/run/user/0 WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' &&
  { /$wine wineboot --init </dev/null >/dev/null 2>&1; /usr/lib/wine/wineserver -w; }" >>"$work.log" 2>&1 ||
  { tail -n 20 "$work.log" >&2; log "booting the prefix failed (log: $work.log)"; exit 1; }
[[ -f $work/root/.wine/system.reg ]] || { log "the Wine prefix was not made"; exit 1; }
in_work dpkg-query -W "${wine_packages[@]}" libwine >"$work/etc/trawld-root" 2>/dev/null || true
echo "/$wine" >>"$work/etc/trawld-root"

rm -rf "$root"
mv "$work.log" "$work/var/log/trawld-root.log"
mv "$work" "$root"
link_stable
log "[$((SECONDS - start))s] ready: $(head -n3 "$root/etc/trawld-root" | tr '\n' ' ')"
echo "$root"
