#!/usr/bin/env bash
# The scale part of the comparison benchmark: kittest (and bench/relay, the
# one-send-per-delivery floor, as a reference) with 100,000 clients on
# loopback, bench/loadgen as the load:
#
#   idle      100,000 clients connect and stay silent for 10 s: the accept
#             rate, the server's memory per client (growth of VmRSS while
#             they connect) and its CPU share while they sit there
#   fanout    one line to every client, one line at a time: 20 lines to
#             100,000 clients, 2,000 to 10; the cost of one delivery as the
#             server's CPU time per delivery and as the time until the last
#             copy divided by the clients, at 100,000 against 10
#
# Every run against a freshly started server; REPEATS repetitions (default
# 3), medians, and the ratios 100,000 clients / 10 clients.
#
#   bench/scale.sh [build-dir]          # default: build (configured if missing)
#   REPEATS=1 CLIENTS=50000 bench/scale.sh
#   SOURCES=4 bench/scale.sh            # source addresses (loadgen --sources; default:
#                                       # one per 25,000 clients past 20,000)
#
# What the machine needs: about CLIENTS + 1,000 descriptors on each side (the
# script raises ulimit -n and, as root, the hard limit too, up to
# fs.nr_open); 127.0.0.2 and up as source addresses, one per 25,000 clients
# (the whole of 127/8 is the loopback's, nothing to configure), each using
# the ephemeral port range; and memory for the kernel's two socket ends of
# every loopback connection and both programs (the check below asks for
# 24 KiB per client, a margin rather than a measured figure).
# Not run by CI.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bin=$build/bin
tool=scale
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
repeats=${REPEATS:-3}
clients=${CLIENTS:-100000}
few=10

if [[ ! -f $build/CMakeCache.txt ]]; then
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target loadgen relay kittest regsvr svckit32 mxdrm32 mxvb mxsrv >/dev/null

# Descriptors: the clients' ends here, the servers' ends in the server; both
# inherit this shell's limit.
needed=$((clients + 1000))
if [[ $(ulimit -Hn) != unlimited ]] && (($(ulimit -Hn) < needed)); then
  nr_open=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo 0)
  if ((needed > nr_open)); then
    echo "scale: $clients clients need $needed descriptors, past fs.nr_open ($nr_open);" \
      "raise it with sysctl -w fs.nr_open=$needed as root" >&2
    exit 1
  fi
  if ! ulimit -Hn "$needed" 2>/dev/null; then
    echo "scale: $clients clients need ulimit -n of $needed; the hard limit here is" \
      "$(ulimit -Hn) and this shell cannot raise it: that takes root with CAP_SYS_RESOURCE" \
      "(a container may withhold it; then raise the container's limit, e.g. docker run" \
      "--ulimit nofile=$needed:$needed), or run with CLIENTS below $(($(ulimit -Hn) - 1000))" >&2
    exit 1
  fi
fi
ulimit -n "$needed"

read -r port_low port_high </proc/sys/net/ipv4/ip_local_port_range
ports=$((port_high - port_low + 1))
if [[ -n ${SOURCES:-} ]]; then
  sources=$SOURCES
elif ((clients > 20000)); then
  sources=$(((clients + 24999) / 25000))
else
  sources=0
fi
if ((sources > 0 && clients > sources * (ports - 1000))); then
  echo "scale: the ephemeral port range holds $ports ports, too few for $clients clients" \
    "over $sources source addresses (widen net.ipv4.ip_local_port_range or set SOURCES)" >&2
  exit 1
fi
avail_kib=$(sed -n 's/^MemAvailable: *\([0-9]*\) kB/\1/p' /proc/meminfo)
if ((avail_kib < clients * 24)); then
  echo "scale: $((avail_kib / 1024)) MiB available; $clients clients want about" \
    "$((clients * 24 / 1024)) MiB (both socket ends, both programs)" >&2
  exit 1
fi

make_workspace

# Starts a server that prints "Listening on port N"; sets server_pid and
# port. Headless kittest writes two console lines per client: they go to a
# file, not to a terminal.
start_server() {
  case $1 in
    kittest) "$bin/kittest" --headless >"$work/server.log" 2>"$work/server.err" & ;;
    floor) "$bin/relay" >"$work/server.log" 2>"$work/server.err" & ;;
  esac
  server_pid=$!
  await_listening "$work/server.log" "$work/server.err" "$1"
}

declare -A results # "server run key" -> values, one per repetition

# run SERVER NAME [loadgen options]: one run against a fresh server; records
# the keys of its RESULT line under NAME.
run() {
  local server=$1 name=$2
  shift 2
  start_server "$server"
  local output status=0
  output=$("$bin/loadgen" --port "$port" --pid "$server_pid" --timeout 60 \
    --sources "$sources" "$@" 2>&1) || status=$?
  stop_server
  local r
  r=$(grep '^RESULT ' <<<"$output" || true)
  if ((status != 0)) || [[ -z $r ]]; then
    echo "scale: $name against $server failed:" >&2
    grep -v '^RESULT ' <<<"$output" >&2 || true
    return 1
  fi
  local clients_run p50 key
  clients_run=$(field "$r" clients)
  p50=$(field "$r" p50_ms)
  # The time until the last copy, spread over the copies.
  results["$server $name wall_ns_per_delivery"]+="$(awk -v p="$p50" -v n="$clients_run" \
    'BEGIN { printf "%.2f", p * 1e6 / n }') "
  for key in accept_per_s kib_per_client cpu_percent cpu_ns_per_delivery p50_ms; do
    results["$server $name $key"]+="$(field "$r" "$key") "
  done
  printf '   %-8s %-12s %s\n' "$server" "$name" "$(tr ' ' '\n' <<<"${r#RESULT }" |
    grep -E '^(clients|accept_per_s|kib_per_client|cpu_percent|cpu_ns_per_delivery|p50_ms|p99_ms)=' |
    tr '\n' ' ')"
}

servers=(kittest floor)
for ((rep = 1; rep <= repeats; ++rep)); do
  from=127.0.0.1
  ((sources > 0)) && from="127.0.0.2 to 127.0.0.$((sources + 1))"
  echo "== repetition $rep of $repeats ($clients clients from $from)"
  for server in "${servers[@]}"; do
    run "$server" idle --workload idle --clients "$clients" --idle-seconds 10 --threads 8 || true
    run "$server" fanout-few --workload fanout --clients "$few" --rounds 2000 || true
    run "$server" fanout-many --workload fanout --clients "$clients" --rounds 20 --threads 8 || true
  done
done

echo
echo "Medians of $repeats repetitions (loopback, $(nproc) cores); floor: bench/relay, one send"
echo "per delivery. Flush: SVCKIT32_FLUSH=${SVCKIT32_FLUSH:-(default)}."
row_format='%-46s %12s %12s %14s\n'
# shellcheck disable=SC2059 # one format for every row
printf "$row_format" "" kittest floor kittest/floor
row() {
  local k f
  k=$(median kittest "$2" "$3")
  f=$(median floor "$2" "$3")
  # shellcheck disable=SC2059
  printf "$row_format" "$1" "$(fmt "$k" "$4")" "$(fmt "$f" "$4")" "$(ratio "$k" "$f")"
}
# ratio_row TITLE KEY: the figure at many clients over the same at few.
ratio_row() {
  local s values=()
  for s in "${servers[@]}"; do
    values+=("$(ratio "$(median "$s" fanout-many "$2")" "$(median "$s" fanout-few "$2")")")
  done
  # shellcheck disable=SC2059
  printf "$row_format" "$1" "${values[@]}" ""
}
row "$clients clients: accepted per second" idle accept_per_s "%.0f"
row "$clients clients: KiB per client" idle kib_per_client "%.3f"
row "$clients idle clients: CPU %" idle cpu_percent "%.4f"
row "one line to $few: server CPU ns/delivery" fanout-few cpu_ns_per_delivery "%.1f"
row "one line to $clients: server CPU ns/delivery" fanout-many cpu_ns_per_delivery "%.1f"
ratio_row "  CPU per delivery, $clients / $few" cpu_ns_per_delivery
row "one line to $few: last copy p50 / $few, ns" fanout-few wall_ns_per_delivery "%.1f"
row "one line to $clients: last copy p50 / $clients, ns" fanout-many wall_ns_per_delivery "%.1f"
ratio_row "  time per delivery, $clients / $few" wall_ns_per_delivery
echo
echo "Targets: per-delivery cost at $clients within 1.2x of $few clients; <= 2 KiB per client."
