#!/usr/bin/env bash
# The comparison benchmark: kittest (its default flush, and the inline flush
# named) against a relay on libevent's bufferevents (bench/relay_libevent),
# the floor (bench/relay, one send per delivery), the same relay coalescing
# its output once per client per loop turn, and ncat --chat, on loopback,
# with bench/loadgen as the load:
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
# a freshly started server; it prints the medians and the ratios of kittest
# to libevent, the floor and ncat, and of kittest's default flush to the
# inline one. Server CPU per delivery is the sum over the server's threads
# of /proc/PID/task/*/schedstat. loadgen itself is measured in the same
# repetitions: in bulk and lockstep against bench/sink, the cheapest server
# it can meet (it replays bulk's echoes from memory and sends a line's
# copies from 8 threads), its headroom being how far it outruns the fastest
# server measured; in the fan-out by the CPU time its busiest receiving
# thread takes per line, against the fastest server's last copy. The
# busiest receiving thread's share of every run says how near it came to
# being the bottleneck against each. Then, in runs of their own so that the
# counting does not slow the timed ones, the system calls per delivery
# (perf stat). Last, the same servers with 100,000 clients (bench/scale.sh,
# which says what the machine needs; left out with a note when the machine
# does not have it).
#
#   bench/compare.sh [build-dir]       # default: build (configured if missing)
#   REPEATS=1 bench/compare.sh         # fewer repetitions, for a quick look
#   SCALE=0 bench/compare.sh           # without the 100,000 clients
#   SERVERS="kittest libevent" bench/compare.sh   # some of: kittest inline parallel
#                                      # libevent floor coalesced ncat sink (default: all but
#                                      # parallel; SVCKIT32_FLUSH_THREADS reaches kittest)
#
# Not run by CI: it takes several minutes. ncat (Debian package ncat) is
# installed when missing if the script runs as root; otherwise it says how
# and leaves ncat out. The libevent relay is built when libevent is there
# (Debian libevent-dev, in scripts/setup.sh); without it its column is left
# out. perf (Debian package linux-perf) is needed only for the system-call
# counts. 10,000 clients need about 10,100 descriptors on each side: the
# script raises its limit to the hard limit (ulimit -Hn).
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
cmake --build "$build" --target loadgen relay sink kittest regsvr svckit32 mxdrm32 mxvb mxsrv \
  >/dev/null
have_libevent=1
if ! cmake --build "$build" --target relay_libevent >/dev/null 2>&1; then
  echo "compare: bench/relay_libevent is not built (libevent-dev missing?); going on without" \
    "the libevent column" >&2
  have_libevent=0
fi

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

# start_server SERVER WORKLOAD
start_server() {
  case $1 in
    kittest) start_listening "$bin/kittest" --headless ;;
    inline) SVCKIT32_FLUSH=inline start_listening "$bin/kittest" --headless ;;
    parallel) SVCKIT32_FLUSH=parallel start_listening "$bin/kittest" --headless ;;
    libevent) start_listening "$bin/relay_libevent" ;;
    floor) start_listening "$bin/relay" ;;
    coalesced) start_listening "$bin/relay" --coalesce ;;
    ncat) start_ncat ;;
    sink)
      if [[ $2 == bulk ]]; then
        start_listening "$bin/sink" --threads 8 --replay 10 20000
      else
        start_listening "$bin/sink" --threads 8
      fi
      ;;
  esac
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

declare -A results  # "server workload key" -> values, one per repetition

# run SERVER WORKLOAD [extra loadgen options]: one run against a fresh
# server; sets result to its RESULT line (in this shell, so that the exit
# trap knows the server while it runs).
result=
run() {
  local server=$1 workload=$2
  shift 2
  start_server "$server" "$workload"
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

servers=()
for server in ${SERVERS:-kittest inline libevent floor coalesced ncat sink}; do
  case $server in
    kittest | inline | parallel | floor | coalesced | sink) servers+=("$server") ;;
    libevent) ((have_libevent)) && servers+=(libevent) ;;
    ncat) ((have_ncat)) && servers+=(ncat) ;;
    *)
      echo "compare: SERVERS names '$server'; it takes kittest, inline, parallel, libevent," \
        "floor, coalesced, ncat and sink" >&2
      exit 2
      ;;
  esac
done

for ((rep = 1; rep <= repeats; ++rep)); do
  echo "== repetition $rep of $repeats"
  for workload in bulk lockstep fanout idle; do
    for server in "${servers[@]}"; do
      # ncat announces every client to every other: 10,000 of them would
      # take it hours, so it sits out the runs with 10,000 clients.
      if [[ $server == ncat && ($workload == fanout || $workload == idle) ]]; then continue; fi
      if [[ $server =~ ^(coalesced|libevent|inline|parallel|sink)$ && $workload == idle ]]; then
        continue
      fi
      run "$server" "$workload" || continue
      r=$result
      record "$server" "$workload" "$r" deliveries_per_s p50_ms p99_ms first_p50_ms cpu_percent \
        kib_per_client user_ns_per_delivery cpu_ns_per_delivery switches_per_delivery \
        loadgen_busiest_percent
      if [[ $workload == fanout || $workload == lockstep ]]; then
        results["$server $workload busy_ms_per_line"]+="$(awk -v t="$(field "$r" loadgen_busiest_cpu_ms)"           -v n="$(field "$r" rounds)" 'BEGIN { if (t >= 0 && n > 0) printf "%.4f", t / n }') "
      fi
      printf '   %-9s %-8s %s\n' "$server" "$workload" \
        "$(tr ' ' '\n' <<<"${r#RESULT }" |
          grep -E '^(deliveries_per_s|p50_ms|p99_ms|first_p50_ms|cpu_percent|cpu_ns_per_delivery|loadgen_busiest_percent)=' |
          tr '\n' ' ')"
    done
  done
done

if ((have_perf)); then
  echo "== system calls (runs of their own, counted by perf stat)"
  for server in "${servers[@]}"; do
    [[ $server == sink ]] && continue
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
echo "Medians of $repeats repetitions (loopback, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg))."
echo "kittest: its default flush; inline, parallel: SVCKIT32_FLUSH=inline, =parallel; libevent:"
echo "bench/relay_libevent;"
echo "floor: bench/relay, one send per delivery; coalesced: bench/relay --coalesce; ncat: ncat --chat"
echo "(it relays to the other clients only, so a line makes one delivery fewer)."
columns=()  # the servers measured, the sink aside
for server in "${servers[@]}"; do [[ $server != sink ]] && columns+=("$server"); done
row_format='%-38s'" $(printf '%%11s %.0s' "${columns[@]}")"'\n'
# shellcheck disable=SC2059 # one format for every row
printf "$row_format" "" "${columns[@]}"
# row TITLE WORKLOAD KEY FORMAT
row() {
  local values=() server
  for server in "${columns[@]}"; do values+=("$(fmt "$(median "$server" "$2" "$3")" "$4")"); done
  # shellcheck disable=SC2059
  printf "$row_format" "$1" "${values[@]}"
}
row "bulk 10 x 20,000: lines/s" bulk deliveries_per_s "%.0f"
row "bulk: server CPU ns/delivery" bulk cpu_ns_per_delivery "%.1f"
row "bulk: of it user (ticks' share), ns" bulk user_ns_per_delivery "%.1f"
row "lockstep 100 x 2,000: deliveries/s" lockstep deliveries_per_s "%.0f"
row "lockstep: p99 until all have it, ms" lockstep p99_ms "%.3f"
row "lockstep: server CPU ns/delivery" lockstep cpu_ns_per_delivery "%.0f"
row "lockstep: context switches/delivery" lockstep switches_per_delivery "%.4f"
row "fanout 10,000: last copy p50, ms" fanout p50_ms "%.2f"
row "fanout 10,000: first copy p50, ms" fanout first_p50_ms "%.3f"
row "fanout: server CPU ns/delivery" fanout cpu_ns_per_delivery "%.0f"
row "idle 10,000: CPU %" idle cpu_percent "%.4f"
row "idle 10,000: KiB per client" idle kib_per_client "%.2f"
if ((have_perf)); then
  row "bulk: system calls per delivery" bulk syscalls_per_delivery "%.5f"
  row "lockstep: system calls per delivery" lockstep syscalls_per_delivery "%.4f"
fi

# The ratios to each peer that was measured (kittest's other flushes among them).
peers=()
for server in libevent floor ncat inline parallel; do
  [[ " ${servers[*]} " == *" $server "* ]] && peers+=("$server")
done
if ((${#peers[@]} > 0)) && [[ " ${servers[*]} " == *" kittest "* ]]; then
  echo
  echo "Ratios of the medians, kittest's figure over the other's (deliveries/s: above 1 is"
  echo "kittest ahead; times, CPU and system calls: below 1 is):"
  ratio_format='%-38s'" $(printf '%%16s %.0s' "${peers[@]}")"'\n'
  # shellcheck disable=SC2059
  printf "$ratio_format" "" "${peers[@]/#/kittest/}"
  # ratios TITLE WORKLOAD KEY
  ratios() {
    local k values=() peer
    k=$(median kittest "$2" "$3")
    for peer in "${peers[@]}"; do values+=("$(ratio "$k" "$(median "$peer" "$2" "$3")")"); done
    # shellcheck disable=SC2059
    printf "$ratio_format" "$1" "${values[@]}"
  }
  ratios "bulk: lines/s" bulk deliveries_per_s
  ratios "bulk: server CPU per delivery" bulk cpu_ns_per_delivery
  ratios "lockstep: deliveries/s" lockstep deliveries_per_s
  ratios "lockstep: p99" lockstep p99_ms
  ratios "lockstep: server CPU per delivery" lockstep cpu_ns_per_delivery
  ratios "fanout: last copy" fanout p50_ms
  ratios "fanout: first copy" fanout first_p50_ms
  ratios "fanout: server CPU per delivery" fanout cpu_ns_per_delivery
  if ((have_perf)); then
    ratios "bulk: system calls per delivery" bulk syscalls_per_delivery
    ratios "lockstep: system calls per delivery" lockstep syscalls_per_delivery
  fi
fi

# The load generator's own headroom. In bulk and lockstep: what it reaches
# against the sink over what the fastest server reached (a bound from
# below: the sink has costs of its own). In lockstep and the fan-out, from
# loadgen's side: the busiest receiving thread's CPU time per line is the
# least a last copy can take with the receivers as they are (a bound from
# above: a wake-up's delay is not CPU time), so a server's last copy over it
# says how far the receivers were from setting the pace. Last, the busiest
# receiving thread's share of each run (near 100 % that thread, not the
# server, set the pace).
echo
echo "The load generator (bench/loadgen):"
# fastest WORKLOAD KEY max|min: the server (not the sink) with the best median, and that median.
fastest() {
  local best=- best_server=- server v
  for server in "${servers[@]}"; do
    [[ $server == sink ]] && continue
    v=$(median "$server" "$1" "$2")
    [[ $v == - ]] && continue
    if [[ $best == - ]] || awk -v a="$v" -v b="$best" -v m="$3" \
      'BEGIN { exit !((m == "max") ? a > b : a < b) }'; then
      best=$v
      best_server=$server
    fi
  done
  echo "$best_server $best"
}
# warn_below_2 WORKLOAD SERVER HEADROOM HOW
warn_below_2() {
  if [[ $3 != - ]] && awk -v h="$3" 'BEGIN { exit !(h < 2) }'; then
    echo "compare: in $1 loadgen outruns $2 by less than 2x ($4): the figures for $2 may be" \
      "partly loadgen's" >&2
  fi
}
headroom() {
  local workload=$1 unit=$2 format=$3 sink server value h
  sink=$(median sink "$workload" deliveries_per_s)
  read -r server value <<<"$(fastest "$workload" deliveries_per_s max)"
  h=$(ratio "$sink" "$value")
  printf '   %-9s against the sink %s %s; the fastest server, %s, %s: headroom %sx\n' \
    "$workload" "$(fmt "$sink" "$format")" "$unit" "$server" "$(fmt "$value" "$format")" "$h"
  warn_below_2 "$workload" "$server" "$h" "against the sink"
}
if [[ " ${servers[*]} " == *" sink "* ]]; then
  headroom bulk "lines/s" "%.0f"
  headroom lockstep "deliveries/s" "%.0f"
else
  echo "   (bulk and lockstep against the sink: not measured, SERVERS leaves it out)"
fi
# receivers WORKLOAD: the fastest server's time until the last copy over the
# CPU time the busiest receiving thread took per line in its runs.
receivers() {
  local server value floor_ms h
  read -r server value <<<"$(fastest "$1" p50_ms min)"
  floor_ms=$(median "$server" "$1" busy_ms_per_line)
  h=$(ratio "$value" "$floor_ms")
  printf '   %-9s the busiest receiving thread took %s ms of CPU per line against the fastest\n' \
    "$1" "$(fmt "$floor_ms" "%.3f")"
  printf '             server, %s, whose last copy came after %s ms (p50): headroom %sx\n' \
    "$server" "$(fmt "$value" "%.3f")" "$h"
  warn_below_2 "$1" "$server" "$h" "by its receivers' CPU"
}
receivers lockstep
receivers fanout
printf '   %-9s against the sink the last copy came after %s ms\n' fanout \
  "$(fmt "$(median sink fanout p50_ms)" "%.2f")"
printf '   %-38s' "busiest receiving thread, % of the run"
for server in "${servers[@]}"; do printf ' %11s' "$server"; done
echo
for workload in bulk lockstep fanout; do
  printf '   %-38s' "$workload"
  for server in "${servers[@]}"; do
    printf ' %11s' "$(fmt "$(median "$server" "$workload" loadgen_busiest_percent)" "%.1f")"
  done
  echo
done
for workload in lockstep fanout; do
  printf '   %-38s' "$workload: its CPU per line, ms"
  for server in "${servers[@]}"; do
    printf ' %11s' "$(fmt "$(median "$server" "$workload" busy_ms_per_line)" "%.3f")"
  done
  echo
done

echo
echo "Targets: bulk >= 1x libevent and CPU per delivery <= 2x the coalescing relay's;"
echo "lockstep >= 1x floor with p99 < 1.5 ms; <= 1.04 system calls per delivery in lockstep,"
echo "<= 0.005 in bulk; the default flush >= 1x inline's deliveries/s and <= 1.1x its CPU and"
echo "system calls; idle 10,000 clients <= 0.05 % CPU; <= 2 KiB per client. Server CPU is the"
echo "sum of /proc/PID/task/*/schedstat over the server's threads (its user share, in the"
echo "proportion of the tick counts in /proc/PID/stat, is an estimate); memory per client is"
echo "the growth of VmRSS as the clients connect."

if [[ ${SCALE:-1} != 0 ]]; then
  echo
  echo "== 100,000 clients (bench/scale.sh)"
  REPEATS=$repeats "$top/bench/scale.sh" "$build" ||
    echo "compare: the 100,000-client part was left out (above: why)" >&2
fi
