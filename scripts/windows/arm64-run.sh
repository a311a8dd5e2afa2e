#!/usr/bin/env bash
# arm64-run.sh: runs ARM64 Windows programs on this x86-64 machine, with
# Debian's arm64 Wine inside the arm64 root of arm64-root.sh, emulated by
# qemu-user.
#
#   arm64-run.sh PROGRAM ARGS...  run one program in the current directory,
#                                 with standard streams passed through, and
#                                 exit with its status (the ARM64 build's
#                                 CMAKE_CROSSCOMPILING_EMULATOR)
#   arm64-run.sh start            prepare the root and start a persistent
#                                 Wine server (for a whole test run)
#   arm64-run.sh stop             stop the server and every Wine process;
#                                 the root's mounts go with them
#
# The programs see the root's file system (the Wine prefix is /root/.wine
# there, its drive Z: is the root's /). The checkout, the current directory,
# the program's directory and the absolute directories named in
# TRAWLD_ARM64_BINDS (separated by ':') are bound into it at their own
# paths, so paths under them mean the same inside and out.
#
# The Wine server and every program run here share one mount namespace of
# their own, made when the server starts, which holds the root's /proc,
# /dev, /sys and those binds: the mounts exist only while the server runs
# and never appear outside. The server is started with every stream on
# /dev/null, and the prefix booted, before any program runs: Wine's service
# processes inherit the streams of the process that starts them, and a test
# runner's pipes held open by them hang it. Without `start`, a run starts a
# server that exits after TRAWLD_WINE_PERSIST idle seconds (default 120).
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then exec sudo -E "$0" "$@"; fi
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
cmd=${1:?usage: arm64-run.sh PROGRAM ARGS... | start | stop}

run=/run/trawld-arm64
mkdir -p "$run"
pidfile=$run/server.pid

# The server's process (its pid and mount namespace, as recorded when it
# started) when it still runs; nothing otherwise.
server_pid() {
  local pid ns
  [[ -f $pidfile ]] || return 0
  read -r pid ns <"$pidfile" || return 0
  if [[ -d /proc/$pid && $(readlink "/proc/$pid/ns/mnt" 2>/dev/null) == "$ns" ]]; then
    echo "$pid"
  fi
}

# The root the server runs in.
root_of() { readlink "/proc/$1/root"; }

# The environment of the Wine server and its programs inside the root.
wine_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 XDG_RUNTIME_DIR=/run/user/0
          WINEPREFIX=/root/.wine WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=mscoree,mshtml=
          QEMU_CPU=neoverse-n1)

# in_ns PID CMD...: CMD in the server's namespace and root, with the
# environment a Wine program gets, in the current directory.
in_ns() {
  local pid=$1
  shift
  local envs=("${wine_env[@]}")
  # What a test or a person sets for the program itself.
  local name
  while IFS='=' read -r name _; do
    case $name in TZ|LC_ALL|GTEST_*|TRAWLD_*) envs+=("$name=${!name}") ;; esac
  done < <(env)
  exec nsenter -t "$pid" -m -r -- /usr/bin/env -i -C "$PWD" "${envs[@]}" "$@"
}

# stop_server: stops the Wine server and its programs, and waits until no
# process is left in its namespace (so its mounts are gone).
stop_server() {
  local pid ns p
  pid=$(server_pid)
  [[ -n $pid ]] || { rm -f "$pidfile"; return 0; }
  ns=$(readlink "/proc/$pid/ns/mnt")
  (cd / && in_ns "$pid" /usr/lib/wine/wineserver -k) </dev/null >/dev/null 2>&1 || true
  local tick
  for tick in $(seq 100); do
    local left=()
    for p in /proc/[0-9]*; do
      [[ $(readlink "$p/ns/mnt" 2>/dev/null) == "$ns" ]] && left+=("${p#/proc/}")
    done
    [[ ${#left[@]} -eq 0 ]] && break
    # Whatever is left three seconds after asking is killed.
    if [[ $tick -gt 30 ]]; then kill -9 "${left[@]}" 2>/dev/null || true; fi
    sleep 0.1
  done
  rm -f "$pidfile"
}

# ensure_server PERSIST: starts the server unless it runs, in a new mount
# namespace, and boots the prefix.
ensure_server() {
  exec 9>"$run/lock"
  flock 9
  if [[ -z $(server_pid) ]]; then
    local root
    root=$("$here/arm64-root.sh" path 9>&-)
    mkdir -p "$root/run/user/0" && chmod 700 "$root/run/user/0"
    local binds=("$checkout")
    rm -rf "$root/run/user/0/wine"  # what a server killed outright left
    # setsid: the server leaves the caller's session and process group, so a
    # test runner's signals reach only its own programs.
    setsid unshare --mount --propagation private -- bash "$here/arm64-root.sh" enter "$root" "${binds[@]}" -- \
      "${wine_env[@]}" /usr/lib/wine/wineserver -f "$1" </dev/null >/dev/null 2>&1 9>&- &
    local pid=$!
    # The namespace is the server's once unshare has run: wait for the
    # server's socket, which it makes before it serves.
    local ns= tick ready=
    for tick in $(seq 600); do
      [[ -d /proc/$pid ]] || break
      ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null || true)
      if [[ $ns != "$(readlink /proc/self/ns/mnt)" ]] &&
         compgen -G "$root/run/user/0/wine/server-*/socket" >/dev/null &&
         [[ $(root_of "$pid") == "$root" ]]; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [[ -z $ready ]]; then
      kill -9 "$pid" 2>/dev/null || true
      echo "arm64-run: the Wine server did not start" >&2
      exit 1
    fi
    echo "$pid $ns" >"$pidfile"
    (cd / && in_ns "$pid" /usr/lib/wine/wine64 wineboot) </dev/null >/dev/null 2>&1 9>&- || true
  fi
  exec 9>&-
}

# ensure_bound PID DIR...: binds each DIR that the root does not show at
# its own path yet into the server's namespace.
ensure_bound() {
  local pid=$1 root dir missing=()
  shift
  root=$(root_of "$pid")
  for dir in "$@"; do
    [[ $dir == /?* && -d $dir ]] || continue
    # The same directory inside and out, as the namespace sees it.
    if ! nsenter -t "$pid" -m -- bash -c '[[ -d $2$1 && $(stat -c %d:%i "$1") == $(stat -c %d:%i "$2$1") ]]' \
         _ "$dir" "$root" 2>/dev/null; then
      missing+=("$dir")
    fi
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  exec 9>"$run/lock"
  flock 9
  nsenter -t "$pid" -m -- bash -c 'root=$1; shift; for d; do mkdir -p "$root$d"; mount --bind "$d" "$root$d"; done' \
    _ "$root" "${missing[@]}"
  exec 9>&-
}

case $cmd in
  start)
    stop_server
    ensure_server -p
    ;;
  stop)
    stop_server
    ;;
  *)
    ensure_server "-p${TRAWLD_WINE_PERSIST:-120}"
    pid=$(server_pid)
    [[ -n $pid ]] || { echo "arm64-run: the Wine server is not running" >&2; exit 1; }
    program=$(realpath -m "$cmd")
    binds=("$PWD" "$(dirname "$program")")
    IFS=':' read -r -a extra <<<"${TRAWLD_ARM64_BINDS:-}"
    binds+=("${extra[@]}")
    ensure_bound "$pid" "${binds[@]}"
    shift
    # qemu-user now and then faults while Wine takes a finished process down
    # ("qemu: uncaught target signal 11" after the program's last output),
    # about once in a few hundred runs under load. A fault of the program
    # itself never ends like that: Wine turns it into a Windows exception and
    # the process exits with its code. So a run whose emulator died of
    # SIGSEGV runs once more, unless its input was a pipe or a socket that
    # the first run has read; a fault that repeats still fails.
    if [[ -p /dev/stdin || -S /dev/stdin ]]; then
      in_ns "$pid" /usr/lib/wine/wine64 "$program" "$@"
    fi
    status=0
    (in_ns "$pid" /usr/lib/wine/wine64 "$program" "$@") || status=$?
    if [[ $status -eq $((128 + 11)) ]]; then
      echo "arm64-run: the emulator faulted outside the program (SIGSEGV); running it once more" >&2
      status=0
      (in_ns "$pid" /usr/lib/wine/wine64 "$program" "$@") || status=$?
    fi
    exit "$status"
    ;;
esac
