#!/bin/sh
# Two programs write lines to one standard error at once, from four threads
# each; every line must arrive whole and each exactly once.
#   stderr_lines_whole.sh PROGRAM [EMULATOR]
set -eu
program=$1
run=${2:-}
raw=$(mktemp)
out=$(mktemp)
trap 'rm -f "$raw" "$out"' EXIT
{ $run "$program" A 4 2000 & a=$!; $run "$program" B 4 2000 & b=$!; wait $a; wait $b; } 2>"$raw" >/dev/null
tr -d '\r' <"$raw" >"$out" # a C runtime's text mode ends lines with \r\n
total=$(wc -l <"$out")
cut=$(grep -cvE '^[AB]([0-3]) [0-9]{5} ([a-d])\2{199}$' "$out" || true)
whole=$(grep -E '^[AB]([0-3]) [0-9]{5} ([a-d])\2{199}$' "$out" | grep -cE '^.0 .{6}a|^.1 .{6}b|^.2 .{6}c|^.3 .{6}d' || true)
distinct=$(cut -c1-8 "$out" | sort -u | wc -l)
echo "$total lines, $cut cut into others, $distinct distinct"
[ "$total" -eq 16000 ] && [ "$cut" -eq 0 ] && [ "$whole" -eq 16000 ] && [ "$distinct" -eq 16000 ]
