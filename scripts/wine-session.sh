#!/bin/sh
# Keeps one wineserver, with Wine's own services, alive for a test run so
# each test program starts in milliseconds:
#   scripts/wine-session.sh start|stop [build dir, default build/win32]
# The services are started here with their output closed: started by a test
# program they would hold CTest's output pipe open.
set -eu
cd "$(dirname "$0")/.."
export WINEPREFIX="$PWD/${2:-build/win32}/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "${1:-}" in
  start)
    wineserver -p
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop [build dir]" >&2
    exit 2
    ;;
esac
