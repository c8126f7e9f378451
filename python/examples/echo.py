#!/usr/bin/env python3
"""Echo over the stack, both ends in Python.

    echo.py serve ADDRESS          plays a device that sends every message back
    echo.py send ADDRESS TEXT...   sends each TEXT as a message, prints the echo

ADDRESS is tcp:HOST:PORT, tcp-listen:[HOST:]PORT or serial:PATH?baud=N.
Exit codes: 0 every message delivered and echoed, 1 some were not, 64 bad
arguments, 69 the peer could not be reached.
"""

import socket
import sys

import orvex

USAGE = __doc__.split("\n\n")[1]


def open_transport(address):
    kind, _, rest = address.partition(":")
    if kind == "tcp":
        host, _, port = rest.rpartition(":")
        sock = socket.create_connection((host or "127.0.0.1", int(port)), timeout=10)
        sock.settimeout(None)  # the reader waits as long as the link is quiet
        return sock
    if kind == "tcp-listen":
        host, _, port = rest.rpartition(":")
        with socket.create_server((host or "127.0.0.1", int(port))) as server:
            print("listening on %s:%d" % server.getsockname()[:2], file=sys.stderr, flush=True)
            peer, _ = server.accept()
            return peer
    if kind == "serial":
        import serial  # pyserial

        path, _, query = rest.partition("?")
        baud = int(query.partition("baud=")[2] or 921600)
        return serial.Serial(path, baud, timeout=None, exclusive=True)
    raise ValueError(f"address: {address!r} is not tcp:HOST:PORT, tcp-listen:[HOST:]PORT or serial:PATH?baud=N")


def serve(transport):
    # Messages are sent back from the stack's receive thread, so without
    # waiting: a waiting send there would stall reception.
    def echo(message):
        if message.kind is not orvex.Kind.STRAY:
            stack.send(message.data, id=message.id, wait=False)

    stack = orvex.Stack(transport, on_message=echo)
    print("serving", file=sys.stderr, flush=True)
    while not stack.ended:
        stack.receive(timeout=1)
    return 0


def send(transport, texts):
    failed = 0
    with orvex.Stack(transport) as stack:
        for i, text in enumerate(texts):
            message_id = i + 1
            if not stack.send(text.encode(), id=message_id):
                print(f"{message_id}: not delivered", file=sys.stderr)
                failed += 1
                continue
            for m in stack.messages(timeout=10):
                if m.id == message_id and m.kind is not orvex.Kind.STRAY:
                    print(f"{message_id}: {m.data.decode(errors='replace')}")
                    break
            else:
                print(f"{message_id}: no echo", file=sys.stderr)
                failed += 1
    return 1 if failed else 0


def main(argv):
    if len(argv) < 2 or argv[0] not in ("serve", "send") or (argv[0] == "send" and len(argv) < 3):
        print(USAGE, file=sys.stderr)
        return 64
    try:
        transport = open_transport(argv[1])
    except ValueError as e:
        print(e, file=sys.stderr)
        return 64
    except OSError as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 69
    if argv[0] == "serve":
        return serve(transport)
    return send(transport, argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
