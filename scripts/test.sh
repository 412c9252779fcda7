#!/usr/bin/env bash
# Set-up, build, and every test: the whole suite on the normal build, the
# same suite again on the checking build (scripts/test_sanitized.sh), then
# each fuzz target over its corpus and for SVCKIT_FUZZ_SECONDS of fuzzing
# (default 20; tests/fuzz/run_fuzzers.sh).
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   the normal build's suite only
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac
"$top/scripts/build.sh"
ctest --test-dir "$top/build" --output-on-failure --timeout 300 --parallel "$(nproc)"
if $quick; then
  exit 0
fi
"$top/scripts/test_sanitized.sh"
"$top/tests/fuzz/run_fuzzers.sh" "${SVCKIT_FUZZ_SECONDS:-20}"
