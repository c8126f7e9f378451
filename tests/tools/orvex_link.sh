#!/bin/sh
# A file sent through the orvex tool and echoed back by `orvex sim --echo`,
# over a real transport, must come back with the same SHA-256; with
# `listen`, a file the simulator sends must arrive whole.
# With `peer-closes`, a simulator that leaves after one message ends the
# sender with exit 69 and a message naming the address (also as a JSON
# error event), instead of a silent wait.
# With `raw`, a file sent without session framing reaches `listen --out` whole.
# With `file-names`, every file the program opens has a name outside ASCII.
#   orvex_link.sh pty|tcp|tcp-reverse|stdio|listen|raw|peer-closes|file-names WORKDIR HOST_PROGRAM [DEVICE_PROGRAM] [SIZE]
# A program may be a command with words ("wine-run.sh orvex.exe"). With
# tcp the device listens and the host connects; tcp-reverse swaps them.
set -u
mode=$1 work=$2 host=$3 device=${4:-$3} size=${5:-3145728}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 2
count=$(( (size + 65535) / 65536 ))
head -c "$size" /dev/urandom >in.bin

fail() { echo "FAIL: $*"; for f in device.err host.out host.err; do [ -f $f ] && { echo "--- $f"; cat $f; }; done; exit 1; }

# Waits (at most 20 s) for a line on the device's stderr; prints its rest.
await() {
  i=0
  while [ $i -lt 200 ]; do
    line=$(sed -n "s/^$1//p" device.err 2>/dev/null | head -n 1)
    [ -n "$line" ] && { echo "$line"; return 0; }
    kill -0 "$device_pid" 2>/dev/null || return 1
    sleep 0.1; i=$((i + 1))
  done
  return 1
}

case $mode in
  pty)
    timeout 120 $device sim --echo -q --count $count --timeout 100 pty 2>device.err &
    device_pid=$!
    path=$(await "pty: ") || fail "no pseudo-terminal"
    timeout 100 $host send -q "serial:$path?baud=921600" in.bin --replies out.bin >host.out 2>host.err
    ;;
  tcp)
    timeout 120 $device sim --echo -q --count $count --timeout 100 tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 100 $host send -q "tcp:127.0.0.1:$port" in.bin --replies out.bin >host.out 2>host.err
    ;;
  tcp-reverse)
    # The host listens, the device connects: the other way round.
    timeout 120 $host send -q tcp-listen:127.0.0.1:0 in.bin --replies out.bin >host.out 2>host.err &
    host_pid=$!
    i=0
    while ! grep -q "listening on" host.err 2>/dev/null; do
      [ $i -lt 200 ] || fail "no listening port"; sleep 0.1; i=$((i + 1))
    done
    port=$(sed -n 's/^listening on 127.0.0.1://p' host.err | head -n 1)
    timeout 100 $device sim --echo -q --count $count --timeout 100 "tcp:127.0.0.1:$port" 2>device.err &
    device_pid=$!
    wait $host_pid
    ;;
  stdio)
    mkfifo to_device to_host || exit 2
    timeout 120 $device sim --echo -q --count $count --timeout 100 stdio <to_device >to_host 2>device.err &
    device_pid=$!
    timeout 100 $host send -q stdio in.bin --replies out.bin >to_device <to_host 2>host.err
    ;;
  listen)
    # A simulator on tcp-listen waits for the next host once one has left:
    # it is interrupted then, and ends with its summary and 130.
    timeout 120 $device sim -q --send in.bin --timeout 60 tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 100 $host listen "tcp:127.0.0.1:$port" --count $count --out out.bin >host.out 2>host.err
    host_rc=$?
    kill -INT $device_pid
    wait $device_pid
    [ $? -eq 130 ] || fail "the interrupted device did not end with 130"
    grep -q "^orvex: interrupted" device.err || fail "the device did not say it was interrupted"
    device_rc=0
    grep -q "^$count messages, $size bytes" host.out || fail "no summary of $count messages"
    echo "$size bytes in $count messages" >>host.out
    (exit $host_rc)
    ;;
  raw)
    # No session framing: physical frames only, handed up as stray bytes.
    timeout 120 $device listen -q --timeout 60 --out out.bin tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 100 $host send -q --raw "tcp:127.0.0.1:$port" in.bin >host.out 2>host.err
    ;;
  peer-closes)
    timeout 120 $device sim -q --count 1 tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 100 $host send --json "tcp:127.0.0.1:$port" in.bin >host.out 2>host.err
    rc=$?
    wait $device_pid
    [ $rc -eq 69 ] || fail "the sender ended with $rc, expected 69"
    grep -q "^orvex: tcp:127.0.0.1:$port: the peer closed the link" host.err || fail "no message naming the address"
    grep -q '^{"event":"error","code":69,"message":"tcp:127.0.0.1:'"$port"': the peer closed the link"}' host.out ||
      fail "no JSON error event"
    echo "ok: the sender ended with 69 when the peer closed"
    exit 0
    ;;
  file-names)
    # Names outside ASCII (and outside any ANSI code page) for every file
    # the program reads or writes: FILE, --replies, --capture, decode's
    # FILE, sim --send and listen --out.
    export LC_ALL=C.UTF-8
    name=$(printf 'donn\303\251es_\344\270\255\346\226\207')
    mv in.bin "$name.bin"
    timeout 60 $device sim --echo -q --count $count --timeout 50 tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 50 $host send -q "tcp:127.0.0.1:$port" "$name.bin" --replies "$name.replies" \
      --capture "$name.pcapng" >host.out 2>host.err || fail "send ended with $?"
    wait $device_pid || fail "the echoing device ended with $?"
    cmp "$name.bin" "$name.replies" || fail "the replies differ from $name.bin"
    timeout 50 $host decode "$name.pcapng" >host.out 2>host.err || fail "decode ended with $?"
    : >device.err
    timeout 60 $device sim -q --send "$name.bin" --timeout 50 tcp-listen:127.0.0.1:0 2>device.err &
    device_pid=$!
    port=$(await "listening on 127.0.0.1:") || fail "no listening port"
    timeout 50 $host listen "tcp:127.0.0.1:$port" --count $count --out "$name.out" >host.out 2>host.err ||
      fail "listen ended with $?"
    wait $device_pid
    cmp "$name.bin" "$name.out" || fail "listen --out differs from $name.bin"
    echo "ok: $size bytes through files named $name"
    exit 0
    ;;
  *)
    echo "unknown mode $mode"; exit 2 ;;
esac
host_rc=$?
if [ -z "${device_rc:-}" ]; then
  wait $device_pid
  device_rc=$?
fi
[ $host_rc -eq 0 ] || fail "host ended with $host_rc"
[ $device_rc -eq 0 ] || fail "device ended with $device_rc"
sent=$(cmake -E sha256sum in.bin | cut -d' ' -f1)
back=$(cmake -E sha256sum out.bin | cut -d' ' -f1)
[ "$sent" = "$back" ] || fail "the echo differs: $sent sent, $back back"
cat host.out host.err 2>/dev/null | grep -q "$size bytes in $count messages\|$size bytes in $count messages" || fail "no summary of $size bytes in $count messages"
echo "ok: $size bytes over $mode, SHA-256 $sent"
