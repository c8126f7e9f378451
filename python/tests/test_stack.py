"""The binding against a simulated device: messages each way with their
kinds, refused and failed sends, stray bytes, trace lines in logging."""

import logging
import signal
import threading
import time

import pytest

import orvex
from orvex import Kind, _native

from device import (BYE, BYE_ID, DEVICE_DATA_ID, DEVICE_MAC, HELLO, HELLO_ID, HOST_DATA_ID, HOST_MAC, INTACT, READY_ID,
                    REQUEST_ID, VERDICT_ID, demo_bytes, request, start_device, verdict)
from os_clock import stack_clock

# Session command: the transmit time-out in seconds (resends, and the passes
# at which an unanswered message is dropped).
CMD_SESSION_SET_TXTIMEOUTSEC = 3


@pytest.fixture
def device(request):
    d = start_device(**getattr(request, "param", {}))
    yield d
    d.stop()


def receive_id(stack, wanted, timeout=15):
    """The next message numbered `wanted`; others are skipped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = stack.receive(timeout=max(0.0, deadline - time.monotonic()))
        if m is not None and m.id == wanted:
            return m
    pytest.fail(f"no message {wanted:#x} within {timeout} s")


@pytest.mark.parametrize("device", [{"sizes": (4097,)}], indirect=True)
def test_message_each_way(device):
    stack = orvex.Stack(device.sock)
    assert stack.send(HELLO, id=HELLO_ID)
    ready = receive_id(stack, READY_ID)
    assert ready.kind is Kind.ONE_PACKET and len(ready.data) == 4
    assert ready.attributes.packet_count == 1 and ready.total == 4

    # Host to device: five packets, each acknowledged; the device checks the bytes.
    assert stack.send(demo_bytes(True, 0, 4097), id=HOST_DATA_ID)
    index, outcome, received, _ = verdict(receive_id(stack, VERDICT_ID).data)
    assert (index, outcome, received) == (0, INTACT, 4097)

    # Device to host: longer than one delivery, so it comes in runs, joined here.
    size = 100_000
    assert stack.send(request(0, size), id=REQUEST_ID)
    m = receive_id(stack, DEVICE_DATA_ID)
    assert m.kind is Kind.WHOLE and m.runs > 1
    assert m.total == size and m.data == demo_bytes(False, 0, size)
    assert m.attributes.support_p1 and m.attributes.support_p2
    # The device sends from its address to the host's: the tag carries the
    # destination.
    assert m.address == HOST_MAC and HOST_MAC != DEVICE_MAC

    assert stack.send(BYE, id=BYE_ID)
    # The device ends its side after the goodbye: the transport ends.
    assert stack.receive(timeout=15) is None and stack.ended
    stack.close()
    assert device.wait() == 0, device.output()


@pytest.mark.parametrize("device", [{"sizes": (4097,)}], indirect=True)
def test_runs_are_handed_on_as_they_come_without_joining(device):
    stack = orvex.Stack(device.sock, join_runs=False)
    assert stack.send(HELLO, id=HELLO_ID)
    receive_id(stack, READY_ID)
    size = 120_000
    assert stack.send(request(0, size), id=REQUEST_ID)
    runs = []
    while sum(len(r.data) for r in runs) < size:
        runs.append(receive_id(stack, DEVICE_DATA_ID))
    assert len(runs) > 1 and all(r.kind is Kind.RUN and r.total == size for r in runs)
    assert b"".join(r.data for r in runs) == demo_bytes(False, 0, size)


@pytest.mark.parametrize("device", [{"kind": "silent"}], indirect=True)
def test_refused_send_and_bad_arguments(device):
    stack = orvex.Stack(device.sock)
    started = time.monotonic()
    # More than the transmit cache holds: refused at once, with or without
    # waiting, and said so.
    for wait in (True, False):
        result = stack.send(bytes(_native.TX_CACHE_SIZE + 1), id=5, wait=wait)
        assert not result and result == False and result.id == 5  # noqa: E712 (it compares as a bool)
        assert "more than the transmit cache holds" in result.reason
    assert time.monotonic() - started < 5
    for kwargs, field in [({"id": 8192}, "id"), ({"id": -1}, "id"), ({"local": b"12345"}, "local"),
                          ({"dest": bytes(7)}, "dest")]:
        with pytest.raises(ValueError, match=f"^{field}: "):
            stack.send(b"x", **kwargs)
    with pytest.raises(TypeError):
        stack.send("text is encoded by the caller")
    stack.close()
    with pytest.raises(orvex.TransportError):
        stack.send(b"x", wait=False)


# Sends without waiting to a device that never answers stay queued: each
# gets an id of its own unless one is given; message 0 from no local address
# is refused while another is queued, and the result says so.
@pytest.mark.parametrize("device", [{"kind": "silent"}], indirect=True)
def test_ids_are_chosen_unless_given_and_a_refusal_says_why(device):
    stack = orvex.Stack(device.sock)
    first, second = stack.send(b"one", wait=False), stack.send(b"two", wait=False)
    assert first and second and first.id != second.id and 0 < first.id <= orvex.stack.MAX_ID
    assert first.reason is None
    zero = stack.send(b"three", id=0, wait=False)
    assert not zero and zero.id == 0
    assert zero.reason.startswith("refused: another message is queued")


# Ctrl-C ends a waiting send at once. The stack's clock stands still (where
# the OS layer has a test clock), so without that the send would never end.
@pytest.mark.parametrize("device", [{"kind": "silent"}], indirect=True)
def test_ctrl_c_ends_a_waiting_send(device):
    stack = orvex.Stack(device.sock)
    clock = stack_clock()
    if clock is not None:
        clock.freeze()
    timer = threading.Timer(0.3, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        stack.send(b"anyone there?")
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("device", [{"sizes": (4097,)}], indirect=True)
def test_handler_may_not_send_with_waiting(device):
    outcomes = []

    def handler(m):
        try:
            stack.send(b"late", id=9)
            outcomes.append("sent")
        except orvex.StackError as e:
            outcomes.append(e)
        outcomes.append(stack.send(b"no wait", id=10, wait=False))

    stack = orvex.Stack(device.sock, on_message=handler)
    assert stack.send(HELLO, id=HELLO_ID)
    deadline = time.monotonic() + 15
    while len(outcomes) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert isinstance(outcomes[0], orvex.StackError) and outcomes[1].ok is True
    with pytest.raises(orvex.StackError, match="one per process"):
        orvex.Stack(start_device("silent").sock)


@pytest.mark.parametrize("device", [{"kind": "silent"}], indirect=True)
def test_stray_bytes_are_delivered_as_such(device):
    stack = orvex.Stack(device.sock)
    device.far_end.sendall(b"no frame here")
    got = b""
    while len(got) < len(b"no frame here"):
        m = stack.receive(timeout=15)
        assert m is not None, "stray bytes not delivered"
        assert m.kind is Kind.STRAY and m.id == 0 and m.total == 0
        got += m.data
    assert got == b"no frame here"


@pytest.mark.parametrize("device", [{"sizes": (4097,)}], indirect=True)
def test_trace_lines_reach_logging(device, caplog):
    caplog.set_level(logging.INFO, logger="orvex.stack")
    stack = orvex.Stack(device.sock)
    assert orvex.enable_trace(logging.INFO)
    assert stack.send(HELLO, id=HELLO_ID)
    receive_id(stack, READY_ID)
    orvex.disable_trace()
    lines = [r for r in caplog.records if r.name == "orvex.stack"]
    assert any("P2/HAL" in r.getMessage() for r in lines)
    # The stack's threshold follows the level asked for: no verbose or debug lines.
    assert lines and all(r.levelno >= logging.INFO for r in lines)


# The stack drops an unanswered message 30 s after it was queued, at its
# next transmit time-out (shortened here to 1 s); no command shortens the
# 30 s, so the test moves the stack's clock on instead of waiting.
@pytest.mark.parametrize("device", [{"kind": "silent"}], indirect=True)
def test_delivery_reported_failed_when_the_device_is_silent(device):
    stack = orvex.Stack(device.sock)
    stack.set(CMD_SESSION_SET_TXTIMEOUTSEC, 1)
    clock = stack_clock()
    if clock is None:
        started = time.monotonic()
        delivered = stack.send(b"anyone there?", id=7)
        elapsed = time.monotonic() - started
    else:
        clock.freeze()
        outcome = []
        sender = threading.Thread(target=lambda: outcome.append(stack.send(b"anyone there?", id=7)))
        sender.start()
        step_ms, passed_ms = 500, 0
        # Each step gives the woken threads a few real milliseconds.
        while passed_ms < 120_000:
            sender.join(0.02)
            if not sender.is_alive():
                break
            clock.advance(step_ms)
            passed_ms += step_ms
        sender.join(5)
        assert not sender.is_alive(), "the send still waits after 120 s of the stack's clock"
        delivered, elapsed = outcome[0], passed_ms / 1000
    assert 25 < elapsed < 60, elapsed
    assert delivered.ok is False and delivered.reason.startswith("not delivered")
