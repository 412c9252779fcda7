#!/usr/bin/env bash
# The socket layer's tests, the kit's end-to-end tests and kittest with real
# telnet clients under ThreadSanitizer: builds only those in build-tsan/
# (warnings as errors) and runs them with the flush forced onto the flush
# pool, so every hand-over between the loop thread and the pool is checked.
# The first report fails the test it came from. Arguments go to ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-tsan"
"$top/scripts/setup.sh"
# An instrumented library must never be what the normal tree's programs load.
export AUTOMATION_REGISTRY="$build/registry"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVCKIT_WERROR=ON \
  -DSVCKIT_TSAN=ON >/dev/null
# sdk_headers too: the unit tests that compile as a service author would
# (the service layer's misuse check) read the SDK's headers it writes; and
# kittest, which the telnet clients' end-to-end test runs, so that the
# telnet connections' codec runs beside the flush threads under the check.
cmake --build "$build" --parallel --target winsock_test winsock_parallel_test winsock_held_test kit_e2e_test \
  sdk_headers kittest
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
export SVCKIT32_FLUSH=parallel
# Only the programs built here list their unit and e2e tests; the others
# stand as placeholders without a label.
ctest --test-dir "$build" --output-on-failure --timeout 300 --parallel "$(nproc)" \
  -L '^(unit|e2e)$' "$@"
