#!/bin/sh
# The demo: builds what is missing of what ships (the `shipped` target, so
# that `cmake --install` works after it), then runs `orvex demo`: a host and a
# simulated device in two processes, messages of 1 B, 1 KiB, 4 097 B, 64 KiB
# and 1 MiB each way, each checked byte for byte.
#   scripts/demo.sh [linux|win32] [demo options, e.g. --sizes 1,4097]
# Exit code 0 when every message arrived intact.
set -eu
cd "$(dirname "$0")/.."
preset=linux
case "${1:-}" in
  linux|win32) preset=$1; shift ;;
esac
log="build/$preset-demo-build.log"
mkdir -p build
if ! { [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset"; } >"$log" 2>&1 ||
   ! cmake --build --preset "$preset" --target shipped >>"$log" 2>&1; then
  tail -n 40 "$log"
  echo "demo: build failed (full log: $log)" >&2
  exit 2
fi
if [ "$preset" = win32 ]; then
  cmake --build --preset win32 --target wine_prefix >>"$log" 2>&1
  exec cmake/wine-run.sh build/win32/bin/orvex.exe demo "$@"
fi
exec build/linux/bin/orvex demo "$@"
