# shellcheck shell=bash
# shellcheck disable=SC2154 # bin, tool and results are the sourcing script's
# Shell helpers the benchmark scripts share (sourced, not run): a scratch
# directory with its own registry and host configuration, starting a server
# that prints "Listening on port N" and stopping it, a RESULT line's fields,
# and the medians and ratios of the figures. The sourcing script sets `bin` (the build's bin directory) and
# `tool` (its name, for messages) first.

# Raises the soft descriptor limit to the hard one.
raise_descriptor_limit() {
  local hard
  hard=$(ulimit -Hn)
  if [[ $hard == unlimited ]]; then ulimit -n 1048576 2>/dev/null || true; else ulimit -n "$hard"; fi
}

# A scratch directory in $work, removed at exit with the server still
# running in it; the kit registered in a registry of its own, and every
# service on a port the system picks. Sets work and server_pid.
make_workspace() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$tool-XXXXXX")
  server_pid=
  trap cleanup_workspace EXIT
  printf '[service SVCKIT32 Test]\nport = 0\n' >"$work/host.conf"
  export MXHOST_CONF=$work/host.conf
  export AUTOMATION_REGISTRY=$work/registry
  "$bin/regsvr" "$bin/libsvckit32.so" >/dev/null
}

cleanup_workspace() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Waits for the server started as $server_pid to write "Listening on port N"
# to LOG (within the first five lines) and sets port; otherwise shows LOG and
# ERRORS and ends the script. NAME names the server in the message.
await_listening() {
  local log=$1 errors=$2 name=$3
  port=
  for _ in $(seq 200); do
    port=$(sed -n '1,5s/^Listening on port \([0-9][0-9]*\)$/\1/p' "$log")
    [[ -n $port ]] && return 0
    if ! kill -0 "$server_pid" 2>/dev/null || grep -q '^Could not start service!$' "$log"; then
      break
    fi
    sleep 0.05
  done
  echo "$tool: $name did not start listening:" >&2
  cat "$log" "$errors" >&2
  exit 1
}

# Ends the server started as $server_pid and waits for it.
stop_server() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# The value of key $2 in the RESULT line $1.
field() {
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"
}

# The median of the values recorded in results["server workload key"] (an
# associative array the sourcing script declares); "-" for none.
median() {
  local values=${results["$1 $2 $3"]:-}
  if [[ -z ${values// /} ]]; then
    echo "-"
    return
  fi
  tr ' ' '\n' <<<"$values" | grep -v '^$' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  if [[ $1 == - || $2 == - ]]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'
  fi
}

fmt() {
  if [[ $1 == - ]]; then echo "-"; else awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; fi
}
