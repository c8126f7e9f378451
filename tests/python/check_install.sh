#!/bin/sh
# Installs the Python binding from a copy of the source tree into a fresh
# virtual environment, without the network or a package index, and runs a stack from the
# installed package against the build's libraries: found through
# ORVEX_LIBRARY_PATH, then copied beside the package and found there.
#   check_install.sh SOURCE_DIR BIN_DIR WORK_DIR
set -eu
src=$1 bin=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cp -r "$src/python" "$work/src"
# As a user installs it, with build isolation: nothing may come from an index.
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index "$work/src"
# An editable install runs the source folder itself.
/usr/bin/python3 -m venv "$work/venv-editable"
"$work/venv-editable/bin/pip" install --quiet --no-index -e "$work/src"
"$work/venv-editable/bin/python" -c "import orvex, sys; assert orvex.__file__.startswith(sys.argv[1]), orvex.__file__" \
  "$work/src/orvex"
rm -rf "$work/src"
cd "$work"
cat >check.py <<'PY'
import socket, sys
import orvex
from orvex import _native
assert orvex.__file__.startswith(sys.argv[1]), orvex.__file__
assert _native.find_library(_native.HOST_LIBRARY).startswith(sys.argv[2]), _native.find_library(_native.HOST_LIBRARY)
host_end, device_end = socket.socketpair()
stack = orvex.Stack(host_end)
device_end.sendall(b"installed")
got = b""
while len(got) < 9:
    m = stack.receive(timeout=10)
    assert m is not None and m.kind is orvex.Kind.STRAY, m
    got += m.data
assert got == b"installed", got
print("installed binding works")
PY
ORVEX_LIBRARY_PATH="$bin" "$work/venv/bin/python" check.py "$work/venv" "$bin"
package=$("$work/venv/bin/python" -c 'import orvex, os; print(os.path.dirname(orvex.__file__))')
cp -P "$bin"/lib*.so* "$package"/
env -u ORVEX_LIBRARY_PATH "$work/venv/bin/python" check.py "$work/venv" "$package"
