#!/usr/bin/env python3
"""`--reconnect` over TCP on 127.0.0.1, with real processes.

  peer-restarts  `send --reconnect` to `sim`, which is killed mid-transfer
                 and started again on the same port: the sender says the link
                 was lost and is back, sends again what the loss failed, and
                 ends 0 with every message delivered; the two simulators'
                 files hold the input, the second taking over at a message
                 boundary (at most one message stored by both).
  never-back     the same, but no simulator comes back: the sender ends 69
                 within its bound, with one line saying so.
  host-returns   `sim --reconnect tcp-listen` takes two senders one after the
                 other and ends 0 after the messages of both.
  packet-size    `send --set packet-size=2048` to a default `sim`: the device
                 answers but takes none of the packets; the sender ends 69
                 within 40 s and names the packet size as the likely cause.

    reconnect_transfer.py MODE --work DIR -- PROGRAM [WORDS...]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

MESSAGE = 65536
MESSAGES = 48


def fail(reason, work):
    print("FAIL: " + reason)
    for name in sorted(os.listdir(work)):
        if name.endswith((".err", ".out")):
            print("--- " + name)
            with open(os.path.join(work, name), errors="replace") as f:
                print(f.read()[-4000:])
    sys.exit(1)


def start(program, args, work, name):
    out = open(os.path.join(work, name + ".out"), "wb")
    err = open(os.path.join(work, name + ".err"), "wb")
    return subprocess.Popen(program + args, cwd=work, stdout=out, stderr=err, stdin=subprocess.DEVNULL)


def end_peer(proc, program):
    """Ends a simulator mid-transfer. A Windows program killed outright under
    Wine may leave its socket open until the wine server cleans up after it;
    ended by a signal, it closes the socket as it ends."""
    if any(w.endswith(".exe") for w in program):
        proc.terminate()
    else:
        proc.kill()


def port_of(proc, work, name, limit_s=20):
    end = time.monotonic() + limit_s
    prefix = "listening on 127.0.0.1:"
    while time.monotonic() < end:
        with open(os.path.join(work, name + ".err"), errors="replace") as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    fail(name + " did not listen", work)


def events(work, name):
    found = []
    with open(os.path.join(work, name + ".out"), errors="replace") as f:
        for line in f:
            if line.startswith("{"):
                found.append(json.loads(line))
    return found


def wait_for(predicate, limit_s, work, what):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what, work)


def finish(proc, limit_s, work, name):
    try:
        return proc.wait(timeout=limit_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail(name + " did not end within %d s" % limit_s, work)


def err_lines(work, name):
    with open(os.path.join(work, name + ".err"), errors="replace") as f:
        return [l.rstrip("\n") for l in f if l.startswith("orvex: ")]


def peer_restarts(program, work, data, never_back):
    sim1 = start(program, ["sim", "-q", "--out", "first.bin", "tcp-listen:127.0.0.1:0"], work, "sim1")
    port = port_of(sim1, work, "sim1")
    # The emulated rate stretches the transfer over seconds, so that the
    # simulator is stopped with messages still to go.
    bound = "3" if never_back else "20"
    host = start(program, ["send", "--json", "--reconnect=" + bound, "--link", "rate=2000000",
                           "tcp:127.0.0.1:" + port, "in.bin"], work, "host")
    delivered = lambda: sum(1 for e in events(work, "host") if e.get("event") == "delivered")
    wait_for(lambda: delivered() >= 4, 30, work, "the first deliveries")
    end_peer(sim1, program)
    sim1.wait()
    if never_back:
        t0 = time.monotonic()
        rc = finish(host, 30, work, "host")
        took = time.monotonic() - t0
        lines = err_lines(work, "host")
        if rc != 69:
            fail("the sender ended with %d, expected 69" % rc, work)
        if not any("did not come back within 3 s" in l for l in lines):
            fail("no line saying the link did not come back", work)
        if took > 15:
            fail("the sender took %.1f s to give up on a 3 s bound" % took, work)
        print("ok: the sender gave up after %.1f s with 69" % took)
        return
    time.sleep(1.0)
    sim2 = start(program, ["sim", "-q", "--out", "second.bin", "tcp-listen:127.0.0.1:" + port], work, "sim2")
    rc = finish(host, 90, work, "host")
    # A simulator on tcp-listen waits for the next host: it is interrupted.
    sim2.send_signal(signal.SIGINT)
    finish(sim2, 20, work, "sim2")
    if rc != 0:
        fail("the sender ended with %d, expected 0" % rc, work)
    got = events(work, "host")
    links = [e.get("state") for e in got if e.get("event") == "link"]
    if links[:2] != ["lost", "back"]:
        fail("link events %s, expected lost then back" % links, work)
    ids = sorted(e["id"] for e in got if e.get("event") == "delivered")
    if ids != list(range(1, MESSAGES + 1)):
        fail("delivered ids %s" % ids, work)
    lines = err_lines(work, "host")
    if not any(l.startswith("orvex: link lost: tcp:127.0.0.1:" + port) for l in lines) or \
            not any(l == "orvex: link back: tcp:127.0.0.1:" + port for l in lines):
        fail("no lines saying the link was lost and is back", work)
    first = open(os.path.join(work, "first.bin"), "rb").read()
    second = open(os.path.join(work, "second.bin"), "rb").read()
    if len(first) % MESSAGE or len(second) % MESSAGE:
        fail("a simulator kept part of a message", work)
    if first != data[:len(first)] or second != data[len(data) - len(second):]:
        fail("the simulators' files are not the input's start and end", work)
    if len(first) + len(second) < len(data) or len(first) + len(second) > len(data) + MESSAGE:
        fail("%d + %d bytes stored of %d" % (len(first), len(second), len(data)), work)
    resent = sum(1 for e in got if e.get("event") == "failed")
    print("ok: %d messages delivered across a restart of the peer, %d sent again" % (MESSAGES, resent))


def host_returns(program, work, data):
    half = MESSAGES // 2
    sim = start(program, ["sim", "-q", "--reconnect=20", "--count", str(MESSAGES), "--timeout", "60", "--out", "out.bin",
                          "tcp-listen:127.0.0.1:0"], work, "sim")
    port = port_of(sim, work, "sim")
    with open(os.path.join(work, "a.bin"), "wb") as f:
        f.write(data[:half * MESSAGE])
    with open(os.path.join(work, "b.bin"), "wb") as f:
        f.write(data[half * MESSAGE:])
    for name in ("a", "b"):
        rc = finish(start(program, ["send", "-q", "tcp:127.0.0.1:" + port, name + ".bin"], work, "host_" + name), 60,
                    work, "host_" + name)
        if rc != 0:
            fail("sender %s ended with %d" % (name, rc), work)
    rc = finish(sim, 30, work, "sim")
    if rc != 0:
        fail("the simulator ended with %d" % rc, work)
    if open(os.path.join(work, "out.bin"), "rb").read() != data:
        fail("the simulator's file differs from the two inputs", work)
    if not any(l == "orvex: link back: tcp-listen:127.0.0.1:0" for l in err_lines(work, "sim")):
        fail("the simulator did not say the link is back", work)
    print("ok: the simulator took %d messages from two senders in turn" % MESSAGES)


def packet_size(program, work):
    sim = start(program, ["sim", "-q", "tcp-listen:127.0.0.1:0"], work, "sim")
    port = port_of(sim, work, "sim")
    with open(os.path.join(work, "one.bin"), "wb") as f:
        f.write(os.urandom(MESSAGE))
    t0 = time.monotonic()
    rc = finish(start(program, ["send", "-q", "--set", "packet-size=2048", "tcp:127.0.0.1:" + port, "one.bin"],
                      work, "host"), 45, work, "host")
    took = time.monotonic() - t0
    sim.kill()
    sim.wait()
    if rc != 69:
        fail("the sender ended with %d, expected 69" % rc, work)
    lines = err_lines(work, "host")
    if len(lines) != 1 or "likely cause" not in lines[0] or "--set packet-size=2048" not in lines[0]:
        fail("no one line naming the packet size: %s" % lines, work)
    print("ok: the sender ended with 69 after %.1f s: %s" % (took, lines[0]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["peer-restarts", "never-back", "host-returns", "packet-size"])
    parser.add_argument("--work", required=True)
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    data = os.urandom(MESSAGE * MESSAGES)
    with open(os.path.join(args.work, "in.bin"), "wb") as f:
        f.write(data)
    if args.mode in ("peer-restarts", "never-back"):
        peer_restarts(args.program, args.work, data, args.mode == "never-back")
    elif args.mode == "host-returns":
        host_returns(args.program, args.work, data)
    else:
        packet_size(args.program, args.work)


if __name__ == "__main__":
    main()
