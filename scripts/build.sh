#!/usr/bin/env bash
# Configures build/ and builds it, warnings as errors: every target, or the
# targets named as arguments. The configure output stays visible, so the
# summary of optional parts found or missing is seen.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DSVCKIT_WERROR=ON
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$top/build" --parallel "${targets[@]}"
