#!/usr/bin/env bash
# Checks a Promela model over every interleaving: spin writes the verifier
# (pan.c), the C compiler builds it, and pan searches the whole state space.
#
#   check_model.sh MODEL DIR EXPECT SEARCH [-DNAME=VALUE...]
#
# DIR is a scratch directory of this check's own. EXPECT is "holds" (no
# error, and the search was complete) or "fails" (pan must find an error: a
# control that the checks do catch a faulty model). SEARCH is "safety"
# (assertions and invalid end states, i.e. deadlocks) or "liveness" (the
# model's ltl property, under weak fairness). The -D options go to spin.
set -euo pipefail
if (($# < 4)); then
  echo "usage: $0 MODEL DIR holds|fails safety|liveness [-DNAME=VALUE...]" >&2
  exit 2
fi
model=$(realpath "$1")
dir=$2
expect=$3
search=$4
shift 4
spin=${SPIN:-spin}
cc=${CC:-cc}

rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
"$spin" -a "$@" "$model" >spin.log 2>&1 || {
  cat spin.log >&2
  echo "check_model: spin could not read $model" >&2
  exit 1
}
# COLLAPSE compresses the stored states; MEMLIM (MB) ends a search that
# would take more than that, and says so, instead of the machine's memory.
flags=(-O2 -w -DCOLLAPSE -DMEMLIM=3072)
run=(./pan -m1000000)
case $search in
  safety) flags+=(-DSAFETY) ;;
  liveness) run+=(-a -f) ;;
  *)
    echo "check_model: the search is safety or liveness, not $search" >&2
    exit 2
    ;;
esac
"$cc" "${flags[@]}" -o pan pan.c
"${run[@]}" >pan.log 2>&1 || true
grep -E '^(pan|State-vector|Warning)|errors:|states, stored|elapsed' pan.log || true

errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' pan.log | tail -1)
if [[ -z $errors ]]; then
  echo "check_model: pan did not finish its search:" >&2
  tail -20 pan.log >&2
  exit 1
fi
# A search cut short by the depth or memory limit is no proof.
incomplete=0
if grep -qE 'max search depth too small|pan: out of memory|reached -DMEMLIM bound' pan.log; then
  incomplete=1
fi
case $expect in
  holds)
    if ((errors != 0)); then
      echo "check_model: $errors error(s) in $model; the path to the first:" >&2
      "$spin" -t -p -g "$@" "$model" | tail -60 >&2 || true
      exit 1
    fi
    if ((incomplete)); then
      echo "check_model: the search of $model was not complete" >&2
      exit 1
    fi
    echo "check_model: $model holds ($search, $*)"
    ;;
  fails)
    if ((errors == 0)); then
      echo "check_model: no error found in $model, which has one" >&2
      exit 1
    fi
    echo "check_model: the fault in $model is found, as it should be"
    ;;
  *)
    echo "check_model: expect holds or fails, not $expect" >&2
    exit 2
    ;;
esac
