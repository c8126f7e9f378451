#!/usr/bin/env bash
# Builds the fuzz targets with clang (build/fuzz, the fuzz preset) and runs
# each from its committed seeds: at least FUZZ_RUNS executions (default one
# million) for each parser target, FUZZ_STACK_SECONDS (default 30) for the
# whole receive path. Fails on any finding, which is left in
# build/fuzz/findings/ to be added to the target's corpus once mended.
set -u
cd "$(dirname "$0")/../.."

runs=${FUZZ_RUNS:-1000000}
stack_seconds=${FUZZ_STACK_SECONDS:-30}
jobs=${FUZZ_JOBS:-2}
out=build/fuzz/runs
# A smaller quarantine keeps each fuzzer well below a gigabyte.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
findings=build/fuzz/findings

echo "== fuzz: configure and build"
mkdir -p build
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j"$jobs" --target fuzz_p1_rx fuzz_p2_recv fuzz_facet fuzz_stack_rx; } \
    >build/fuzz.log 2>&1; then
  tail -n 60 build/fuzz.log
  echo "== fuzz: build FAILED"
  exit 1
fi
rm -rf "$out"
mkdir -p "$out" "$findings"

# run <target> <libFuzzer options>...: in the background, into $out/<target>.log
run() {
  local target=$1
  shift
  mkdir -p "$out/$target.corpus"
  (
    start=$(date +%s)
    build/fuzz/bin/fuzz_"$target" -dict="tests/fuzz/dict/$target.dict" -close_fd_mask=1 -print_final_stats=1 \
      -timeout=30 -artifact_prefix="$findings/$target-" "$@" "$out/$target.corpus" "tests/fuzz/corpus/$target" \
      >"$out/$target.log" 2>&1
    echo $? >"$out/$target.rc"
    echo $(($(date +%s) - start)) >"$out/$target.seconds"
  ) &
}

# check <target> <least executions>
status=0
check() {
  local target=$1 least=$2 rc done_runs seconds
  rc=$(cat "$out/$target.rc")
  seconds=$(cat "$out/$target.seconds")
  done_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$out/$target.log" | tail -n 1)
  done_runs=${done_runs:-0}
  if [ "$rc" -ne 0 ]; then
    grep -E "invariant broken|ERROR:|SUMMARY:|Test unit written" "$out/$target.log" | head -n 20
    echo "== fuzz: $target FOUND A FAULT after $done_runs executions (log: $out/$target.log)"
    status=1
  elif [ "$done_runs" -lt "$least" ]; then
    echo "== fuzz: $target ran only $done_runs executions in ${seconds} s, fewer than $least"
    status=1
  else
    echo "== fuzz: $target: $done_runs executions in ${seconds} s, no finding"
  fi
}

total_start=$(date +%s)
# Two at a time: the parsers are single-threaded, the whole path is not.
run p1_rx -runs="$runs" -max_total_time=1200
run p2_recv -runs="$runs" -max_total_time=1200
wait
run facet -runs="$runs" -max_total_time=1200
run stack_rx -max_total_time="$stack_seconds"
wait
check p1_rx "$runs"
check p2_recv "$runs"
check facet "$runs"
check stack_rx 1
echo "== fuzz: $(($(date +%s) - total_start)) s in all"
exit $status
