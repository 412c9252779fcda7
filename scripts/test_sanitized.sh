#!/usr/bin/env bash
# Every test again in the checking build: builds build-asan/ with
# AddressSanitizer (leak checks included) and UndefinedBehaviorSanitizer,
# warnings as errors, and runs the whole ctest suite there. The first report
# ends the program that made it, so it fails the test it came from.
# Arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-asan"
"$top/scripts/setup.sh"
# This tree registers its kit in a registry of its own: an instrumented
# library must never be what the normal tree's programs load.
export AUTOMATION_REGISTRY="$build/registry"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSVCKIT_WERROR=ON \
  -DSVCKIT_SANITIZE=ON
cmake --build "$build" --parallel
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir "$build" --output-on-failure --timeout 300 --parallel "$(nproc)" "$@"
