#!/usr/bin/env bash
# wine.sh: runs the Windows test programs under Wine, in a private prefix.
#
#   wine.sh run PREFIX PROGRAM ARGS...  run one program (the cross builds'
#                                       CMAKE_CROSSCOMPILING_EMULATOR)
#   wine.sh start PREFIX                start a persistent wineserver for
#                                       PREFIX and boot the prefix
#   wine.sh stop PREFIX                 stop that server and its processes
#
# Wine's service processes (services.exe, winedevice.exe, ...) are started by
# the first Wine process of a server and inherit its standard streams; when
# that process is a test run by CTest they hold CTest's pipes open and the
# run hangs until it times out. So a server is started, and the prefix booted,
# with every stream on /dev/null before any test program runs: `start` does
# it for a whole test run, and `run` does it on its own (with a server that
# exits after TRAWLD_WINE_PERSIST idle seconds, default 120) when no server
# is up.
set -euo pipefail

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

cmd=${1:?usage: wine.sh run|start|stop PREFIX ...}
export WINEPREFIX=${2:?usage: wine.sh run|start|stop PREFIX ...}
shift 2
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts when a prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"

# ensure_server PERSIST: starts a server for the prefix unless one runs, and
# boots the prefix with it so its service processes are up.
ensure_server() {
  exec 8>"$WINEPREFIX.lock"
  flock 8
  local rc=0
  # 8>&-: the server must not inherit (and so hold) the lock.
  "$wineserver" "$1" </dev/null >/dev/null 2>&1 8>&- || rc=$?
  if [[ $rc -eq 0 ]]; then
    "$wine" wineboot </dev/null >/dev/null 2>&1 8>&- || true
  fi
  exec 8>&-
}

case $cmd in
  run)
    ensure_server "-p${TRAWLD_WINE_PERSIST:-120}"
    exec "$wine" "$@"
    ;;
  start)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ensure_server -p
    ;;
  stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    ;;
  *) echo "wine.sh: unknown command $cmd" >&2; exit 2 ;;
esac
