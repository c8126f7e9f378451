"""The host API of the stack through ctypes: finding and loading the
libraries, the records and callback types, and the eight exports.

The exports use the standard calling convention on Windows (WinDLL) and the
platform's only one elsewhere (CDLL); the host's callbacks and hook always
use the C convention (CFUNCTYPE).
"""

import ctypes
import glob
import os
import sys

LIBRARY_PATH_VARIABLE = "ORVEX_LIBRARY_PATH"

WINDOWS = sys.platform == "win32"
HOST_LIBRARY = "liborvex_win32.dll" if WINDOWS else "liborvex_win32.so"
# The POSIX OS layer: its debugger-output sink is where trace lines go.
PLATFORM_LIBRARY = None if WINDOWS else "liborvex_platform.so"

# Words that carry addresses are pointer-sized (32 bits on Win32, 64 on
# 64-bit Linux), as uintptr_t is in the C headers.
uintptr_t = ctypes.c_size_t


class SendOption(ctypes.Structure):
    """SendOption_T: read by the stack when u32Size is 16 or 20."""

    _fields_ = [
        ("u32Size", ctypes.c_uint32),
        ("u32SkipP1Protocol", ctypes.c_uint32),
        ("u32SkipP2Protocol", ctypes.c_uint32),
        ("u32Wait", ctypes.c_uint32),
        ("u32Reserved", ctypes.c_uint32),
    ]


SEND_OPTION_SIZE = 16


class PacketDesc(ctypes.Structure):
    _fields_ = [
        ("u16PacketID", ctypes.c_uint16),
        ("u16PacketCnt", ctypes.c_uint16),
        ("u16TaskID", ctypes.c_uint16),
    ]


class TaskDesc(ctypes.Structure):
    """TASK_DESC_T: what the data callback gets for a one-packet message."""

    _fields_ = [
        ("tPktDesc", PacketDesc),
        ("u32TaskDataSize", ctypes.c_uint32),
        ("u8DestMac", ctypes.c_uint8 * 6),
    ]


class DataAttribute(ctypes.Structure):
    """data_attribute_t: what the data callback gets for every other
    delivery. Bit 0 of the first byte: CRC, bit 1: physical framing, bit 2:
    session framing, bit 3: more data; then the whole message's length."""

    _fields_ = [
        ("u8Flags", ctypes.c_uint8),
        ("u32TotalTaskDataSize", ctypes.c_uint32),
    ]


assert ctypes.sizeof(TaskDesc) == 20 and TaskDesc.u32TaskDataSize.offset == 8
assert ctypes.sizeof(DataAttribute) == 8 and DataAttribute.u32TotalTaskDataSize.offset == 4

# lpfn_data_cb_t(tag, buf, nbytes, dwData)
DATA_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint, uintptr_t)
# lpfn_event_cb_t(tag, wparam, lparam, dwData)
EVENT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint64, ctypes.c_uint, uintptr_t, uintptr_t)
# hook_write(dev, buf, nbyte, dwData)
WRITE_HOOK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint,
                              ctypes.POINTER(ctypes.c_uint))
# os_debug_sink_fn(ctx, text)
DEBUG_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

# The stack's defaults and limits, as orvex_limits.h defines them (a test
# checks this copy against the header).
LIMITS = {
    "ORVEX_SESSION_PACKET_SIZE": 1024,
    "ORVEX_SESSION_WINDOW": 4,
    "ORVEX_SESSION_FRAME_OVERHEAD": 20,
    "ORVEX_SESSION_SWAP_SIZE": 51200,
    "ORVEX_TX_CACHE_SIZE": 1048576,
    "ORVEX_MESSAGE_ID_BITS": 13,
    "ORVEX_MESSAGE_ID_MAX": 0x1FFF,
    "ORVEX_PHYSICAL_PACKET_SIZE": 244,
    "ORVEX_PHYSICAL_MAX_PAYLOAD": 255,
    "ORVEX_PHYSICAL_FRAME_OVERHEAD": 16,
    "ORVEX_PHYSICAL_SWAP_SIZE": 20480,
}
SESSION_PACKET_SIZE = LIMITS["ORVEX_SESSION_PACKET_SIZE"]
TX_CACHE_SIZE = LIMITS["ORVEX_TX_CACHE_SIZE"]
MESSAGE_ID_MAX = LIMITS["ORVEX_MESSAGE_ID_MAX"]



def tag_id(tag):
    """The message number of a tag (utag_id)."""
    return (tag >> 48) & MESSAGE_ID_MAX


def tag_channel(tag):
    """The channel of a tag: its top three bits."""
    return (tag >> 61) & 0x7


def tag_address(tag):
    """The 6-byte device address in a tag's low bytes (utag_mac)."""
    return (tag & 0xFFFFFFFFFFFF).to_bytes(6, "little")


def is_one_packet(dw_data):
    """orvex_delivery_is_one_packet: whether the data callback's record is
    the TASK_DESC_T of a one-packet message (its first byte, the packet
    number, is 0) rather than a data_attribute_t (whose flag byte never is)."""
    return ctypes.string_at(dw_data, 1)[0] == 0


# Session commands (Orvex_Stub_SetParam).
CMD_SESSION_SET_PACKETSIZE = 1
CMD_SESSION_SET_TXTIMEOUTSEC = 3
CMD_SESSION_SET_RXTIMEOUTSEC = 4
CMD_SESSION_SET_LOG_OUTPUT_LEVEL = 5


def _search_folders():
    """Where the libraries are looked for, in order: the folders named by
    ORVEX_LIBRARY_PATH, the package's own folder and the one above it."""
    folders = [f for f in os.environ.get(LIBRARY_PATH_VARIABLE, "").split(os.pathsep) if f]
    here = os.path.dirname(os.path.abspath(__file__))
    return folders + [here, os.path.dirname(here)]


def find_library(name):
    """The path of library `name` (or of a versioned file of it) in the
    search folders, or None: then the system's loader looks it up."""
    for folder in _search_folders():
        exact = os.path.join(folder, name)
        if os.path.isfile(exact):
            return exact
        versioned = sorted(glob.glob(exact + ".*"))
        if versioned and not WINDOWS:
            return versioned[0]
    return None


def _load(name):
    path = find_library(name)
    if WINDOWS and path is not None:
        # The DLLs import one another: let the loader find the siblings.
        os.add_dll_directory(os.path.dirname(path))
    loader = ctypes.WinDLL if WINDOWS else ctypes.CDLL
    try:
        return loader(path or name)
    except OSError as e:
        raise OSError(
            f"cannot load {name} ({e}); set {LIBRARY_PATH_VARIABLE} to the folder that holds the stack's libraries"
        ) from e


def _prototype(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


class HostApi:
    """The eight exports, with their prototypes."""

    def __init__(self):
        lib = _load(HOST_LIBRARY)
        self.library = lib
        u = ctypes.c_uint
        self.LibStartup = _prototype(lib, "Orvex_Stub_LibStartup", ctypes.c_int, u)
        self.LibShutdown = _prototype(lib, "Orvex_Stub_LibShutdown", None)
        self.SetParam = _prototype(lib, "Orvex_Stub_SetParam", ctypes.c_int, u, u, uintptr_t, u)
        self.GetParam = _prototype(lib, "Orvex_Stub_GetParam", ctypes.c_int, u, u, uintptr_t, u)
        self.RegisterCallback = _prototype(lib, "Orvex_Stub_RegisterCallback", ctypes.c_int, DATA_CALLBACK,
                                           EVENT_CALLBACK)
        self.SetHookDeviceWrite = _prototype(lib, "Orvex_Stub_SetHookDeviceWrite", ctypes.c_int, WRITE_HOOK)
        self.NotifyReceivedData = _prototype(lib, "Orvex_Stub_NotifyReceivedData", ctypes.c_int, ctypes.c_void_p,
                                             ctypes.c_void_p, u, ctypes.POINTER(u))
        self.SendData = _prototype(lib, "Orvex_Stub_SendData", ctypes.c_int, u, u, ctypes.c_void_p, u,
                                   ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(SendOption))


def load_platform():
    """The POSIX OS layer's sink setter, or None where there is none
    (Windows: the stack writes to the debugger output)."""
    if PLATFORM_LIBRARY is None:
        return None
    lib = _load(PLATFORM_LIBRARY)
    return _prototype(lib, "os_debug_output_set_sink", None, DEBUG_SINK, ctypes.c_void_p)
