#!/usr/bin/env bash
# The Python kittest (python/examples/kittest.py, on the Python service
# layer, which calls the kit late-bound through IDispatch) against kittest
# itself (C++, the kit through its vtable), under bench/loadgen:
#
#   bench/python_echo.sh [build-dir]
#
# Workloads, each against a server started afresh, REPEATS times (default 3)
# with the two servers interleaved:
#   bulk      10 clients each send LINES lines (default 2000) of 32 bytes as
#             fast as they can; every line goes to every client
#   lockstep  100 clients, one line at a time, ROUNDS times (default 200),
#             each waited for until every client has it
# Then the medians of deliveries per second and server CPU per delivery (all
# of the server's threads, from /proc/PID/task/*/schedstat), and the ratios
# python/kittest: how many times fewer deliveries per second, how many times
# more CPU per delivery. PYTHON picks the interpreter (default python3).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bin=$build/bin
tool=python_echo
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
repeats=${REPEATS:-3}
lines=${LINES:-2000}
rounds=${ROUNDS:-200}
python=${PYTHON:-python3}

if [[ ! -f $build/CMakeCache.txt ]]; then
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target loadgen kittest regsvr svckit32 mxdrm32 mxvb mxsrv oleaut32 \
  user32 wsock32 >/dev/null

make_workspace

start_server() {
  case $1 in
    kittest) "$bin/kittest" --headless >"$work/server.log" 2>"$work/server.err" & ;;
    python)
      PYTHONPATH=$top/python SVCKIT32_LIBDIR=$bin \
        "$python" "$top/python/examples/kittest.py" --headless >"$work/server.log" \
        2>"$work/server.err" &
      ;;
  esac
  server_pid=$!
  await_listening "$work/server.log" "$work/server.err" "$1"
}

workload_options() {
  case $1 in
    bulk) echo "--workload bulk --clients 10 --lines $lines --threads 10" ;;
    lockstep) echo "--workload lockstep --clients 100 --rounds $rounds" ;;
  esac
}

declare -A results # "server workload key" -> values, one per repetition

for ((rep = 1; rep <= repeats; ++rep)); do
  echo "== repetition $rep of $repeats"
  for workload in bulk lockstep; do
    for server in kittest python; do
      start_server "$server"
      status=0
      # shellcheck disable=SC2046 # the option list is meant to split
      output=$("$bin/loadgen" --port "$port" --pid "$server_pid" $(workload_options "$workload") \
        --timeout 120 2>&1) || status=$?
      stop_server
      r=$(grep '^RESULT ' <<<"$output" || true)
      if ((status != 0)) || [[ -z $r ]]; then
        echo "$tool: $workload against $server failed:" >&2
        grep -v '^RESULT ' <<<"$output" >&2 || true
        exit 1
      fi
      for key in deliveries_per_s cpu_ns_per_delivery p50_ms; do
        results["$server $workload $key"]+="$(field "$r" "$key") "
      done
      printf '   %-8s %-9s deliveries/s %s  CPU ns/delivery %s  p50 ms %s\n' "$server" "$workload" \
        "$(field "$r" deliveries_per_s)" "$(field "$r" cpu_ns_per_delivery)" "$(field "$r" p50_ms)"
    done
  done
done

echo
echo "Medians of $repeats ($("$python" --version 2>&1), bulk $lines lines per client, lockstep" \
  "$rounds rounds):"
printf '%-9s %14s %14s %12s %12s %14s %14s\n' workload "kittest del/s" "python del/s" \
  "kittest ns" "python ns" "del/s ratio" "CPU ratio"
for workload in bulk lockstep; do
  kd=$(median kittest "$workload" deliveries_per_s)
  pd=$(median python "$workload" deliveries_per_s)
  kc=$(median kittest "$workload" cpu_ns_per_delivery)
  pc=$(median python "$workload" cpu_ns_per_delivery)
  printf '%-9s %14s %14s %12s %12s %14s %14s\n' "$workload" "$(fmt "$kd" %.0f)" "$(fmt "$pd" %.0f)" \
    "$(fmt "$kc" %.0f)" "$(fmt "$pc" %.0f)" "$(ratio "$kd" "$pd")" "$(ratio "$pc" "$kc")"
done
echo "del/s ratio: kittest/python (times fewer deliveries per second in Python);" \
  "CPU ratio: python/kittest (times more server CPU per delivery)"
