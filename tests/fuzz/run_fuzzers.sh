#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs (clang, with address and
# undefined-behaviour checks) into build-fuzz/ and runs each: first once over
# its corpus in tests/fuzz/corpus/<target>/, where every case must pass, then
# fuzzing for SECONDS, growing a working corpus in build-fuzz/corpus/<target>/.
# Targets run side by side, as many at a time as there are processors. A
# fault fails the run; the input that caused it is kept as
# build-fuzz/artifacts/<target>/crash-* (and printed in hex): once the fault is
# fixed, add it to the target's corpus.
#   tests/fuzz/run_fuzzers.sh [SECONDS_PER_TARGET [TARGET...]]   (default 60, all)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
shift || true
build="$top/build-fuzz"
all=(line_framing number_text host_config variant_coercion registry_text dispatch kit_events
  telnet_decode)
targets=("${@:-${all[@]}}")

"$top/scripts/setup.sh"
# Its own registry, like every tree, so the instrumented kit is registered
# nowhere another tree's programs look.
export AUTOMATION_REGISTRY="$build/registry"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DSVCKIT_WERROR=ON -DSVCKIT_WITH_QT=OFF \
  -DSVCKIT_SANITIZE=ON -DSVCKIT_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

# Freed memory waits in a quarantine of 32 MB instead of 256: a use after
# free is still caught while it is fresh, and the targets that move megabytes
# per input stay well within libFuzzer's 2 GB.
export ASAN_OPTIONS=quarantine_size_mb=32

# One target: replay, then fuzz. What it prints goes to its log, how it
# ended to its status file.
run_one() {
  local t=$1
  local corpus="$top/tests/fuzz/corpus/$t"
  local status=0
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  {
    echo "== $t: replaying $(find "$corpus" -type f | wc -l) cases from tests/fuzz/corpus/$t"
    "$build/bin/${t}_fuzz" -runs=0 -artifact_prefix="$build/artifacts/$t/" "$corpus" &&
      echo "== $t: fuzzing for ${seconds} s" &&
      "$build/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "$corpus"
  } >"$build/logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$t.status"
}

rm -rf "$build/logs" "$build/artifacts"
mkdir -p "$build/logs"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  run_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$build/logs/$t.status" 2>/dev/null)" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -1 | grep -o '[0-9]*' || echo "?")
    echo "fuzz $t: ok, $runs runs, coverage $cov"
  else
    failed+=("$t")
    echo "fuzz $t: FAILED; the end of its log ($build/logs/$t.log):"
    tail -n 60 "$build/logs/$t.log"
    for crash in "$build/artifacts/$t"/*; do
      [ -f "$crash" ] || continue
      echo "input $crash ($(stat -c %s "$crash") bytes), first 512 in hex:"
      head -c 512 "$crash" | od -An -tx1
    done
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
