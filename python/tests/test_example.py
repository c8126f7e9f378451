"""The echo example, both ends in Python, over TCP on 127.0.0.1."""

import os
import pty
import subprocess
import sys
import time
import tty

import orvex

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "echo.py")
ENV = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))


def test_echo_example_round_trip():
    server = subprocess.Popen([sys.executable, EXAMPLE, "serve", "tcp-listen:127.0.0.1:0"], env=ENV,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stderr.readline()
        assert line.startswith("listening on 127.0.0.1:"), line
        port = line.rsplit(":", 1)[1].strip()
        big = "x" * 70000  # longer than one delivery: comes back in runs, joined
        sender = subprocess.run([sys.executable, EXAMPLE, "send", f"tcp:127.0.0.1:{port}", "hello", big], env=ENV,
                                capture_output=True, text=True, timeout=60)
        assert sender.returncode == 0, sender.stderr
        # (The stack's start-up line about its device comes first.)
        assert sender.stdout.splitlines()[-2:] == ["1: hello", f"2: {big}"]
        # The device ends with its transport.
        assert server.wait(timeout=15) == 0
    finally:
        server.kill()
        server.wait()


def test_echo_example_refuses_a_bad_address():
    result = subprocess.run([sys.executable, EXAMPLE, "send", "udp:1.2.3.4:5", "x"], env=ENV, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 64 and "address: " in result.stderr


def test_echo_over_a_serial_port():
    # The device on a pseudo-terminal's serial end (pyserial), the host on
    # its other end as a plain file.
    master, slave = pty.openpty()
    tty.setraw(slave)
    server = subprocess.Popen([sys.executable, EXAMPLE, "serve", f"serial:{os.ttyname(slave)}?baud=921600"], env=ENV,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stderr.readline() == "serving\n"
        stack = orvex.Stack(os.fdopen(master, "r+b", buffering=0))
        assert stack.send(b"over serial", id=3)
        deadline = time.monotonic() + 15
        m = None
        while (m is None or m.id != 3) and time.monotonic() < deadline:
            m = stack.receive(timeout=1)
        assert m is not None and m.id == 3 and m.data == b"over serial"
        started = time.monotonic()
        stack.close()
        assert time.monotonic() - started < 2, "close waited for the blocked read"
    finally:
        server.kill()
        server.wait()
        os.close(slave)
