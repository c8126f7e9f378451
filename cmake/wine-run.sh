#!/bin/sh
# Runs a Windows program under Wine, quiet and with no installer prompts, in
# the prefix of the build tree the program belongs to (made by the
# wine_prefix target), unless ORVEX_WINEPREFIX names another.
if [ -z "${ORVEX_WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  ORVEX_WINEPREFIX="$dir/wineprefix"
fi
export WINEPREFIX="$ORVEX_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
