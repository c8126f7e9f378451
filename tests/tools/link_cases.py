#!/usr/bin/env python3
"""How the orvex program ends against peers that are not what they seem, case
by case: the exit code, a text its stderr must hold, and one its results
(stdout) must hold. Peers, on 127.0.0.1:

  echo   a TCP server that sends back every byte it reads (a loopback plug,
         an echoing serial server)
  sim    `orvex sim ARGS... tcp-listen:127.0.0.1:0` of this build
  held   (POSIX) `orvex sim pty`, whose port `orvex listen serial:PATH` holds
         ({peer} is the port's path)
  none   no peer

A case may act once the program has said a line (on stdout or stderr)
holding a text: interrupt it (SIGINT, which Wine turns into a console
Ctrl-C), or kill the peer; or ("again", None): run it a second time
against the same peer, which must end the same way.

    link_cases.py --work DIR -- PROGRAM [WORDS...]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# name | peer | arguments ({peer} is the peer's HOST:PORT) | exit (or exits) | stderr holds (!: does not)
# | stdout holds (SIX_DIGITS: every number in its JSON has at most six significant digits)
# [| (action, once this is said)]
SLOW = "--link rate=200000"
SIX_DIGITS = "six significant digits"
CASES = [
    ("a loopback is no device: waiting, with replies", "echo",
     "send tcp:{peer} f300k.bin --replies back.bin", 69, "the link returns what this program writes", None),
    ("a loopback is no device: one small message", "echo",
     "send tcp:{peer} f20.bin", 69, "the link returns what this program writes", None),
    ("a loopback is no device: without waiting", "echo",
     "send --no-wait tcp:{peer} f300k.bin --replies back.bin", 69, "the link returns what this program writes", None),
    # However a verb ends, it ends with its summary.
    ("an interrupted send says what it sent", "sim --sink",
     "send %s tcp:{peer} f2m.bin" % SLOW, 130, "orvex: interrupted", "delivered, 1 outstanding",
     ("interrupt", "delivered bytes=")),
    ("an interrupted sim waiting for its host", "none",
     "sim tcp-listen:127.0.0.1:0", 130, "orvex: interrupted", "0 messages, 0 bytes", ("interrupt", "listening on")),
    ("an interrupted listen", "sim --send f2m.bin " + SLOW,
     "listen tcp:{peer}", 130, "orvex: interrupted", " messages, ", ("interrupt", "received ")),
    # --timeout bounds the wait for a peer too.
    ("sim --timeout without a host", "none",
     "sim --timeout 1 tcp-listen:127.0.0.1:0", 69, "no peer came within 1 s", None),
    ("listen --timeout without a peer", "none",
     "listen --timeout 1 tcp-listen:127.0.0.1:0", 69, "no peer came within 1 s", None),
    # Its own time-out is not blamed on the peer.
    ("replies that do not come within --timeout", "sim --sink",
     "send tcp:{peer} f20.bin --replies back.bin --timeout 1", 69, "bytes came back within --timeout 1 s",
     "1 of 1 delivered"),
    # The stack's registration line is for -v only.
    ("a quiet send says only its summary", "sim --sink",
     "send -q tcp:{peer} f20.bin", 0, "!hal_channel_register", "1 of 1 delivered"),
    ("-v shows the stack's registration", "sim --sink",
     "send -v tcp:{peer} f20.bin", 0, "hal_channel_register", "1 of 1 delivered"),
    # A serial port in use is refused, for root too.
    ("a second opener of a serial port", "held",
     "send serial:{peer} f20.bin", 69, "the port is in use by another program", None),
    ("times and rates in six digits", "sim --sink",
     "send --json tcp:{peer} f300k.bin", 0, None, SIX_DIGITS),
    # A simulator on tcp-listen serves hosts in turn.
    ("a second host is served", "sim --sink",
     "send tcp:{peer} f300k.bin", 0, None, "5 of 5 delivered", ("again", None)),
    ("a killed peer ends a send with its summary", "sim --sink",
     "send %s --json tcp:{peer} f2m.bin" % SLOW, (69, 74), "tcp:127.0.0.1:", '"outstanding":1',
     ("kill-peer", '"event":"delivered"')),
]


def echo_server():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)

    def serve(conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                conn.sendall(data)

    def accept():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return "127.0.0.1:%d" % server.getsockname()[1], None


def sim(program, work, args):
    err_path = os.path.join(work, "peer.err")
    err = open(err_path, "wb")
    proc = subprocess.Popen(program + ["sim", "-q"] + args + ["tcp-listen:127.0.0.1:0"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    end = time.monotonic() + 30
    prefix = "listening on "
    while time.monotonic() < end and proc.poll() is None:
        with open(err_path, errors="replace") as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip(), proc
        time.sleep(0.05)
    proc.kill()
    return None, None


def run(command, work, action, peer, windows):
    """Runs the program, acting once it has said the action's text."""
    out_path, err_path = os.path.join(work, "host.out"), os.path.join(work, "host.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        end = time.monotonic() + 60
        if action:
            what, text = action
            while proc.poll() is None and time.monotonic() < end:
                said = ""
                for path in (out_path, err_path):
                    with open(path, errors="replace") as f:
                        said += f.read()
                if text in said:
                    if what == "interrupt":
                        proc.send_signal(signal.SIGINT)
                    elif peer is not None and windows:
                        # A Windows program killed outright under Wine may
                        # leave its socket open until the wine server cleans
                        # up after it (once longer than the send waits);
                        # ended by a signal, it closes the socket as it ends.
                        peer.terminate()
                    elif peer is not None:
                        peer.kill()
                    break
                time.sleep(0.02)
        try:
            rc = proc.wait(max(1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = "a time-out"
    with open(out_path, errors="replace") as o, open(err_path, errors="replace") as e:
        return rc, o.read(), e.read()


class Peers:
    """Processes that make up one peer, ended together."""

    def __init__(self, procs):
        self.procs = procs

    def kill(self):
        for p in self.procs:
            p.kill()

    def wait(self):
        for p in self.procs:
            p.wait()


def said(proc, path, prefix, limit_s=30):
    """The rest of the first line of `path` that starts with `prefix`."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end and proc.poll() is None:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
        time.sleep(0.05)
    return None


def held_pty(program, work):
    sim_err = os.path.join(work, "peer.err")
    with open(sim_err, "wb") as err:
        sim_proc = subprocess.Popen(program + ["sim", "-q", "pty"], cwd=work, stdout=subprocess.DEVNULL,
                                    stderr=err, stdin=subprocess.DEVNULL)
    path = said(sim_proc, sim_err, "pty: ")
    holder_err = os.path.join(work, "holder.err")
    with open(holder_err, "wb") as err:
        holder = subprocess.Popen(program + ["listen", "-v", "serial:" + path], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
    # The stack's registration comes after the port is opened and locked.
    if path is None or said(holder, holder_err, "hal_channel_register") is None:
        Peers([sim_proc, holder]).kill()
        return None, None
    return path, Peers([sim_proc, holder])


def numbers_in(out):
    """The floating-point numbers of the JSON lines, as written."""
    import re
    found = []
    for line in out.splitlines():
        if line.startswith("{"):
            found += re.findall(r'(?<=[:\[,])-?[0-9]+\.[0-9]+(?:e[-+]?[0-9]+)?', line)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("program", nargs="+")
    a = parser.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    with open(os.path.join(a.work, "f300k.bin"), "wb") as f:
        f.write(os.urandom(300000))
    with open(os.path.join(a.work, "f2m.bin"), "wb") as f:
        f.write(os.urandom(2000000))
    with open(os.path.join(a.work, "f20.bin"), "wb") as f:
        f.write(os.urandom(20))

    # The Windows program (under Wine) has no pseudo-terminals.
    windows = any(w.endswith(".exe") for w in a.program)
    failures = 0
    for name, peer, args, code, err_text, out_text, *action in CASES:
        if peer == "echo":
            where, proc = echo_server()
        elif peer.startswith("sim"):
            where, proc = sim(a.program, a.work, peer.split()[1:])
        elif peer == "held":
            if windows:
                continue
            where, proc = held_pty(a.program, a.work)
        else:
            where, proc = "", None
        if where is None:
            print("FAIL [%s]: the peer did not start" % name)
            failures += 1
            continue
        words = args.format(peer=where).split()
        act = action[0] if action else None
        runs = 2 if act == ("again", None) else 1
        for _ in range(runs):
            rc, out, err = run(a.program + words, a.work, None if runs == 2 else act, proc, windows)
            if rc != code:
                break
        if proc is not None:
            proc.kill()
            proc.wait()
        problems = []
        if rc not in (code if isinstance(code, tuple) else (code,)):
            problems.append("exit %s, expected %s" % (rc, code))
        if err_text and err_text.startswith("!"):
            if err_text[1:] in err:
                problems.append("'%s' on stderr" % err_text[1:])
        elif err_text and err_text not in err:
            problems.append("no '%s' on stderr" % err_text)
        if out_text == SIX_DIGITS:
            long_ones = [n for n in numbers_in(out) if len(n.lstrip("-").split("e")[0].replace(".", "").lstrip("0")) > 6]
            if long_ones:
                problems.append("numbers with more than six digits: %s" % long_ones[:3])
        elif out_text and out_text not in out:
            problems.append("no '%s' on stdout" % out_text)
        if problems:
            failures += 1
            print("FAIL [%s] %s: %s" % (name, " ".join(words), "; ".join(problems)))
            for line in (out + err).splitlines()[-8:]:
                print("  | " + line)
    if failures == 0:
        print("ok: %d cases" % len(CASES))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
