#!/usr/bin/env bash
# Set-up, build, and start the test service: a window on a desktop, headless
# with the console on standard output otherwise. Arguments go to kittest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
exec "$top/build/bin/kittest" "$@"
