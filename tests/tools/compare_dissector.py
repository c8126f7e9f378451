#!/usr/bin/env python3
"""Decodes the scripted exchange's captures with the decoder and with the
Wireshark dissector under tshark, and checks that both list the same frames
with the same fields and checksum verdicts: on the clean capture, on the
damaged one (where both must show the checksum failures) and on one whose
reads are cut anywhere (where frames span packets).

  compare_dissector.py [--scenario EXE] [--demo "ORVEX..."] --dissector LUA --work DIR [--recorded PATH=N]... -- DECODER...

DECODER... is the decoder's command line printing JSON lines; the file name
is appended. With --demo, the tool's demo makes two more captures: one of a
clean run, and one beneath an emulated link that flips bits, where both
views must show the same checksum failures (at least one). Exits 77
(skipped) when tshark is not installed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

# tshark field, decoder JSON key, which frames carry it.
P1_FIELDS = [
    ("orvex.p1.type", "type", "all"),
    ("orvex.p1.length", "length", "data"),
    ("orvex.p1.crc.status", "crc_ok", "all"),
    ("orvex.p1.crc", "crc", "all"),
    ("orvex.p1.addr", "address", "data"),
    ("orvex.p1.tid", "tid", "control"),
]
P2_FIELDS = [
    ("orvex.p2.type", "type", "all"),
    ("orvex.p2.version", "version", "all"),
    ("orvex.p2.dd_offset", "dd_offset", "all"),
    ("orvex.p2.task_id", "task_id", "all"),
    ("orvex.p2.packet_id", "packet_id", "all"),
    ("orvex.p2.packet_count", "packet_count", "all"),
    ("orvex.p2.crc.status", "crc_ok", "all"),
    ("orvex.p2.crc", "crc", "all"),
    ("orvex.p2.data_length", "length", "data"),
    ("orvex.p2.task_size", "task_size", "data"),
    ("orvex.p2.ctrl_tid", "tid", "control"),
    ("orvex.p2.status", "status", "control"),
]


def normalise(key, value):
    if key == "crc_ok":
        return "1" if value else "0"
    if key == "crc":
        return str(int(value, 16))
    return str(value)


def tshark_value(field, value):
    if field.endswith(".crc"):
        return str(int(value, 16))
    return value


def decoder_view(command, path):
    out = subprocess.run(command + [path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        sys.exit(f"decoder failed ({out.returncode}) on {path}: {out.stderr}")
    packets, summary = {}, None
    for line in out.stdout.splitlines():
        record = json.loads(line)
        if "summary" in record:
            summary = record["summary"]
            continue
        if record["kind"] == "stray":
            continue
        packets.setdefault(record["packet"], []).append(record)
    view = {}
    for number, records in packets.items():
        p1 = sorted((r for r in records if r["layer"] == "p1"), key=lambda r: r["position"])
        p2 = sorted((r for r in records if r["layer"] == "p2"), key=lambda r: (r["address"], r["position"]))
        fields = {}
        for table, frames in ((P1_FIELDS, p1), (P2_FIELDS, p2)):
            for field, key, which in table:
                values = [normalise(key, r[key]) for r in frames if which == "all" or r["kind"] == which]
                if values:
                    fields[field] = values
        fields["dir"] = sorted({r["dir"] for r in records})
        view[number] = fields
    return view, summary


def tshark_view(dissector, path):
    fields = [f for f, _, _ in P1_FIELDS + P2_FIELDS]
    command = ["tshark", "-2", "-X", "lua_script:" + dissector, "-r", path, "-T", "fields",
               "-E", "occurrence=a", "-E", "aggregator=,", "-e", "frame.number", "-e", "orvex.dir"]
    for f in fields:
        command += ["-e", f]
    out = subprocess.run(command, capture_output=True, text=True, timeout=90)
    if out.returncode != 0:
        sys.exit(f"tshark failed ({out.returncode}) on {path}: {out.stderr}")
    view = {}
    for line in out.stdout.splitlines():
        columns = line.split("\t")
        number = int(columns[0])
        directions = {"0": "in", "1": "out"}
        entry = {}
        for field, value in zip(fields, columns[2:]):
            if value:
                entry[field] = [tshark_value(field, v) for v in value.split(",")]
        if not entry:
            continue
        entry["dir"] = sorted({directions[d] for d in columns[1].split(",") if d})
        view[number] = entry
    return view


def compare(name, expected, actual):
    problems = []
    for number in sorted(set(expected) | set(actual)):
        e, a = expected.get(number), actual.get(number)
        if e is None or a is None:
            problems.append(f"{name}: packet {number}: frames only in the "
                            f"{'dissector' if e is None else 'decoder'}: {a if e is None else e}")
            continue
        for field in sorted(set(e) | set(a)):
            if e.get(field) != a.get(field):
                problems.append(f"{name}: packet {number}: {field}: decoder {e.get(field)}, "
                                f"dissector {a.get(field)}")
    return problems


def failures(view, field):
    return sum(v.count("0") for entry in view.values() for f, v in entry.items() if f == field)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario")
    parser.add_argument("--demo", help="the orvex program's command line (with its emulator, if any)")
    parser.add_argument("--dissector", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--recorded", action="append", default=[],
                        help="a kept capture and its number of checksum failures, as PATH=N")
    parser.add_argument("decoder", nargs="+")
    args = parser.parse_args()
    problems = []
    if shutil.which("tshark") is None:
        print("SKIPPED: tshark is not installed (Debian package tshark); the dissector was not checked")
        return 77
    os.makedirs(args.work, exist_ok=True)
    runs = []
    if args.scenario:
        clean = os.path.join(args.work, "exchange.pcapng")
        damaged = os.path.join(args.work, "exchange-damaged.pcapng")
        recut = os.path.join(args.work, "exchange-recut.pcapng")
        made = subprocess.run([args.scenario, clean, damaged, recut], capture_output=True, text=True, timeout=60)
        if made.returncode != 0:
            sys.exit(f"scenario failed ({made.returncode}): {made.stderr}")
        runs += [("clean", clean, 0), ("damaged", damaged, 2), ("recut", recut, 0)]
    if args.demo:
        orvex = args.demo.split()
        demo_clean = os.path.join(args.work, "demo.pcapng")
        demo_flipped = os.path.join(args.work, "demo-flipped.pcapng")
        for extra in (["--sizes", "1,4097,65536", "--capture", demo_clean],
                      ["--sizes", "4097,65536", "--link", "flip=2e-5,seed=11", "--capture-wire", demo_flipped]):
            made = subprocess.run(orvex + ["demo", "-q"] + extra, capture_output=True, text=True, timeout=100)
            if made.returncode != 0:
                sys.exit(f"demo {extra} failed ({made.returncode}): {made.stdout}{made.stderr}")
        runs += [("demo", demo_clean, 0), ("demo-flipped", demo_flipped, -1)]
    for name, path, broken in runs:
        expected, summary = decoder_view(args.decoder, path)
        actual = tshark_view(args.dissector, path)
        problems += compare(name, expected, actual)
        if broken < 0:
            # Faults from the emulator: as many as it made, the same in both views.
            counts = [(failures(view, f), f, who) for f in ("orvex.p1.crc.status", "orvex.p2.crc.status")
                      for who, view in (("decoder", expected), ("dissector", actual))]
            if sum(c for c, _, _ in counts) == 0:
                problems.append(f"{name}: no checksum failure shown: {counts}")
            print(f"{name}: {len(expected)} packets with frames compared, failures {counts}")
            continue
        if summary is None or summary["checksum_failures"] != broken:
            problems.append(f"{name}: decoder summary reports {summary and summary['checksum_failures']} "
                            f"checksum failures, expected {broken}")
        for field in ("orvex.p1.crc.status", "orvex.p2.crc.status"):
            want = 1 if broken else 0
            for who, view in (("decoder", expected), ("dissector", actual)):
                if failures(view, field) != want:
                    problems.append(f"{name}: {who} shows {failures(view, field)} failures in {field}, "
                                    f"expected {want}")
        if broken == 0 and name in ("clean", "recut") and (summary["messages_completed"] != 2 or summary["round_trips"] < 11):
            problems.append(f"{name}: decoder summary {summary}")
        print(f"{name}: {len(expected)} packets with frames compared")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
