#!/bin/sh
# The orvex tool across the two builds over TCP on 127.0.0.1: the Windows
# program under Wine against the Linux simulator, and the Linux program
# against the Windows simulator, each way of connecting.
#   scripts/ci/tool_cross.sh [linux build dir] [win32 build dir]
# Needs both builds (and their Wine prefix); ports are picked by the system.
set -u
cd "$(dirname "$0")/../.."
linux=$PWD/${1:-build/linux}/bin/orvex
windows="$PWD/cmake/wine-run.sh $PWD/${2:-build/win32}/bin/orvex.exe"
if [ ! -x "$linux" ] || [ ! -f "${windows##* }" ]; then
  echo "tool_cross: both builds are needed ($linux, ${windows##* })" >&2
  exit 2
fi
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
status=0
run() {
  name=$1; shift
  if timeout 300 sh tests/tools/orvex_link.sh "$@" >"$work/$name.log" 2>&1; then
    echo "tool_cross: $name: $(tail -n 1 "$work/$name.log")"
  else
    echo "tool_cross: $name FAILED"; cat "$work/$name.log"; status=1
  fi
}
run windows_host_linux_device tcp "$work/a" "$windows" "$linux"
run linux_host_windows_device tcp "$work/b" "$linux" "$windows"
run windows_listens_linux_connects tcp-reverse "$work/c" "$windows" "$linux"
run linux_listens_windows_connects tcp-reverse "$work/d" "$linux" "$windows"
exit $status
