#!/bin/sh
# A short fuzz run, the same every time (fixed seed): every seed once, then mutations up to RUNS
# executions in all. New inputs go to WORKDIR, never into the committed seed corpus; a finding
# is written to WORKDIR too.
#   smoke.sh FUZZER SEEDS WORKDIR RUNS
set -eu
fuzzer=$1 seeds=$2 work=$3 runs=$4
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$fuzzer" -seed=1 -runs="$runs" -max_total_time=60 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
