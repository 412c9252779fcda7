#!/usr/bin/env bash
# Set-up, then builds what kittest needs (the program, the kit, regsvr, the
# host libraries; no tests or benchmarks) and starts it: a window on a
# desktop, headless with the console on standard output otherwise. Arguments
# go to kittest (--help lists them).
#
# Warnings are not made errors here, so that a new compiler's warning does
# not stop the program from starting; scripts/test.sh turns them on, and a
# tree it has built keeps them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja
cmake --build "$top/build" --parallel --target kittest
exec "$top/build/bin/kittest" "$@"
