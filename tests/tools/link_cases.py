#!/usr/bin/env python3
"""How the orvex program ends against peers that are not what they seem, case
by case: the exit code, a text its stderr must hold, and one its results
(stdout) must hold. Peers, on 127.0.0.1:

  echo   a TCP server that sends back every byte it reads (a loopback plug,
         an echoing serial server)
  sink   `orvex sim --sink tcp-listen:127.0.0.1:0` of this build

    link_cases.py --work DIR -- PROGRAM [WORDS...]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

# name | peer | arguments ({peer} is the peer's HOST:PORT) | exit | stderr holds | stdout holds
CASES = [
    ("a loopback is no device: waiting, with replies", "echo",
     "send tcp:{peer} f300k.bin --replies back.bin", 69, "the link returns what this program writes", None),
    ("a loopback is no device: one small message", "echo",
     "send tcp:{peer} f20.bin", 69, "the link returns what this program writes", None),
    ("a loopback is no device: without waiting", "echo",
     "send --no-wait tcp:{peer} f300k.bin", 69, "the link returns what this program writes", None),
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("program", nargs="+")
    a = parser.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    with open(os.path.join(a.work, "f300k.bin"), "wb") as f:
        f.write(os.urandom(300000))
    with open(os.path.join(a.work, "f20.bin"), "wb") as f:
        f.write(os.urandom(20))

    failures = 0
    for name, peer, args, code, err_text, out_text in CASES:
        if peer == "echo":
            where, proc = echo_server()
        elif peer.startswith("sim"):
            where, proc = sim(a.program, a.work, peer.split()[1:])
        else:
            where, proc = "", None
        if where is None:
            print("FAIL [%s]: the peer did not start" % name)
            failures += 1
            continue
        words = args.format(peer=where).split()
        try:
            run = subprocess.run(a.program + words, cwd=a.work, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=60)
            rc, out, err = run.returncode, run.stdout.decode(errors="replace"), run.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            rc, out, err = "a time-out", (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(
                errors="replace")
        if proc is not None:
            proc.kill()
            proc.wait()
        problems = []
        if rc != code:
            problems.append("exit %s, expected %d" % (rc, code))
        if err_text and err_text not in err:
            problems.append("no '%s' on stderr" % err_text)
        if out_text and out_text not in out:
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
