#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (warnings are errors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DSVCKIT_WERROR=ON >/dev/null
cmake --build "$top/build" --parallel
