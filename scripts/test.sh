#!/usr/bin/env bash
# Set-up, builds everything with warnings as errors, and runs the tests.
# Arguments go to ctest, for example:
#   scripts/test.sh -L e2e          # one kind: unit, e2e, window, fuzz, sdk
#   scripts/test.sh -R Codepage     # by name
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
ctest --test-dir "$top/build" --output-on-failure --timeout 300 --parallel "$(nproc)" "$@"
