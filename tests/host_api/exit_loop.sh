#!/bin/sh
# Runs the exit child in each state many times, four programs at once, on
# two processors kept busy, and fails if any program's process ended other
# than with status 0. The status is the one the system reports for the
# process, so a crash on the way out after the program's own exit code was
# set still counts.
#   exit_loop.sh <runs per state> "<state>..." <child program> [runner...]
set -u
runs=$1 states=$2 child=$3
shift 3
pin=""
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 2 ]; then
  pin="taskset -c 0,1"
fi
spin() { $pin sh -c 'while :; do :; done' & }
spin; s1=$!
spin; s2=$!
trap 'kill $s1 $s2 2>/dev/null' EXIT
bad=0
for state in $states; do
  i=0
  while [ $i -lt "$runs" ]; do
    pids=""
    for k in 1 2 3 4; do
      $pin "$@" "$child" "$state" - >/dev/null 2>&1 &
      pids="$pids $!"
    done
    for p in $pids; do
      wait "$p"
      rc=$?
      if [ $rc -ne 0 ]; then
        echo "exit_loop: $state: a program ended with status $rc"
        bad=$((bad + 1))
      fi
    done
    i=$((i + 4))
  done
done
echo "exit_loop: $bad of $((runs * $(echo $states | wc -w))) programs did not exit cleanly"
[ $bad -eq 0 ]
