"""The echo example, both ends in Python, over TCP on 127.0.0.1."""

import os
import subprocess
import sys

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
