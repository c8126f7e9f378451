#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root), builds the Linux libraries,
# the sanitizer builds and the 32-bit Windows DLLs, and runs every test:
# natively, under AddressSanitizer/UBSan and ThreadSanitizer, and under Wine.
set -u
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build binutils googletest libbenchmark-dev
          g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
          wine wine32 wine64
          dpkg-dev file pkg-config zip unzip llvm clang lld
          libasio-dev libcli11-dev nlohmann-json3-dev
          tshark
          libssl-dev
          python3
          python3-pytest python3-serial python3-venv python3-setuptools python3-wheel
          libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  arch=""
  [ "$p" = wine32 ] && arch=":i386"
  dpkg-query -W -f='${Status}' "$p$arch" 2>/dev/null | grep -q "install ok installed" || missing+=("$p$arch")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run this command as root" >&2
    exit 2
  fi
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || exit 2
  apt-get install -y -q --no-install-recommends "${missing[@]}" || exit 2
fi

status=0
build() {
  local preset=$1
  echo "== $preset: configure and build"
  if cmake --preset "$preset" >"build/$preset.log" 2>&1 && cmake --build --preset "$preset" >>"build/$preset.log" 2>&1; then
    return 0
  fi
  tail -n 60 "build/$preset.log"
  echo "== $preset: build FAILED"
  status=1
  return 1
}
run_tests() {
  echo "== $1: tests"
  ctest --preset "$1" || status=1
}

mkdir -p build
for preset in linux asan tsan; do
  build "$preset" && run_tests "$preset"
  [ "$preset" = linux ] && { scripts/ci/fuzz.sh || status=1; }
done

if build win32; then
  scripts/wine-session.sh start
  run_tests win32
  # The orvex tool across the two builds (the Linux build must be there).
  if [ -x build/linux/bin/orvex ]; then
    echo "== orvex tool: Windows and Linux programs over TCP"
    scripts/ci/tool_cross.sh || status=1
  fi
  scripts/wine-session.sh stop
fi

scripts/ci/packages.sh || status=1

if [ $status -eq 0 ]; then echo "== all builds and tests passed"; else echo "== FAILURES above"; fi
exit $status
