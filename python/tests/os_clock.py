"""The OS layer's test clock, for tests that would otherwise wait out the
stack's own time-outs: once frozen, the stack's clock and every timed wait
in the process move only when the test moves them.

On POSIX the OS layer is a shared library of its own, loaded once per
process with the stack, and it exports the clock. On Windows each DLL
carries a private copy of the OS layer: there the clock cannot be reached
from outside, and tests wait in real time."""

import ctypes

from orvex import _native


class StackClock:
    def __init__(self, lib):
        self._freeze = lib.os_test_clock_freeze
        self._freeze.restype = None
        self._freeze.argtypes = []
        self._advance = lib.os_test_clock_advance
        self._advance.restype = None
        self._advance.argtypes = [ctypes.c_uint32]

    def freeze(self):
        """Stops the clock; the process cannot go back to the real one."""
        self._freeze()

    def advance(self, ms):
        """Moves the frozen clock on by `ms`, waking the waits it ends."""
        self._advance(ms)


def stack_clock():
    """The process's test clock, or None where it cannot be reached."""
    if _native.PLATFORM_LIBRARY is None:
        return None
    path = _native.find_library(_native.PLATFORM_LIBRARY)
    return StackClock(ctypes.CDLL(path or _native.PLATFORM_LIBRARY))
