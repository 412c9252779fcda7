#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and address and undefined
# behaviour checks) into build-fuzz/ and runs each for a while, growing its
# corpus in build-fuzz/corpus/. A fault leaves a crash-* file to add to
# tests/fuzz/corpus/<target>/ once it is fixed.
#   tests/fuzz/run_fuzzers.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DSVCKIT_FUZZ=ON -DSVCKIT_WITH_QT=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
targets=(line_framing number_text host_config)
cmake --build "$build" --target "${targets[@]/%/_fuzz}"
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  echo "== $t"
  "$build/bin/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    "$build/corpus/$t" "$top/tests/fuzz/corpus/$t"
done
