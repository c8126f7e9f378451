"""The simulated device the binding's tests talk to, behind one function.

It is the orvex tool playing the device's side of its demo (the same
stack as the device, `orvex demo-device`), connected through a socket pair; the
"silent" device is a socket whose far end the test holds and never
answers from."""

import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import tempfile

PEER_PROGRAM = "orvex"

# The demo's message numbers and control messages, as the demo's own header
# defines them.
_DEMO_HEADER = pathlib.Path(__file__).resolve().parents[2] / "kit" / "orvex" / "demo_scenario.h"
_DEMO = {name: int(value, 0) for name, value in
         re.findall(r"constexpr (?:unsigned|size_t) (k\w+) = (0x[0-9A-Fa-f]+|[0-9]+);", _DEMO_HEADER.read_text())}
HOST_DATA_ID = _DEMO["kHostDataId"]
DEVICE_DATA_ID = _DEMO["kDeviceDataId"]
REQUEST_ID = _DEMO["kRequestId"]
VERDICT_ID = _DEMO["kVerdictId"]
HELLO_ID = _DEMO["kHelloId"]
READY_ID = _DEMO["kReadyId"]
BYE_ID = _DEMO["kByeId"]
HELLO = bytes(_DEMO["kHelloSize"])
_MACS = dict(re.findall(r"const uint8_t (k\w+Mac)\[6\] = \{([^}]*)\};", _DEMO_HEADER.read_text()))
HOST_MAC, DEVICE_MAC = (bytes(int(b, 0) for b in _MACS[k].split(",")) for k in ("kHostMac", "kDeviceMac"))
BYE = bytes(_DEMO["kByeSize"])
INTACT = 0  # demo::Outcome::intact


def demo_bytes(to_device: bool, index: int, size: int) -> bytes:
    """The bytes of the demo's message `index` in one direction."""
    m = 0xFFFFFFFF
    x = 0x9E3779B9 ^ (0 if to_device else 0x5A5A5A5A) ^ ((index * 0x01000193) & m) ^ ((size * 2654435761) & m)
    x = x or 1
    out = bytearray(size)
    for i in range(size):
        x ^= (x << 13) & m
        x ^= x >> 17
        x ^= (x << 5) & m
        out[i] = (x >> 11) & 0xFF
    return bytes(out)


def request(index: int, size: int) -> bytes:
    return struct.pack("<II", index, size)


def verdict(data: bytes):
    """(index, outcome, bytes received, first bad offset)."""
    return struct.unpack("<IIII", data)


def _program(name):
    for folder in os.environ.get("ORVEX_LIBRARY_PATH", "").split(os.pathsep):
        path = os.path.join(folder, name)
        if folder and os.access(path, os.X_OK):
            return path
    return shutil.which(name)


class Device:
    def __init__(self, sock, process=None, far_end=None, log=None):
        self.sock = sock          # the host's end: give it to Stack
        self.process = process    # the device's process, if any
        self.far_end = far_end    # the device's end, when the test plays it
        self._log = log

    def wait(self, timeout=15):
        """The device's exit code."""
        return self.process.wait(timeout)

    def output(self):
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.far_end is not None:
            self.far_end.close()


def start_device(kind="peer", sizes=(4097,)):
    """A device on a fresh connection: "peer" answers as the demo's device
    does (its host messages have `sizes`), "silent" never answers."""
    host_end, device_end = socket.socketpair()
    if kind == "silent":
        return Device(host_end, far_end=device_end)
    program = _program(PEER_PROGRAM)
    if program is None:
        raise RuntimeError(f"{PEER_PROGRAM} not found: set ORVEX_LIBRARY_PATH to the build's bin folder")
    log = tempfile.TemporaryFile()
    fd = device_end.fileno()
    process = subprocess.Popen([program, "demo-device", "-q", "--sizes", ",".join(str(s) for s in sizes), "--",
                                f"--orvex-stream={fd}"],
                               pass_fds=[fd], stdout=log, stderr=subprocess.STDOUT)
    device_end.close()
    return Device(host_end, process=process, log=log)
