#!/usr/bin/env python3
"""A 1 MiB message each way with the session transmit window set on both
ends, through a link emulator that loses blocks and flips bits.

The simulated device (`orvex sim --echo --out`) and the host (`orvex send
--replies`) run as two processes over TCP on 127.0.0.1, both with
`--set window=W`; the host's `--link` faults both directions. The message
is checked by SHA-256 where the device received it and where its echo came
back. Each side's `--capture` then shows what its stack wrote: every run of
data packets that ends in a window notice holds exactly W packets (so the
setting is in force on the wire, not only accepted), and each direction
carried resends (so the faults were recovered from). With --fast-recovery
both ends run fast recovery under the default 5 s time-out: runs are at most
W long (every cycle ends in a notice), and no resend waits anywhere near the
time-out.

    window_transfer.py --window W --work DIR --link SETTINGS -- PROGRAM [WORDS...]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

MESSAGE = 1 << 20


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fail(reason, work):
    print("FAIL: " + reason)
    for name in ("device.err", "host.out", "host.err"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            print("--- " + name)
            with open(path, errors="replace") as f:
                print(f.read())
    sys.exit(1)


def wait_for_port(device, err_path, work, limit_s=20):
    end = time.monotonic() + limit_s
    prefix = "listening on 127.0.0.1:"
    while time.monotonic() < end:
        with open(err_path, errors="replace") as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
        if device.poll() is not None:
            break
        time.sleep(0.05)
    fail("the device did not listen", work)


def session_frames_written(program, work, capture):
    """The session frames a side's stack wrote, in order."""
    decoded = subprocess.run(program + ["decode", "--json", "--no-summary", capture], cwd=work,
                             capture_output=True, text=True, timeout=60)
    if decoded.returncode != 0:
        fail("decode %s ended with %d: %s" % (capture, decoded.returncode, decoded.stderr), work)
    frames = (json.loads(line) for line in decoded.stdout.splitlines() if line.strip())
    return [f for f in frames if f["layer"] == "p2" and f["dir"] == "out"]


def check_window(name, frames, window, work):
    """Every run of data packets closed by a window notice is W long; the
    side also resent at least one packet. Returns a one-line account."""
    runs, run, resends, data = [], 0, 0, 0
    for f in frames:
        if f["kind"] == "data":
            run += 1
            data += 1
            resends += 1 if f["resend"] else 0
        elif f.get("role") == "window-notice":
            runs.append(run)
            run = 0
    if not runs:
        fail("%s: no window notice on the wire" % name, work)
    wrong = sorted(set(r for r in runs if r != window))
    if wrong:
        fail("%s: runs of %s data packets before a window notice, window %d" % (name, wrong, window), work)
    if resends == 0:
        fail("%s: no packet resent: the link's faults did not reach this direction" % name, work)
    return "%s: %d data packets, %d resent, %d window notices after %d each" % (name, data, resends, len(runs),
                                                                              window)


def check_fast_recovery(name, frames, window, timeout_s, work):
    """With fast recovery every send cycle ends in a window notice, so runs
    are at most W long; and every resend follows the copy before it well
    inside the configured transmit time-out. Returns a one-line account."""
    runs, run, resends, data = [], 0, 0, 0
    last_sent, longest = {}, 0.0
    for f in frames:
        if f["kind"] == "data":
            run += 1
            data += 1
            key = (f["task_id"], f["packet_id"])
            if key in last_sent and f["resend"]:
                resends += 1
                longest = max(longest, f["time"] - last_sent[key])
            last_sent[key] = f["time"]
        elif f.get("role") == "window-notice":
            runs.append(run)
            run = 0
    if not runs:
        fail("%s: no window notice on the wire" % name, work)
    if max(runs) > window:
        fail("%s: a run of %d data packets before a window notice, window %d" % (name, max(runs), window), work)
    if resends == 0:
        fail("%s: no packet resent: the link's faults did not reach this direction" % name, work)
    if longest > timeout_s / 2:
        fail("%s: a resend came %.3f s after the copy before it; the time-out is %d s" % (name, longest, timeout_s),
             work)
    return "%s: %d data packets, %d resent, the longest wait before a resend %.3f s (time-out %d s)" % (
        name, data, resends, longest, timeout_s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--window", type=int, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--link", required=True)
    ap.add_argument("--fast-recovery", action="store_true",
                    help="both ends with fast recovery and the default 5 s time-out")
    ap.add_argument("program", nargs="+")
    a = ap.parse_args()
    work, program = a.work, a.program
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "in.bin"), "wb") as f:
        f.write(os.urandom(MESSAGE))
    if a.fast_recovery:
        timeout_s = 5
        settings = ["--set", "window=%d" % a.window, "--set", "tx-timeout=%d" % timeout_s, "--set", "fast-recovery=1"]
    else:
        # A lost window notice or its answer is recovered by the transmit
        # time-out: its shortest setting keeps the small windows quick.
        settings = ["--set", "window=%d" % a.window, "--set", "tx-timeout=1"]

    with open(os.path.join(work, "device.err"), "wb") as device_err:
        device = subprocess.Popen(program + ["sim", "--echo", "-q", "--count", "1", "--timeout", "60", "--out",
                                             "device.bin", "--capture", "device.pcapng"] + settings +
                                  ["--", "tcp-listen:127.0.0.1:0"], cwd=work, stdout=subprocess.DEVNULL,
                                  stderr=device_err)
    try:
        port = wait_for_port(device, os.path.join(work, "device.err"), work)
        start = time.monotonic()
        with open(os.path.join(work, "host.out"), "wb") as out, open(os.path.join(work, "host.err"), "wb") as err:
            host = subprocess.run(program + ["send", "-q", "--message-size", str(MESSAGE), "--link", a.link,
                                             "--capture", "host.pcapng", "--replies", "host.bin"] + settings +
                                  ["--", "tcp:127.0.0.1:" + port, "in.bin"], cwd=work, stdout=out, stderr=err,
                                  timeout=60)
        device_rc = device.wait(timeout=30)
        seconds = time.monotonic() - start
    except subprocess.TimeoutExpired:
        fail("a program did not end in time", work)
    finally:
        if device.poll() is None:
            device.kill()
            device.wait()
    if host.returncode != 0:
        fail("the host ended with %d" % host.returncode, work)
    if device_rc != 0:
        fail("the device ended with %d" % device_rc, work)

    sent = sha256(os.path.join(work, "in.bin"))
    for direction, copy in (("host -> device", "device.bin"), ("device -> host", "host.bin")):
        got = sha256(os.path.join(work, copy))
        if got != sent:
            fail("%s: SHA-256 %s, sent %s" % (direction, got, sent), work)
    for name, capture in (("host -> device", "host.pcapng"), ("device -> host", "device.pcapng")):
        frames = session_frames_written(program, work, capture)
        if a.fast_recovery:
            print(check_fast_recovery(name, frames, a.window, timeout_s, work))
        else:
            print(check_window(name, frames, a.window, work))
    mode = " with fast recovery" if a.fast_recovery else ""
    print("ok: window %d%s, 1 MiB each way intact (SHA-256 %s) in %.1f s" % (a.window, mode, sent, seconds))


if __name__ == "__main__":
    main()
