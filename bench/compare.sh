#!/usr/bin/env bash
# The comparison benchmark: kittest against the floor (bench/relay, one send
# per delivery), the same relay coalescing its output once per client per
# loop turn, and ncat --chat, on loopback, with bench/loadgen as the load:
#
#   bulk      10 clients each send 20,000 lines as fast as they can, every
#             line to every client;                      delivered lines/s
#   lockstep  100 clients, one line at a time, 2,000 times, each waited for
#             until every client has it;                 deliveries/s, p99
#   fanout    one line to 10,000 clients, 20 times;      until the last copy
#   idle      10,000 clients connected and silent (kittest and the floor):
#             the server's CPU share and its memory per client
#
# Three repetitions, the servers interleaved within each, every run against
# a freshly started server; it prints the medians and the ratios
# kittest/ncat and kittest/floor. Then, in runs of their own so that the
# counting does not slow the timed ones, the system calls per delivery
# (perf stat) and kittest's user CPU per delivered line in bulk. Last, the
# same servers with 100,000 clients (bench/scale.sh, which says what the
# machine needs; left out with a note when the machine does not have it).
#
#   bench/compare.sh [build-dir]       # default: build (configured if missing)
#   REPEATS=1 bench/compare.sh         # fewer repetitions, for a quick look
#   SCALE=0 bench/compare.sh           # without the 100,000 clients
#
# Not run by CI: it takes several minutes. ncat (Debian package ncat) is
# installed when missing if the script runs as root; otherwise it says how
# and leaves ncat out. perf (Debian package linux-perf) is needed only for
# the system-call counts. 10,000 clients need about 10,100 descriptors on
# each side: the script raises its limit to the hard limit (ulimit -Hn).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
bin=$build/bin
tool=compare
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"
repeats=${REPEATS:-3}

if [[ ! -f $build/CMakeCache.txt ]]; then
  "$top/scripts/setup.sh"
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target loadgen relay kittest regsvr svckit32 mxdrm32 mxvb mxsrv >/dev/null

have_ncat=1
if ! command -v ncat >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "compare: installing ncat"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ncat >/dev/null
  else
    echo "compare: ncat is missing; install it with: sudo apt-get install -y ncat" >&2
    echo "compare: going on without the ncat column" >&2
    have_ncat=0
  fi
fi
have_perf=1
if ! command -v perf >/dev/null || ! perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  echo "compare: perf cannot count system calls here (Debian package linux-perf, run as" \
    "root or lower /proc/sys/kernel/perf_event_paranoid); no system-call figures" >&2
  have_perf=0
fi

raise_descriptor_limit
if (($(ulimit -n) < 10200)); then
  echo "compare: 10,000 clients need ulimit -n of at least 10200; the hard limit here is" \
    "$(ulimit -Hn) (raise it as root)" >&2
  exit 1
fi

make_workspace

# A server that prints "Listening on port N" (kittest, relay): sets
# server_pid and port.
start_listening() {
  "$@" >"$work/server.log" 2>"$work/server.err" &
  server_pid=$!
  await_listening "$work/server.log" "$work/server.err" "$*"
}

# ncat --chat on a port of its own; a port in use makes it exit, and another is tried.
start_ncat() {
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    ncat -l 127.0.0.1 "$port" --chat -m 20000 >/dev/null 2>"$work/server.err" &
    server_pid=$!
    sleep 0.3
    kill -0 "$server_pid" 2>/dev/null && return 0
  done
  echo "compare: ncat --chat did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
}

start_server() {
  case $1 in
    kittest) start_listening "$bin/kittest" --headless ;;
    floor) start_listening "$bin/relay" ;;
    coalesced) start_listening "$bin/relay" --coalesce ;;
    ncat) start_ncat ;;
  esac
}

stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# The loadgen options of a workload (and of the server's protocol).
workload_options() {
  case $1 in
    bulk) echo "--workload bulk --clients 10 --lines 20000 --threads 10" ;;
    lockstep) echo "--workload lockstep --clients 100 --rounds 2000" ;;
    fanout) echo "--workload fanout --clients 10000 --rounds 20 --threads 8" ;;
    idle) echo "--workload idle --clients 10000 --idle-seconds 10 --threads 8" ;;
  esac
}
protocol_options() {
  # ncat greets nobody until it has announced every earlier client, so its
  # clients connect one at a time.
  if [[ $1 == ncat ]]; then echo "--protocol chat --burst 1"; fi
}

# The value of key $2 in the RESULT line $1.
field() {
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"
}

declare -A results  # "server workload key" -> values, one per repetition

# run SERVER WORKLOAD [extra loadgen options]: one run against a fresh
# server; sets result to its RESULT line (in this shell, so that the exit
# trap knows the server while it runs).
result=
run() {
  local server=$1 workload=$2
  shift 2
  start_server "$server"
  local output status=0
  # shellcheck disable=SC2046 # the option lists are meant to split
  output=$("$bin/loadgen" --port "$port" --pid "$server_pid" $(workload_options "$workload") \
    $(protocol_options "$server") "$@" 2>&1) || status=$?
  stop_server
  result=$(grep '^RESULT ' <<<"$output" || true)
  if ((status != 0)) || [[ -z $result ]]; then
    echo "compare: $workload against $server failed:" >&2
    grep -v '^RESULT ' <<<"$output" >&2 || true
    return 1
  fi
}

record() {
  local server=$1 workload=$2 r=$3
  shift 3
  for key in "$@"; do
    results["$server $workload $key"]+="$(field "$r" "$key") "
  done
}

servers=(kittest floor coalesced)
((have_ncat)) && servers+=(ncat)

for ((rep = 1; rep <= repeats; ++rep)); do
  echo "== repetition $rep of $repeats"
  for workload in bulk lockstep fanout idle; do
    for server in "${servers[@]}"; do
      # ncat announces every client to every other: 10,000 of them would
      # take it hours, so it sits out the runs with 10,000 clients.
      if [[ $server == ncat && ($workload == fanout || $workload == idle) ]]; then continue; fi
      if [[ $server == coalesced && $workload == idle ]]; then continue; fi
      run "$server" "$workload" || continue
      r=$result
      record "$server" "$workload" "$r" deliveries_per_s p50_ms p99_ms first_p50_ms cpu_percent \
        kib_per_client user_ns_per_delivery
      printf '   %-9s %-8s %s\n' "$server" "$workload" \
        "$(sed 's/^RESULT //; s/ rss_start_kib.*//' <<<"$r" | tr ' ' '\n' |
          grep -E '^(deliveries_per_s|p99_ms|first_p50_ms|cpu_percent|user_ns_per_delivery)=' |
          tr '\n' ' ')"
    done
  done
done

if ((have_perf)); then
  echo "== system calls (runs of their own, counted by perf stat)"
  for server in "${servers[@]}"; do
    for workload in bulk lockstep; do
      run "$server" "$workload" --count-syscalls || continue
      r=$result
      record "$server" "$workload" "$r" syscalls_per_delivery
      printf '   %-9s %-8s syscalls per delivery %s\n' "$server" "$workload" \
        "$(field "$r" syscalls_per_delivery)"
    done
  done
fi

echo
echo "Medians of $repeats repetitions (loopback, $(nproc) cores). floor: bench/relay, one send per"
echo "delivery; coalesced: bench/relay --coalesce; ncat: ncat --chat (it relays to the other"
echo "clients only, so a line makes one delivery fewer)."
row_format='%-34s %12s %12s %12s %12s %12s %13s\n'
# shellcheck disable=SC2059 # one format for every row
printf "$row_format" "" kittest floor coalesced ncat kittest/ncat kittest/floor
# row TITLE WORKLOAD KEY FORMAT
row() {
  local k f c n
  k=$(median kittest "$2" "$3")
  f=$(median floor "$2" "$3")
  c=$(median coalesced "$2" "$3")
  n=$(median ncat "$2" "$3")
  # shellcheck disable=SC2059
  printf "$row_format" "$1" "$(fmt "$k" "$4")" "$(fmt "$f" "$4")" "$(fmt "$c" "$4")" \
    "$(fmt "$n" "$4")" "$(ratio "$k" "$n")" "$(ratio "$k" "$f")"
}
row "bulk 10 x 20,000: lines/s" bulk deliveries_per_s "%.0f"
row "lockstep 100 x 2,000: deliveries/s" lockstep deliveries_per_s "%.0f"
row "lockstep: p99 until all have it, ms" lockstep p99_ms "%.3f"
row "fanout 10,000: last copy p50, ms" fanout p50_ms "%.2f"
row "fanout 10,000: first copy p50, ms" fanout first_p50_ms "%.3f"
row "idle 10,000: CPU %" idle cpu_percent "%.4f"
row "idle 10,000: KiB per client" idle kib_per_client "%.2f"
row "bulk: server user CPU ns/delivery" bulk user_ns_per_delivery "%.1f"
if ((have_perf)); then
  row "bulk: system calls per delivery" bulk syscalls_per_delivery "%.5f"
  row "lockstep: system calls per delivery" lockstep syscalls_per_delivery "%.4f"
fi
echo
echo "Targets: bulk >= 1x ncat; lockstep >= 1x floor with p99 < 1.5 ms; <= 1.04 system calls"
echo "per delivery in lockstep, <= 0.005 in bulk; <= 40 ns user CPU per delivered line in bulk;"
echo "idle 10,000 clients <= 0.05 % CPU; <= 2 KiB per client. Server CPU comes from"
echo "/proc/PID/task/*/schedstat, split into user and system in the proportion of the tick counts"
echo "in /proc/PID/stat; memory per client is the growth of VmRSS as the clients connect."

if [[ ${SCALE:-1} != 0 ]]; then
  echo
  echo "== 100,000 clients (bench/scale.sh)"
  REPEATS=$repeats "$top/bench/scale.sh" "$build" ||
    echo "compare: the 100,000-client part was left out (above: why)" >&2
fi
