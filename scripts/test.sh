#!/usr/bin/env bash
# Set-up, build, and every test: the whole suite on the normal build twice,
# with the socket layer's flush forced inline and then forced onto the flush
# pool (which a machine of one or two cores would not choose), the same
# suite on the checking build (scripts/test_sanitized.sh), the socket and
# kit end-to-end tests under ThreadSanitizer (scripts/test_threads.sh), then
# each fuzz target over its corpus and for SVCKIT_FUZZ_SECONDS of fuzzing
# (default 20; tests/fuzz/run_fuzzers.sh). Arguments after --quick go to
# ctest, in every build (and leave the fuzzing out):
#   scripts/test.sh                      everything, as CI runs it
#   scripts/test.sh --quick              the normal build's suite only
#   scripts/test.sh -L e2e               one kind: unit, e2e, window, fuzz, sdk, fault
#   scripts/test.sh --quick -R Codepage  by name
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quick=false
if [[ ${1:-} == --quick ]]; then
  quick=true
  shift
fi
"$top/scripts/build.sh"
for flush in inline parallel; do
  echo "test: the suite with SVCKIT32_FLUSH=$flush"
  SVCKIT32_FLUSH=$flush ctest --test-dir "$top/build" --output-on-failure --timeout 300 \
    --parallel "$(nproc)" "$@"
done
if $quick; then
  exit 0
fi
"$top/scripts/test_sanitized.sh" "$@"
"$top/scripts/test_threads.sh" "$@"
# The fuzzing pass belongs to the whole run, not to a selection of tests.
if [[ $# -eq 0 ]]; then
  "$top/tests/fuzz/run_fuzzers.sh" "${SVCKIT_FUZZ_SECONDS:-20}"
fi
