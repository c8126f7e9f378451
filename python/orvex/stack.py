"""A host of the stack in Python: a Stack over a transport, sends that say
whether they were delivered, and received messages with their kind."""

import atexit
import ctypes
import enum
import logging
import os
import queue
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Iterator, Optional, Union

from . import _native

log = logging.getLogger("orvex")
trace_log = logging.getLogger("orvex.stack")

MAX_ID = _native.MESSAGE_ID_MAX
MAX_SIZE = 0xFFFFFFFF


class StackError(RuntimeError):
    """The stack could not do what was asked: it did not start, it is
    attached already, or the call would stall it."""


class TransportError(OSError):
    """The transport under the stack is closed or failed."""


class SendResult:
    """What send() did: true when the message was delivered (with waiting)
    or taken (without), false otherwise, with `reason` saying why. `id` is
    the message number it went under (chosen by the Stack unless given).
    Compares equal to True or False as its truth."""

    __slots__ = ("ok", "id", "reason")

    def __init__(self, ok: bool, id: int, reason: Optional[str] = None):
        self.ok, self.id, self.reason = ok, id, reason

    def __bool__(self):
        return self.ok

    def __eq__(self, other):
        if isinstance(other, bool):
            return self.ok == other
        if isinstance(other, SendResult):
            return (self.ok, self.id, self.reason) == (other.ok, other.id, other.reason)
        return NotImplemented

    def __hash__(self):
        return hash(self.ok)

    def __repr__(self):
        return f"SendResult(ok={self.ok}, id={self.id}, reason={self.reason!r})"


class Kind(enum.Enum):
    """What one delivery of the data callback carries."""

    WHOLE = "whole message"
    RUN = "run of a message"  # part of a message delivered in pieces (streamed, or longer than one delivery)
    ONE_PACKET = "one-packet message"
    STRAY = "stray bytes"  # received bytes outside any frame


@dataclass(frozen=True)
class Attributes:
    """The attribute word of a delivery other than a one-packet message."""

    support_crc: bool
    support_p1: bool
    support_p2: bool
    more_data: bool
    total: int  # the whole message's length; 0 for stray bytes


@dataclass(frozen=True)
class PacketDescriptor:
    """The descriptor of a one-packet message."""

    packet_id: int
    packet_count: int
    task_id: int
    task_size: int
    dest: bytes


@dataclass(frozen=True)
class Message:
    tag: int
    kind: Kind
    data: bytes
    attributes: Union[Attributes, PacketDescriptor]
    runs: int = 1  # deliveries joined into this message

    @property
    def id(self) -> int:
        return _native.tag_id(self.tag)

    @property
    def channel(self) -> int:
        return _native.tag_channel(self.tag)

    @property
    def address(self) -> bytes:
        """The 6-byte device address the sender sent the message to (its
        destination, as the tag carries it; not the sender's own)."""
        return _native.tag_address(self.tag)

    @property
    def total(self) -> int:
        a = self.attributes
        return a.task_size if isinstance(a, PacketDescriptor) else a.total


def decode_delivery(tag: int, data: bytes, dw_data: int) -> Message:
    """Reads the record behind the data callback's fourth argument.

    It is a packet descriptor for a one-packet message and an attribute word
    otherwise, told apart as orvex_host.h tells them."""
    if not dw_data:
        return Message(tag, Kind.STRAY, data, Attributes(False, False, False, False, 0))
    if _native.is_one_packet(dw_data):
        d = _native.TaskDesc.from_address(dw_data)
        desc = PacketDescriptor(d.tPktDesc.u16PacketID, d.tPktDesc.u16PacketCnt, d.tPktDesc.u16TaskID,
                                d.u32TaskDataSize, bytes(d.u8DestMac))
        return Message(tag, Kind.ONE_PACKET, data, desc)
    a = _native.DataAttribute.from_address(dw_data)
    flags = a.u8Flags
    attrs = Attributes(bool(flags & 1), bool(flags & 2), bool(flags & 4), bool(flags & 8), a.u32TotalTaskDataSize)
    if attrs.total == 0:
        kind = Kind.STRAY
    elif len(data) == attrs.total:
        kind = Kind.WHOLE
    else:
        kind = Kind.RUN
    return Message(tag, kind, data, attrs)


# ---- Transports ------------------------------------------------------------

class _SocketLink:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        # The stack writes every frame on its own and waits for the peer's
        # answer after each window: TCP must not hold a small write back until
        # the peer acknowledges the previous one (tens of ms every exchange).
        if sock.family in (socket.AF_INET, socket.AF_INET6) and sock.type == socket.SOCK_STREAM:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass

    def read(self) -> bytes:
        return self.sock.recv(65536)

    def write(self, data: bytes) -> None:
        self.sock.sendall(data)

    def interrupt(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # releases a blocked recv or sendall
        except OSError:
            pass

    def close(self) -> None:
        self.sock.close()


class _SerialLink:
    """A pyserial port: each read takes what is waiting, at least one byte."""

    def __init__(self, port):
        self.port = port
        self.closing = False

    def read(self) -> bytes:
        while True:
            data = self.port.read(max(1, self.port.in_waiting))
            if data or self.closing:
                return data
            # A port opened with a read time-out returns nothing on silence.

    def write(self, data: bytes) -> None:
        self.port.write(data)
        self.port.flush()

    def interrupt(self) -> None:
        self.closing = True
        for name in ("cancel_read", "cancel_write"):
            cancel = getattr(self.port, name, None)
            if cancel is not None:
                cancel()

    def close(self) -> None:
        self.port.close()


class _StreamLink:
    """Any object with read(n) -> bytes (b'' at the end) and write(bytes)."""

    def __init__(self, stream):
        self.stream = stream
        self.closing = False
        # A read blocked on a file descriptor is not released by closing it:
        # wait for it to become readable in short steps instead (POSIX).
        try:
            self.fd = stream.fileno() if os.name == "posix" else None
        except (AttributeError, OSError, ValueError):
            self.fd = None

    def read(self) -> bytes:
        while self.fd is not None and not self.closing:
            if select.select([self.fd], [], [], 0.2)[0]:
                break
        if self.closing:
            return b""
        reader = getattr(self.stream, "read1", None) or self.stream.read
        return reader(65536)

    def write(self, data: bytes) -> None:
        self.stream.write(data)
        flush = getattr(self.stream, "flush", None)
        if flush is not None:
            flush()

    def interrupt(self) -> None:
        self.closing = True

    def close(self) -> None:
        close = getattr(self.stream, "close", None)
        if close is not None:
            close()


def _interruptibly(call, args):
    """Runs a blocking call of the stack in a thread of its own and waits
    for it in short steps, so that a signal (Ctrl-C) reaches the caller at
    once; the call itself goes on."""
    done = threading.Event()
    result = []

    def run():
        try:
            result.append(call(*args))
        finally:
            done.set()

    threading.Thread(target=run, name="orvex-send", daemon=True).start()
    while not done.wait(0.1):
        pass
    return result[0]


def _link_of(transport):
    if isinstance(transport, socket.socket):
        return _SocketLink(transport)
    if hasattr(transport, "in_waiting") and hasattr(transport, "read") and hasattr(transport, "write"):
        return _SerialLink(transport)
    if hasattr(transport, "read") and hasattr(transport, "write"):
        return _StreamLink(transport)
    raise TypeError("a transport is a socket, a pyserial port or an object with read(n) and write(bytes)")


# ---- The process-wide stack --------------------------------------------------
#
# The stack is one per process and stays open until the process ends: its
# threads may call the callbacks at any time, so the ctypes callback objects
# live in this module for the whole process. They dispatch to the Stack that
# is attached at the time.

_lock = threading.Lock()
_start_lock = threading.Lock()
_api: Optional[_native.HostApi] = None
_last_callback = 0.0  # time.monotonic() of the last callback from the stack
_attached: Optional["Stack"] = None
_in_data_callback = threading.local()


def _on_data(tag, buf, nbytes, dw_data):
    global _last_callback
    _last_callback = time.monotonic()
    stack = _attached
    if stack is None:
        return 0
    _in_data_callback.active = True
    try:
        stack._deliver(decode_delivery(tag, ctypes.string_at(buf, nbytes) if nbytes else b"", dw_data))
    except Exception:
        log.exception("message handler failed")
    finally:
        _in_data_callback.active = False
    return 0


def _on_event(tag, wparam, lparam, dw_data):
    return 0


def _on_write(dev, buf, nbyte, dw_data):
    global _last_callback
    _last_callback = time.monotonic()
    stack = _attached
    if stack is None:
        return -1
    return stack._write(ctypes.string_at(buf, nbyte) if nbyte else b"")


_DATA_CALLBACK = _native.DATA_CALLBACK(_on_data)
_EVENT_CALLBACK = _native.EVENT_CALLBACK(_on_event)
_WRITE_HOOK = _native.WRITE_HOOK(_on_write)
_NO_WRITE_HOOK = _native.WRITE_HOOK()  # null: removes the hook


def _started_api() -> _native.HostApi:
    """Starts the stack once per process: loads it, registers the callbacks
    and opens it."""
    global _api
    with _start_lock:
        if _api is None:
            api = _native.HostApi()
            api.LibStartup(0)
            if api.RegisterCallback(_DATA_CALLBACK, _EVENT_CALLBACK) != 0:
                raise StackError("the stack did not open")
            _api = api
            atexit.register(_quiet_at_exit)
        return _api


def _quiet_at_exit():
    """The stack's threads outlive the interpreter: before it goes, detach
    the transport (no more received bytes, no write hook), remove the trace
    sink, and let deliveries already under way finish."""
    stack = _attached
    if stack is not None:
        stack.close()
    disable_trace()
    deadline = time.monotonic() + 2.0
    while time.monotonic() - _last_callback < 0.2 and time.monotonic() < deadline:
        time.sleep(0.05)


# ---- Trace ---------------------------------------------------------------

_LETTER_LEVELS = {"V": 5, "D": logging.DEBUG, "I": logging.INFO, "W": logging.WARNING, "E": logging.ERROR,
                  "F": logging.CRITICAL}
_sink_setter = None
_sink = None


def _level_of(line: str) -> int:
    # libcourier: "HH:MM:SS.mmm L TAG     : text"; libportal: "L TAG     : text"
    words = line.split(None, 2)
    for word in words[:2]:
        if len(word) == 1 and word in _LETTER_LEVELS:
            return _LETTER_LEVELS[word]
    return logging.DEBUG


def _on_trace(ctx, text):
    line = text.decode("latin-1").rstrip("\n")
    level = _level_of(line)
    if line and trace_log.isEnabledFor(level):
        trace_log.log(level, "%s", line)


def _stack_threshold(level: int) -> int:
    """The stack's own threshold (1 verbose ... 6 fatal) for a logging level."""
    for threshold, limit in ((1, 5), (2, logging.DEBUG), (3, logging.INFO), (4, logging.WARNING),
                             (5, logging.ERROR)):
        if level <= limit:
            return threshold
    return 6


def enable_trace(level: int = logging.DEBUG) -> bool:
    """Routes the stack's trace lines to the logger "orvex.stack", each at
    the level of its priority letter (V is level 5), and sets the stack's
    threshold to match `level`. Returns False where the stack offers no
    sink to the process: on Windows its lines go to the debugger output,
    where a debug-output viewer shows them."""
    global _sink_setter, _sink
    api = _started_api()
    with _lock:
        if _sink_setter is None:
            _sink_setter = _native.load_platform()
        if _sink_setter is None:
            return False
        if _sink is None:
            _sink = _native.DEBUG_SINK(_on_trace)
        _sink_setter(_sink, None)
    api.SetParam(0, _native.CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, _stack_threshold(level))
    return True


def disable_trace() -> None:
    """Removes the sink: the stack formats nothing more."""
    with _lock:
        if _sink_setter is not None:
            _sink_setter(_native.DEBUG_SINK(), None)  # a null sink


# ---- Stack -------------------------------------------------------------------

class Stack:
    """The stack over one transport.

    A reader thread hands everything the transport receives to the stack;
    the stack's write hook puts every block it sends on the transport.
    Received messages go to `on_message` if given (called on the stack's
    receive thread: copy, hand on and return soon; never send with waiting
    from it), or else to a queue read with receive() or by iterating.

    With `join_runs` (the default) a message that arrives in several runs
    is handed on once, whole, when its last run has arrived.

    One Stack is attached at a time per process, since the stack itself is
    one per process; it stays open until the process ends. close() detaches
    the transport; a new Stack may then attach another.
    """

    def __init__(self, transport, on_message: Optional[Callable[[Message], None]] = None,
                 join_runs: bool = True, trace: bool = False):
        global _attached
        self._link = _link_of(transport)
        self._on_message = on_message
        self._join_runs = join_runs
        self._messages: "queue.Queue[Message]" = queue.Queue()
        self._partial = {}  # tag -> (total, [runs])
        self._write_lock = threading.Lock()
        self._id_lock = threading.Lock()
        self._next_id = 1
        self._closed = threading.Event()
        self._ended = threading.Event()
        self.transport_error: Optional[BaseException] = None
        self._api = _started_api()
        with _lock:
            if _attached is not None:
                raise StackError("a Stack is already attached in this process (the stack is one per process)")
            _attached = self
        if trace:
            enable_trace(logging.getLogger("orvex.stack").getEffectiveLevel())
        if self._api.SetHookDeviceWrite(_WRITE_HOOK) != 1:
            self._detach()
            raise StackError("the stack gave no read hook")
        self._reader = threading.Thread(target=self._read_loop, name="orvex-reader", daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- sending

    def send(self, data, id: Optional[int] = None, wait: bool = True, local: Optional[bytes] = None,
             dest: Optional[bytes] = None, skip_session: bool = False, skip_physical: bool = False) -> SendResult:
        """Sends `data` as message `id` (0 to 8191; by default the Stack
        numbers its messages 1, 2, ... itself) from the 6-byte address
        `local` to `dest`, and returns a SendResult: true or false, with the
        id used and, when false, the reason.

        With `wait`, it blocks until the device has acknowledged every
        packet (true) or the stack dropped the message: 30 s without a
        response from the device (false). A waiting send waits for the whole
        transmit queue, not only for its own message: after a large send
        without waiting, a small one with waiting returns only once the
        large one is delivered or dropped too. Ctrl-C (KeyboardInterrupt)
        ends the wait at once; the message stays queued and the stack goes
        on sending it.

        Without waiting, or with `skip_session`, true means the message was
        taken; whether it arrives is not reported. False at once when the
        stack refused it: no room (the transmit cache holds 1 MiB for every
        queued message), or id 0 from no local address while another
        message is queued. A message under the id and `local` of one still
        queued joins that one: choose ids yourself only with care.
        `skip_physical` is honoured only together with `skip_session`."""
        payload = memoryview(data).tobytes()  # bytes-like only: bytes(5) would be five zeros
        if id is None:
            id = self._take_id()
        elif not 0 <= id <= MAX_ID:
            raise ValueError(f"id: {id} is not a message number (0 to {MAX_ID})")
        if len(payload) > MAX_SIZE:
            raise ValueError(f"data: {len(payload)} bytes is more than a message can carry")
        for name, mac in (("local", local), ("dest", dest)):
            if mac is not None and len(mac) != 6:
                raise ValueError(f"{name}: a device address is 6 bytes, not {len(mac)}")
        if wait and not skip_session and getattr(_in_data_callback, "active", False):
            raise StackError("a send with waiting from the message handler would stall reception for good")
        if self._closed.is_set():
            raise TransportError("the stack's transport is closed")
        option = _native.SendOption(_native.SEND_OPTION_SIZE, 1 if skip_physical else 0, 1 if skip_session else 0,
                                    1 if wait else 0, 0)
        args = (0, id, payload, len(payload), bytes(local) if local is not None else None,
                bytes(dest) if dest is not None else None, ctypes.byref(option))
        waits = wait and not skip_session
        if waits and threading.current_thread() is threading.main_thread():
            result = _interruptibly(self._api.SendData, args)
        else:
            result = self._api.SendData(*args)
        if result == 1:
            return SendResult(True, id)
        return SendResult(False, id, self._why_not_sent(id, len(payload), local, waits, skip_session))

    def _take_id(self) -> int:
        with self._id_lock:
            id = self._next_id
            self._next_id = id % MAX_ID + 1  # 1 to MAX_ID: id 0 without a local address is refused while queued
            return id

    def _why_not_sent(self, id: int, size: int, local, waited: bool, skip_session: bool) -> str:
        if self.transport_error is not None:
            return f"the transport failed: {self.transport_error}"
        if skip_session:
            return "the write hook did not take the bytes"
        if size > _native.TX_CACHE_SIZE:
            return f"refused: {size} bytes is more than the transmit cache holds ({_native.TX_CACHE_SIZE})"
        causes = []
        if id == 0 and not any(local or b""):
            causes.append("another message is queued (message 0 from no local address needs an empty queue)")
        causes.append(f"no room in the transmit cache ({_native.TX_CACHE_SIZE} bytes for every queued message)")
        if waited:
            causes.append(f"message {id} from this local address was still queued (the send joined it)")
        refused = "refused: " + ", or ".join(causes)
        if not waited:
            return refused
        return ("not delivered: the stack dropped the message (30 s without a response from the device), "
                "the link was reset or the wait ran out (300 s); or " + refused)

    def set(self, cmd: int, value: int, wparam: int = 0) -> int:
        """A set command of the stack (the numbers of hal_interface.h)."""
        return self._api.SetParam(0, cmd, wparam, value)

    def get(self, cmd: int, wparam: int = 0, value: int = 0) -> int:
        return self._api.GetParam(0, cmd, wparam, value)

    # -- receiving

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message, or None after `timeout` seconds (or once the
        transport has ended and nothing is left)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                return self._messages.get(timeout=0.1 if deadline is None else
                                          max(0.0, min(0.1, deadline - time.monotonic())))
            except queue.Empty:
                if self._ended.is_set() and self._messages.empty():
                    return None
                if deadline is not None and time.monotonic() >= deadline:
                    return None

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Messages as they arrive, until none came for `timeout` seconds or
        the transport ended."""
        while True:
            m = self.receive(timeout)
            if m is None:
                return
            yield m

    __iter__ = messages

    @property
    def ended(self) -> bool:
        """Whether the transport has ended (the peer closed, or it failed)."""
        return self._ended.is_set()

    # -- closing

    def close(self) -> None:
        """Detaches the transport: the write hook is removed, the reader
        stops and the transport is closed. The stack stays open."""
        if self._closed.is_set():
            return
        self._closed.set()
        self._api.SetHookDeviceWrite(_NO_WRITE_HOOK)
        self._link.interrupt()
        if threading.current_thread() is not self._reader:
            self._reader.join(5)
        with self._write_lock:
            try:
                self._link.close()
            except OSError:
                pass
        self._detach()

    # -- called by the stack's threads

    def _detach(self):
        global _attached
        with _lock:
            if _attached is self:
                _attached = None

    def _deliver(self, m: Message):
        if self._join_runs and m.kind is Kind.RUN:
            m = self._join(m)
            if m is None:
                return
        if self._on_message is not None:
            self._on_message(m)
        else:
            self._messages.put(m)

    def _join(self, run: Message) -> Optional[Message]:
        total = run.attributes.total
        held = self._partial.get(run.tag)
        if held is not None and held[0] != total:
            log.warning("message %d: a new message began before %d of %d bytes had arrived; those are dropped",
                        run.id, sum(len(r) for r in held[1]), held[0])
            held = None
        if held is None:
            held = (total, [])
            self._partial[run.tag] = held
        held[1].append(run.data)
        size = sum(len(r) for r in held[1])
        if size < total:
            return None
        del self._partial[run.tag]
        return Message(run.tag, Kind.WHOLE, b"".join(held[1]), run.attributes, runs=len(held[1]))

    def _write(self, data: bytes) -> int:
        with self._write_lock:
            if self._closed.is_set():
                return -1
            try:
                self._link.write(data)
            except (OSError, ValueError) as e:
                if not self._closed.is_set():
                    self._transport_failed(e)
                return -1
        return len(data)

    def _read_loop(self):
        try:
            while not self._closed.is_set():
                data = self._link.read()
                if not data:
                    break
                buf = (ctypes.c_char * len(data)).from_buffer_copy(data)
                self._api.NotifyReceivedData(None, buf, len(data), None)
        except (OSError, ValueError) as e:
            if not self._closed.is_set():
                self._transport_failed(e)
        finally:
            self._ended.set()

    def _transport_failed(self, e: BaseException):
        if self.transport_error is None:
            self.transport_error = e
            log.error("transport failed: %s", e)
