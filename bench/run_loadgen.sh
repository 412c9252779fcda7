#!/usr/bin/env bash
# End-to-end benchmark of the test service over real TCP on loopback. For each
# run it starts a fresh `kittest --headless` (so the memory figures are that
# run's own) with a host configuration and an automation registry of its own,
# runs loadgen against it and stops it with SIGTERM: 1, 100 and 10,000
# clients, then 100 clients of which 5 stop reading, which the service should
# drop (its output limit per client is 1 MiB) while the others are still
# served and its memory stays bounded. Prints a table at the end. Not run by
# ctest.
#
# It builds nothing; build the programs first, then give the build directory:
#
#   cmake --build build --target loadgen kittest regsvr svckit32 mxdrm32 mxvb mxsrv
#   bench/run_loadgen.sh [build-dir]          # default: build
#
# 10,000 clients need over 10,000 descriptors on each side: the script raises
# `ulimit -n` to the hard limit for the server, loadgen raises its own.
set -euo pipefail

build=${1:-build}
bin=$build/bin
tool=run_loadgen
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
for file in kittest regsvr loadgen libsvckit32.so libmxdrm32.so libmxvb.so libmxsrv.so; do
  if [[ ! -e $bin/$file ]]; then
    echo "run_loadgen: $bin/$file is missing; build it first:" >&2
    echo "  cmake --build $build --target loadgen kittest regsvr svckit32 mxdrm32 mxvb mxsrv" >&2
    exit 1
  fi
done

raise_descriptor_limit
descriptors=$(ulimit -n)

make_workspace

# Starts kittest; sets server_pid, port and console (its standard output).
start_server() {
  console=$work/console-$1.log
  "$bin/kittest" --headless >"$console" 2>"$work/errors-$1.log" &
  server_pid=$!
  await_listening "$console" "$work/errors-$1.log" kittest
}

# Milliseconds from now until the console shows $1 "closed" lines (-1 after 60 s).
drain_ms() {
  local start now
  start=$(date +%s%N)
  while (($(grep -c ') closed$' "$console" || true) < $1)); do
    now=$(date +%s%N)
    if (((now - start) > 60000000000)); then
      echo -1
      return
    fi
    sleep 0.01
  done
  now=$(date +%s%N)
  echo $(((now - start) / 1000000))
}

kib_to_mib() {
  awk -v k="$1" 'BEGIN { if (k < 0) print "?"; else printf "%.1f", k / 1024 }'
}

rows=()
failed=0
row_format='%-19s %8.0f %8.2f %10.0f %8.2f %8.2f %10.0f %9.2f %9.2f %6s %6s %6s %6s'
head_format='%-19s %8s %8s %10s %8s %8s %10s %9s %9s %6s %6s %6s %6s\n'

# With clients that stop reading, the server may hold up to its output limit
# (1 MiB) for each, in storage that may have grown to twice that, plus one
# buffer being copied as it grows; much more means the limit does not hold.
check_bounded() {
  local stall growth limit
  stall=$(field "$1" stall)
  ((stall > 0)) || return 0
  growth=$(($(field "$1" rss_peak_kib) - $(field "$1" rss_start_kib)))
  limit=$((stall * 2048 + 1024 + 4096))
  echo "server: memory grew by at most $((growth / 1024)) MiB with $stall clients not reading" \
    "(bound $((limit / 1024)) MiB)"
  if ((growth > limit)); then
    echo "run_loadgen: the server's memory grew past the bound" >&2
    failed=1
  fi
}

# run NAME CLIENTS loadgen-options...
run() {
  local name=$1 clients=$2
  shift 2
  if ((descriptors < clients + 100)); then
    echo "run_loadgen: skipping $name: $clients clients need ulimit -n of at least" \
      "$((clients + 100)), the hard limit here is $descriptors" >&2
    return
  fi
  echo "== $name"
  start_server "$name"
  local output status=0
  output=$("$bin/loadgen" --port "$port" --clients "$clients" --pid "$server_pid" "$@") || status=$?
  grep -v '^RESULT ' <<<"$output" || true
  local drain
  drain=$(drain_ms "$clients")
  echo "server: every connection closed $drain ms after loadgen ended"
  stop_server
  if ((status != 0)); then
    echo "run_loadgen: loadgen failed in $name (exit $status)" >&2
    failed=1
  fi
  local r
  r=$(grep '^RESULT ' <<<"$output" || true)
  [[ -n $r ]] || return 0
  check_bounded "$r"
  # shellcheck disable=SC2059 # one format for every row
  rows+=("$(printf "$row_format" \
    "$name" "$(field "$r" accept_per_s)" "$(field "$r" greet_p99_ms)" \
    "$(field "$r" single_lines_per_s)" "$(field "$r" single_p50_ms)" \
    "$(field "$r" single_p99_ms)" "$(field "$r" lines_per_s)" "$(field "$r" p50_ms)" \
    "$(field "$r" p99_ms)" "$(kib_to_mib "$(field "$r" rss_start_kib)")" \
    "$(kib_to_mib "$(field "$r" rss_kib)")" "$(kib_to_mib "$(field "$r" rss_peak_kib)")" \
    "$drain")")
}

run "1 client" 1 --lines 20000
run "100 clients" 100 --lines 5000
run "10,000 clients" 10000 --lines 100
run "100, 5 not reading" 100 --stall 5 --line-bytes 2000 --lines 4000

echo
echo "conn/s: connections greeted per second (for one client: 1 / its connect-to-greeting"
echo "time); greet: connect to greeting, p99 ms. Then for one line in flight (1:) and for 32"
echo "(32:): echo lines delivered per second to all clients together, and the round trip of a"
echo "line to its sender, p50 and p99 ms (the sender has the highest handle, so its copy is"
echo "the last of every fan-out). RSS, MiB: the server's at start, with every client"
echo "greeted, and the largest sampled. close: ms from loadgen's end until the server had"
echo "closed every connection."
# shellcheck disable=SC2059
printf "$head_format" "run" "conn/s" "greet" "1:lines/s" "1:p50" "1:p99" "32:lines/s" "32:p50" \
  "32:p99" "RSS0" "RSSn" "RSSmax" "close"
for row in "${rows[@]}"; do echo "$row"; done
exit "$failed"
