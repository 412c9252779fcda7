#!/usr/bin/env bash
# Set-up, build, and every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
ctest --test-dir "$top/build" --output-on-failure --timeout 300 --parallel "$(nproc)"
