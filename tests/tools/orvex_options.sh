#!/bin/sh
# The orvex tool's command-line conventions, case by case: --help prints
# usage on stdout and exits 0; a bad option, number, address or value
# prints one line on stderr naming the option and the reason, exits 64.
#   orvex_options.sh PROGRAM...   (a program may be several words)
set -u
program="$*"
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
echo hi >"$work/file"
mkdir "$work/dir"
failures=0

# exit code | text the one stderr line (or, for 0, stdout) must contain | arguments
while IFS='|' read -r code text args; do
  code=$(echo "$code" | tr -d ' ')
  [ -z "$code" ] && continue
  case $code in \#*) continue ;; esac
  args=$(echo "$args" | sed "s|FILE|$work/file|g; s|DIR|$work/dir|g")
  eval "set -- $args"
  $program "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  if [ "$code" = 0 ]; then out=$work/out; quiet=$work/err; else out=$work/err; quiet=$work/out; fi
  lines=$(wc -l <"$out")
  problem=""
  [ "$rc" = "$code" ] || problem="exit $rc, expected $code"
  grep -qF -- "$text" "$out" || problem="$problem; no '$text'"
  [ "$code" = 0 ] || [ "$lines" -eq 1 ] || problem="$problem; $lines lines on stderr"
  [ -s "$quiet" ] && problem="$problem; unexpected output: $(head -c 200 "$quiet")"
  if [ -n "$problem" ]; then
    echo "FAIL [$args]: $problem"; sed 's/^/  | /' "$out" | head -n 5
    failures=$((failures + 1))
  fi
done <<'TABLE'
0  |Usage: orvex [OPTIONS] SUBCOMMAND|--help
0  |Usage: orvex send|send --help
0  |Usage: orvex listen|listen --help
0  |Usage: orvex sim|sim --help
0  |packet-size|send -h
0  |retry-times        0..255      stored, but it limits nothing|send -h
64 |a verb is required|
64 |unknown verb 'frobnicate'|frobnicate
64 |--bogus|send --bogus stdio FILE
64 |ADDRESS|send
64 |FILE|send stdio
64 |expected serial:PATH|send nowhere FILE
64 |port must be a number|send tcp:127.0.0.1:70000 FILE
64 |port 0 cannot|send tcp:127.0.0.1:0 FILE
64 |the host is missing|send tcp::5000 FILE
64 |baud must be a positive number|listen serial:/dev/ttyS0?baud=fast
64 |baud must be a positive number|listen serial:/dev/ttyS0?baud=0
64 |rtscts must be 0 or 1|listen serial:/dev/ttyS0?rtscts=2
64 |unknown serial setting 'parity'|listen serial:/dev/ttyS0?parity=even
64 |serial device path is missing|listen serial:?baud=9600
64 |--message-size|send stdio FILE --message-size 0
64 |--message-size|send stdio FILE --message-size 1048577
64 |--message-size|send stdio FILE --message-size 12k
64 |--id|send stdio FILE --id 8192
64 |--dest|send stdio FILE --dest 01:02:03
64 |--local|send stdio FILE --local zz:00:00:00:00:00
64 |--timeout: -1 is not a positive number|send stdio FILE --timeout -1
64 |--timeout: 0 is not a positive number|listen stdio --timeout 0
64 |--out: standard output is the link|listen stdio --out -
64 |--out: standard output is the link|sim stdio --out -
64 |--replies: standard output is the link|send stdio FILE --replies -
64 |--out: cannot create|sim stdio --out /nonexistent/dir/out.bin
64 |--count: Value 0 not in range|listen stdio --count 0
64 |--count|listen stdio --count many
64 |--set|send stdio FILE --set packet-size
# One value per --set, anywhere on the line: what follows stays positional.
69 |cannot connect|sim --set window=8 tcp:127.0.0.1:9 --echo
69 |cannot connect|send --set=packet-size=2048 tcp:127.0.0.1:9 --set window=2 FILE
64 |unknown setting 'window-size'|send stdio FILE --set window-size=8
64 |packet-size: 'big' is not a number|send stdio FILE --set packet-size=big
64 |log-level=9 is out of range 1..7|send stdio FILE --set log-level=9
64 |packet-size=0 is out of range|sim stdio --set packet-size=0
64 |--trace|sim stdio --trace=8
64 |--trace|sim stdio --trace=0
64 |--echo|sim stdio --echo --sink
64 |--send|sim stdio --send /nonexistent/file
64 |standard input is the link|send stdio -
64 |FILE: cannot open /nonexistent/file|send tcp:127.0.0.1:9 /nonexistent/file
64 |is a directory|send tcp:127.0.0.1:9 DIR
64 |is a directory|send stdio DIR
64 |is a directory|decode DIR
64 |FILE: cannot open|decode DIR/missing.pcapng
64 |--send|sim tcp:127.0.0.1:9 --send DIR
64 |--reconnect: SECONDS must be a positive number of seconds, not 'soon'|send tcp:127.0.0.1:9 FILE --reconnect=soon
64 |--reconnect: SECONDS must be a positive number of seconds, not '0'|listen tcp:127.0.0.1:9 --reconnect=0
64 |--reconnect: SECONDS must be a positive number of seconds, not '-5'|sim tcp-listen:0 --reconnect=-5
64 |--reconnect: the standard streams cannot be opened again|send --reconnect stdio FILE
64 |--reconnect: a pseudo-terminal stays open|sim --reconnect pty
64 |--reconnect|demo --reconnect
TABLE

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
