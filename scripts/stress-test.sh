#!/usr/bin/env bash
# The suite of the sanitized build (build/) while stress-ng keeps every core busy, RUNS times
# in a row; it stops at the first run that fails. CORES (a taskset list such as 0,1) puts the
# suite and the load on those cores only, one stress-ng worker per core.
#
#   stress-test.sh RUNS CORES JOBS [ctest arguments...]
set -euo pipefail
runs=${1:-3}
cores=${2:-}
jobs=${3:-6}
shift $(($# < 3 ? $# : 3))
pin=()
if [ -n "$cores" ]; then
  pin=(taskset -c "$cores")
fi
workers=$("${pin[@]}" nproc)
load=
suite=
stop_load() {
  if [ -n "$load" ]; then
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
    load=
  fi
}
# Interrupted: the suite (a process group of its own, with every test it started) goes too.
stop_all() {
  if [ -n "$suite" ]; then
    kill -- "-$suite" 2>/dev/null || true
    wait "$suite" 2>/dev/null || true
  fi
  stop_load
}
trap stop_all EXIT
trap 'exit 130' INT TERM
cd "$(dirname "$0")/../build"
for run in $(seq "$runs"); do
  "${pin[@]}" stress-ng --cpu "$workers" --timeout 0 --quiet &
  load=$!
  echo "stress-test: run $run of $runs beside $workers busy stress-ng workers${cores:+ on cores $cores}"
  # Tests wait for conditions, not times: a loaded machine makes them slower, never wrong.
  "${pin[@]}" setsid ctest --output-on-failure -j "$jobs" --timeout 1800 "$@" &
  suite=$!
  status=0
  wait "$suite" || status=$?
  suite=
  if [ "$status" -ne 0 ]; then
    echo "stress-test: run $run of $runs failed"
    exit 1
  fi
  stop_load
done
echo "stress-test: $runs runs in a row passed"
